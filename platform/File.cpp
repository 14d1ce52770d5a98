/*
 * Wraps POSIX file calls in two styles. The handle functions return a bool, with both writers
 * sharing one loop that carries on after short counts. The two small-file readers leave the
 * last-error code alone and report a status and errno in their result. Both open and check the
 * file through one helper, then read through another that stops only at a full buffer, the end of
 * the file or an error.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace plat {

UniqueFd CreateFileAlways(WStringView path) {
    UniqueFd fd(::open(ToSysPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        SetLastErrorFromErrno();
        return fd;
    }
    // Success resets the code too, so an earlier failure is not mistaken for one of this call.
    SetLastError(KX_ERROR_SUCCESS);
    return fd;
}

namespace {

// Writes all bytes with the given call (write or pwrite at a moving offset).
template <class Call>
bool WriteAll(Call call, const void* data, size_t size, size_t* written) {
    // Counts the bytes accepted so far. If 4 of 10 bytes go out first, the next call gets p + 4, a
    // size of 6 and done = 4. A size of 0 makes no call and succeeds.
    size_t done = 0;
    const char* p = static_cast<const char*>(data);
    while (done < size) {
        const ssize_t n = call(p + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno();
            break;
        }
        // A zero count sets no errno, and retrying it could loop forever, so it ends the write
        // with an error of its own.
        if (n == 0) {
            SetLastError(KX_ERROR_DISK_FULL);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Set on failure as well, so the caller learns how much was written.
    if (written) *written = done;
    return done == size;
}

}  // namespace

bool WriteFile(FileHandle file, const void* data, size_t size, size_t* written) {
    // The done argument is ignored because write moves the file position itself.
    return WriteAll([file](const char* p, size_t n, size_t) { return ::write(file, p, n); }, data, size, written);
}

bool WriteFileAt(FileHandle file, uint64_t offset, const void* data, size_t size, size_t* written) {
    return WriteAll(
        [file, offset](const char* p, size_t n, size_t done) {
            // pwrite leaves the position alone, so each round must add done: offset 100 with 4
            // bytes done continues at 104.
            return ::pwrite(file, p, n, static_cast<off_t>(offset + done));
        },
        data, size, written);
}

bool ReadFileAt(FileHandle file, uint64_t offset, void* data, size_t size, size_t* read) {
    size_t done = 0;
    char* p = static_cast<char*>(data);
    bool ok = true;
    while (done < size) {
        const ssize_t n = ::pread(file, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            ok = false;
            break;
        }
        // The end of the file is not a failure: the result stays true and *read shows the
        // shortfall.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (read) *read = done;
    return ok;
}

bool SetFilePointer(FileHandle file, uint64_t offset) {
    if (::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

namespace {

// Opens path for ReadSmallFile and checks what the descriptor shows.
UniqueFd OpenSmallFile(const std::string& path, size_t max, unsigned flags, SmallFileRead& r) {
    const int noFollow = (flags & kSmallFileNoFollow) ? O_NOFOLLOW : 0;
    // With O_NONBLOCK, a FIFO that has no writer opens at once and is then turned away by the
    // regular-file check.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
    if (!fd) {
        r.status = SmallFileStatus::kOpenFailed;
        r.err = errno;
        return fd;
    }
    if (::fstat(fd.get(), &r.facts) != 0) {
        r.status = SmallFileStatus::kStatFailed;
        r.err = errno;
        // Clears whatever the failed call may have left, so callers see zeros and not partial
        // facts.
        r.facts = {};
        return UniqueFd();
    }
    if (!S_ISREG(r.facts.st_mode)) {
        r.status = SmallFileStatus::kNotRegular;
        return UniqueFd();
    }
    // A file of exactly max bytes passes: with max 100, a size of 100 is accepted and 101 refused.
    if (static_cast<uint64_t>(r.facts.st_size) > max) {
        r.status = SmallFileStatus::kTooLarge;
        return UniqueFd();
    }
    return fd;
}

// Reads into [buf, buf + cap) until it is full or the file ends; false (err
// set) when a read fails.
bool ReadUpTo(int fd, char* buf, size_t cap, size_t& got, int& err) {
    // The caller must start got at zero. After a failure it still holds the count of bytes that
    // arrived.
    while (got < cap) {
        const ssize_t n = ::read(fd, buf + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SmallFileRead ReadSmallFile(const std::string& path, size_t max,
                            const std::function<char*(const struct stat& facts)>& room, unsigned flags) {
    SmallFileRead r;
    const UniqueFd fd = OpenSmallFile(path, max, flags, r);
    if (!fd) return r;
    const size_t size = static_cast<size_t>(r.facts.st_size);
    char* buf = room(r.facts);
    if (!buf) {
        r.status = SmallFileStatus::kRefused;
        return r;
    }
    // For a 10-byte file this asks for 11 bytes. Getting exactly 10 gives kRead; 11 means it grew
    // and 7 that it shrank, both kChanged.
    if (!ReadUpTo(fd.get(), buf, size + 1, r.size, r.err)) {
        r.status = SmallFileStatus::kReadFailed;
        return r;
    }
    r.status = r.size == size ? SmallFileStatus::kRead : SmallFileStatus::kChanged;
    return r;
}

SmallFileRead ReadSmallFile(const std::string& path, size_t max, std::string* text, uint32_t* mode,
                            unsigned flags) {
    SmallFileRead r;
    text->clear();
    const UniqueFd fd = OpenSmallFile(path, max, flags, r);
    // Stored before the check of fd, so a file refused as too large or not regular still reports
    // its mode; a failed open or fstat gives 0.
    if (mode) *mode = r.facts.st_mode;
    if (!fd) return r;
    constexpr size_t kChunk = 65536;
    for (;;) {
        // One byte beyond max shows a file that is too large.
        const size_t want = std::min(kChunk, max + 1 - text->size());
        // With max 100 the first round wants 101 bytes: 60 received means a complete file, 101 one
        // that is too large.
        const size_t had = text->size();
        text->resize(had + want);
        size_t got = 0;
        const bool ok = ReadUpTo(fd.get(), text->data() + had, want, got, r.err);
        // Drops the unfilled tail before any status is decided, so *text holds only bytes really
        // read, even after an error.
        text->resize(had + got);
        if (!ok) {
            r.status = SmallFileStatus::kReadFailed;
            break;
        }
        if (text->size() > max) {
            r.status = SmallFileStatus::kTooLarge;
            break;
        }
        // ReadUpTo succeeds with less than it was asked for only at the end of the file. A full
        // chunk proves nothing, so the loop goes round again.
        if (got < want) {
            r.status = SmallFileStatus::kRead;
            break;
        }
    }
    r.size = text->size();
    return r;
}

bool CloseFile(FileHandle file) {
    if (file < 0) {
        SetLastError(KX_ERROR_INVALID_HANDLE);
        return false;
    }
    return ::close(file) == 0;
}

}  // namespace plat
