// Transport errors and missing session values mapped to the failure causes the reports count.
#include "load/cause.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "net/errors.h"

namespace kestrun::load {
namespace asio = boost::asio;
using results::Cause;

Cause unsetCause(session::Miss miss) {
  switch (miss) {
    case session::Miss::none:
      return Cause::variableUnset;
    case session::Miss::noMatch:
      return Cause::unsetNoMatch;
    case session::Miss::pageTooLarge:
      return Cause::unsetPageTooLarge;
    case session::Miss::overBudget:
      return Cause::unsetOverBudget;
    case session::Miss::tooDeep:
      return Cause::unsetTooDeep;
    case session::Miss::timedOut:
      return Cause::unsetTimedOut;
  }
  return Cause::variableUnset;
}

Cause transportCause(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec.category() == net::errorCategory()) {
    switch (static_cast<net::Errc>(ec.value())) {
      case net::Errc::malformedResponse:
        return Cause::malformedResponse;
      case net::Errc::connectTimedOut:
        return Cause::connectTimeout;
      case net::Errc::writeTimedOut:
        return Cause::writeTimeout;
      case net::Errc::noFreeConnection:
        return Cause::otherNetwork;
      case net::Errc::bodyOverBudget:
        return Cause::bodyTooLarge;
      case net::Errc::sourceNotLocal:
        return Cause::sourceAddressNotLocal;
      case net::Errc::streamReset:
        return Cause::streamReset;
      case net::Errc::protocolError:
        return Cause::protocolError;
      default:
        return Cause::requestRefused;
    }
  }
  if (ec.category() == asio::error::get_ssl_category())
    return ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED
               ? Cause::tlsVerify
               : Cause::tlsOther;
  if (ec == asio::ssl::error::stream_truncated) return Cause::connectionReset;
  if (ec == http::error::body_limit) return Cause::bodyTooLarge;
  if (ec == http::error::partial_message || ec == http::error::end_of_stream)
    return Cause::connectionReset;
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return Cause::malformedResponse;
  if (ec == asio::error::connection_refused) return Cause::connectionRefused;
  if (ec == boost::system::errc::address_not_available) return Cause::localPortsExhausted;
  if (ec == asio::error::timed_out) return Cause::readTimeout;
  if (ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == asio::error::broken_pipe || ec == asio::error::connection_aborted)
    return Cause::connectionReset;
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data || ec == asio::error::no_recovery ||
      ec == asio::error::service_not_found || ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category())
    return Cause::nameResolution;
  return Cause::otherNetwork;
}

}  // namespace kestrun::load
