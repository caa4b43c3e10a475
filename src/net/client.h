// The load's HTTP client: pools per scheme and host, HTTP/2 per user and origin, TLS.
// net sends the load's requests: a protocol per pooled connection, byte counting under TLS; each
// load thread has a client of its own. Beside base and text it uses Boost.Asio, Beast, Boost.URL,
// OpenSSL and libnghttp2.
// May use: base, text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory_budget.h"
#include "net/errors.h"
#include "net/message.h"
#include "net/throughput.h"
#include "net/tuning.h"

namespace kestrun::net {

struct ClientSettings {
  // 0 or below, or beyond the clock's range: no deadline.
  std::chrono::seconds readTimeout{10};
  std::chrono::seconds writeTimeout{10};
  std::int64_t maxConnsPerHost = 1;  // vusers
  Throughput* counters = nullptr;    // bytes of every connection go here, if set
  // Bodies held at once across every send take their room from it, if set; one that would
  // pass it fails as Errc::bodyOverBudget.
  MemoryBudget* bodyBudget = nullptr;
  std::chrono::milliseconds idleTimeout{10000};  // an idle connection is closed after this
  std::chrono::milliseconds poolTimeout{60000};  // a pool unused this long is dropped
  // An idle connection older than this is checked for a close by the server before reuse.
  std::chrono::milliseconds idleCheckAfter{100};
  // IP addresses new connections are made from, in turn (those of the server's family);
  // empty: the system's choice. Text that is not an address is skipped.
  std::vector<std::string> sourceAddresses{};
  // Only one thread runs the executor (a load thread's own event loop): the pools take no
  // lock, and every call but the counters' must come from that thread.
  bool oneThread = false;
  // Requests for HTTP/2 to http origins use it too, with prior knowledge (h2c): for test
  // servers, as browsers never do.
  bool http2Cleartext = false;
  Tuning tuning{};  // the request path's fast paths and sizes
};

// What one virtual user keeps of the client from request to request: its HTTP/2 connections,
// one per origin, as a browser has them. Its requests may be in flight at once; it must
// outlive them. Destroying it closes the connections.
class UserConnections {
 public:
  UserConnections();
  ~UserConnections();
  UserConnections(const UserConnections&) = delete;
  UserConnections& operator=(const UserConnections&) = delete;

  struct Impl;

 private:
  friend class Client;
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  Client(boost::asio::any_io_executor executor, ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and fills `response`. Safe for many concurrent callers on a
  // multi-threaded io_context, unless made for one thread. An error means no usable response
  // (transport failure). The client must outlive every send in flight. A request for HTTP/2
  // goes over `user`'s connection to its origin; without `user` it goes over HTTP/1.1.
  boost::asio::awaitable<boost::system::error_code> send(const Request& request, Response& response,
                                                         UserConnections* user = nullptr);

  // Closes the idle connections and ends the background sweep, so that the io_context
  // runs out of work once the sends in flight are done. Later sends still work.
  void stop();

  // Sends begun and not yet ended: how busy the load is right now.
  std::size_t sendsInFlight() const;
  // Sends ended so far, with or without a response.
  std::uint64_t sendsEnded() const;

  // Connections open now (idle or busy) to all hosts; for tests and diagnostics.
  std::size_t openConnections() const;

  // Origins ("https://host:port") whose server did not offer HTTP/2 when asked, so that
  // they were sent HTTP/1.1; each once, in the order met.
  std::vector<std::string> http1Origins() const;
  // HTTP/2 connections dialled so far, and streams open now (none once the load is done).
  Http2Counts http2Counts() const;

  // What the fast paths did in the sends ended so far (naps are the load's, not counted here).
  // Made for one thread: from that thread, or once its event loop has stopped.
  PathCounts pathCounts() const;
  const Tuning& tuning() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrun::net
