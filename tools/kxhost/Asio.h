// The parts of Boost.Asio and Boost.Beast the HTTP front uses, in one place.
#ifndef KXHOST_ASIO_H
#define KXHOST_ASIO_H

#include <utility>  // Boost 1.74's Asio uses std::exchange without including it

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace kxhost {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

}  // namespace kxhost

#endif
