// A datagram socket that sends to one named AF_UNIX socket, unconnected so
// that a daemon restarted at the same path is reached again. Sends never
// block: a full or absent peer is a failed send with errno set.
#ifndef KX_PLATFORM_UNIXDATAGRAM_H
#define KX_PLATFORM_UNIXDATAGRAM_H

#include <cstddef>
#include <string>

#include "platform/UniqueFd.h"

namespace plat {

class UnixDatagram {
public:
    // Makes the socket for the peer at path; false (errno set) when the path
    // does not fit a socket address or no socket can be made.
    bool Open(const std::string& path);
    bool IsOpen() const { return m_fd.valid(); }
    // One datagram to the peer; false with errno set when it was not taken.
    bool Send(const void* data, size_t size) const;

private:
    UniqueFd m_fd;
    std::string m_path;
};

}  // namespace plat

#endif
