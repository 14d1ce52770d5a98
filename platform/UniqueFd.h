// A file descriptor with one owner: closed when the owner goes, so that no
// exit path has to close it by hand. Move-only; -1 is "no descriptor".
// Closing is one close(2) and nothing else, so an owner may live in a child
// between fork and _exit.
#ifndef PLATFORM_UNIQUEFD_H
#define PLATFORM_UNIQUEFD_H

#include <unistd.h>

namespace plat {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it (to fdopendir, say).
    int release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    // Closes the descriptor held, if any, and owns fd instead.
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0 && m_fd != fd) ::close(m_fd);
        m_fd = fd;
    }

    // Closes now and tells whether close(2) succeeded (errno as it left
    // it), for writers that must know that their data reached the file.
    // Closing nothing succeeds.
    bool Close() noexcept {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd = -1;
};

}  // namespace plat

#endif
