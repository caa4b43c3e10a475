// Error codes of the load client's own failures (transport failures reach callers as values).
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace kestrun::net {

enum class Errc {
  badScheme = 1,      // not http or https
  noHost,             // URL without a host
  badUrl,             // URL that cannot be sent (bad port, control characters)
  bodyNotAllowed,     // GET or HEAD with a body
  badHeader,          // header name or value that would break the request's framing
  badMethod,          // method that is not an HTTP token
  noFreeConnection,   // all connections to the host are busy
  malformedResponse,  // response that cannot be read as HTTP/1.x
  connectTimedOut,    // the system gave up connecting
  writeTimedOut,      // the request's write outlived the write time-out
  bodyOverBudget,     // the body would pass the budget of bodies held at once, or memory ran out
  sourceNotLocal,     // a source address this machine does not have
  streamReset,        // HTTP/2: the server reset the request's stream
  protocolError,      // HTTP/2: the connection failed on a protocol error, or went away with one
};
// A read that outlived the read time-out (the TLS handshake included) stays
// asio::error::timed_out.

const boost::system::error_category& errorCategory() noexcept;

inline boost::system::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), errorCategory()};
}

}  // namespace kestrun::net

template <>
struct boost::system::is_error_code_enum<kestrun::net::Errc> : std::true_type {};
