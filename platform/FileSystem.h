// Files and directories: attribute queries, listing, deletion, times.
#ifndef PLATFORM_FILESYSTEM_H
#define PLATFORM_FILESYSTEM_H

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace plat {

constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// INVALID_FILE_ATTRIBUTES with last error 2 (missing file) or 3 (missing
// path component) or another code; else a directory or normal-file flag.
// Symbolic links are not followed.
uint32_t GetFileAttributes(WStringView path);

// True when something exists at the path (links not followed).
bool PathFileExists(WStringView path);

struct DirEntry {
    WString name;
    bool isDirectory = false;
    uint64_t lastWriteTime = 0;  // UTC, 100-nanosecond units since 1601-01-01
};

// Lists a directory's entries, "." and ".." left out, in the order the file
// system gives them. False when it cannot be opened.
bool ListDirectory(WStringView dir, std::vector<DirEntry>& entries);
// The same for a directory held open (dirFd stays open and unchanged).
bool ListDirectoryAt(int dirFd, std::vector<DirEntry>& entries);

// stat(2) of a system path (links followed): 0, or the errno of the failure.
int StatPath(const std::string& path, struct stat* facts);

// lstat(2) of a system path (links not followed): 0, or the errno.
int LStatPath(const std::string& path, struct stat* facts);

bool DeleteFile(WStringView path);

// The current UTC time in 100-nanosecond units since 1601-01-01.
uint64_t GetSystemTimeAsFileTime();

// An absolute, "."/".."-free form of the path (relative to the working directory).
WString GetFullPathName(WStringView path);

}  // namespace plat

#endif
