// What the HTTP front's listener and its connections share: the settings and
// limits, the event loop, the routing service, the table of open connections
// and whether the host is stopping. Used from every serving thread.
#ifndef KXHOST_SERVERCONTEXT_H
#define KXHOST_SERVERCONTEXT_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "Asio.h"
#include "ConnectionTable.h"

namespace kxhost {

class HttpServerService;

struct ListenerSettings {
    std::string host;
    int port = 0;                  // 0: any free port
    unsigned threads = 8;          // threads serving connections and running the handlers
    unsigned idleTimeoutSec = 5;   // silence allowed before and inside a request
    unsigned maxConnections = 1024;
    bool accessLog = false;        // one line per answer on stdout
};

// Limits of one request. A request line and each header line hold at most
// 8192 bytes, the whole head at most 12 KiB in 100 lines, a body 64 KiB.
inline constexpr size_t kMaxLineBytes = 8192;
inline constexpr size_t kMaxHeadBytes = 12 * 1024;
inline constexpr size_t kMaxHeaderLines = 100;
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
// The whole request must have arrived this long after its first byte.
inline constexpr std::chrono::seconds kRequestDeadline{5};
// A client has this long to take an answer.
inline constexpr std::chrono::seconds kWriteTimeout{5};
// After an answer that closes the connection, what the client still sends is
// read and dropped this long, so that the answer is not lost to a reset.
inline constexpr std::chrono::milliseconds kLingerTime{1000};
// After SIGTERM: connections still busy writing are closed this long after
// the stop; answers of handlers still running are given this long to go out.
inline constexpr std::chrono::milliseconds kStopGrace{1200};
inline constexpr std::chrono::milliseconds kStopWriteTimeout{500};

struct ServerContext {
    ServerContext(asio::io_context& io, HttpServerService& service, const ListenerSettings& settings)
        : io(io), service(service), settings(settings), table(settings.maxConnections) {}

    asio::io_context& io;
    HttpServerService& service;
    const ListenerSettings settings;
    ConnectionTable table;
    std::atomic<bool> stopping{false};
    // Called (on a connection's strand) when the last connection closed during a stop.
    std::function<void()> onDrained;
};

}  // namespace kxhost

#endif
