// Plain files written by the library (the diagnostic log): created, written
// at a position, closed. Errors set the last-error code. And small files read
// whole (a key, a diagnostic file), checked on the descriptor that reads them.
#ifndef PLATFORM_FILE_H
#define PLATFORM_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Text.h"
#include "platform/UniqueFd.h"

namespace plat {

typedef int FileHandle;
constexpr FileHandle INVALID_FILE_HANDLE = -1;

// A new empty file for writing (an existing one is truncated); other
// processes may read it while it is open. Holds no descriptor on failure.
UniqueFd CreateFileAlways(WStringView path);

// Writes all bytes at the current position; *written gets the bytes written
// (may be fewer on failure).
bool WriteFile(FileHandle file, const void* data, size_t size, size_t* written);

// Writes all bytes at the given offset, leaving the position alone.
bool WriteFileAt(FileHandle file, uint64_t offset, const void* data, size_t size, size_t* written);

// Reads up to size bytes at the given offset without moving any file
// position; *read gets the bytes read (fewer at the end of the file).
bool ReadFileAt(FileHandle file, uint64_t offset, void* data, size_t size, size_t* read);

// Moves the position to offset bytes from the start.
bool SetFilePointer(FileHandle file, uint64_t offset);

bool CloseFile(FileHandle file);

// --- small files read whole ---------------------------------------------------

enum class SmallFileStatus {
    kRead,
    kOpenFailed,  // open(2) failed (err)
    kStatFailed,  // fstat(2) of the open descriptor failed (err)
    kNotRegular,  // a directory, FIFO, device...
    kTooLarge,    // more than max bytes
    kRefused,     // the caller's room gave no buffer
    kReadFailed,  // read(2) failed (err)
    kChanged,     // the file grew or shrank while it was read
};

struct SmallFileRead {
    SmallFileStatus status = SmallFileStatus::kOpenFailed;
    int err = 0;           // errno of the failed call, else 0
    size_t size = 0;       // bytes read
    struct stat facts {};  // what the descriptor showed (from kStatFailed on: zero)
    bool ok() const { return status == SmallFileStatus::kRead; }
};

// Refuses a symbolic link as the path's last component (kOpenFailed, ELOOP).
constexpr unsigned kSmallFileNoFollow = 1;

// Reads the whole regular file at path (the system's narrow form) when it
// holds at most max bytes. The file is opened without blocking on a FIFO or
// becoming a controlling terminal, and what decides is what the open
// descriptor shows, not an earlier look at the name: it may have been
// replaced since. Once the file passed those checks, room(facts) is asked for
// a buffer of at least facts.st_size + 1 bytes (the byte more shows a file
// that grew: kChanged); null refuses (kRefused), so that a caller may check
// more (the mode) and read into memory of its own (secure memory for a key).
// The buffer is not terminated.
SmallFileRead ReadSmallFile(const std::string& path, size_t max,
                            const std::function<char*(const struct stat& facts)>& room, unsigned flags = 0);

// The same into *text, read to the end of the file however its size changes
// meanwhile (a file still being written), up to max bytes (more: kTooLarge).
// *mode, when given, gets the file's st_mode once it was opened.
SmallFileRead ReadSmallFile(const std::string& path, size_t max, std::string* text, uint32_t* mode = nullptr,
                            unsigned flags = 0);

}  // namespace plat

#endif
