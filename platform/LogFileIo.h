// Files the log writer fills: opened for writing by one process at a time
// while any process may read them, never through a symbolic link, created
// with mode 0640 (minus the umask). The exclusive writer is enforced with an
// advisory lock (flock) that every writer going through this layer takes;
// readers take none, so they are never refused.
//
// Errors set the last-error code (platform/LastError.h): 32
// (ERROR_SHARING_VIOLATION) when another handle has the file open for
// writing, 2 when an existing file was asked for and there is none, 5 when
// the path is a symbolic link or not a regular file; the errno that led to
// the code is kept beside it (platform/LastError.h) wherever there was one.
#ifndef PLATFORM_LOGFILEIO_H
#define PLATFORM_LOGFILEIO_H

#include <cstddef>
#include <cstdint>

#include "platform/File.h"
#include "platform/Text.h"

namespace plat {

enum class LogFileOpenMode {
    kCreateAlways,  // an existing file is emptied, a missing one created
    kOpenExisting,  // the file must exist; its contents stay
};

// Opens the file for writing (and for reading back what this writer wrote).
// A file that another writer holds is left untouched (not emptied).
// INVALID_FILE_HANDLE on failure.
FileHandle OpenLogFileForWrite(WStringView path, LogFileOpenMode mode);
// The same for a plain name (no separator) in a directory held open: the
// file is made there whatever the directory's path leads to by now.
FileHandle OpenLogFileForWriteAt(int dirFd, WStringView name, LogFileOpenMode mode);

// Writes all bytes at the given offset without moving any file position;
// *written gets the bytes that reached the file.
bool WriteLogFileAt(FileHandle file, uint64_t offset, const void* data, size_t size, size_t* written);

// Cuts (or extends) the file to the given length.
bool SetLogFileLength(FileHandle file, uint64_t length);

bool GetLogFileSize(FileHandle file, uint64_t* size);

// Pushes the written data to the storage device.
bool FlushLogFile(FileHandle file);

// Closes the file and gives up the writer's lock.
bool CloseLogFile(FileHandle file);

}  // namespace plat

#endif
