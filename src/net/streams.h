// The two transports a connection runs on, both counting their bytes (TLS records included).
// Internal to src/net: not for use outside it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/my_conn.h"

namespace kestrun::net {

using PlainStream = MyConn<boost::asio::ip::tcp::socket>;
using TlsStream = boost::asio::ssl::stream<PlainStream>;

}  // namespace kestrun::net
