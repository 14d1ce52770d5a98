// Plain files written by the library (the diagnostic log): created, written
// at a position, closed. Errors set the last-error code.
#ifndef PLATFORM_FILE_H
#define PLATFORM_FILE_H

#include <cstddef>
#include <cstdint>

#include "platform/Text.h"

namespace plat {

typedef int FileHandle;
constexpr FileHandle INVALID_FILE_HANDLE = -1;

// A new empty file for writing (an existing one is truncated); other
// processes may read it while it is open. INVALID_FILE_HANDLE on failure.
FileHandle CreateFileAlways(WStringView path);

// Writes all bytes at the current position; *written gets the bytes written
// (may be fewer on failure).
bool WriteFile(FileHandle file, const void* data, size_t size, size_t* written);

// Writes all bytes at the given offset, leaving the position alone.
bool WriteFileAt(FileHandle file, uint64_t offset, const void* data, size_t size, size_t* written);

// Moves the position to offset bytes from the start.
bool SetFilePointer(FileHandle file, uint64_t offset);

bool CloseFile(FileHandle file);

}  // namespace plat

#endif
