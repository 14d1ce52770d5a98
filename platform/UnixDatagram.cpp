/*
 * Keeps the peer's path beside a non-blocking socket and builds the address afresh for each send,
 * so every datagram looks the name up again.
 */
#include "platform/UnixDatagram.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace plat {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The size must stay below the array's, so that a zero byte from the memset ends the path.
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

}  // namespace

bool UnixDatagram::Open(const std::string& path) {
    sockaddr_un addr;
    // A path that does not fit leaves an earlier socket and path in place.
    if (!FillAddress(path, &addr)) return false;
    m_path = path;
    m_fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    return m_fd.valid();
}

bool UnixDatagram::Send(const void* data, size_t size) const {
    sockaddr_un addr;
    if (!m_fd || !FillAddress(m_path, &addr)) return false;
    return ::sendto(m_fd.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                    sizeof(addr)) >= 0;
}

}  // namespace plat
