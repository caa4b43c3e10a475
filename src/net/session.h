// A connection's protocol, chosen once when the connection is made.
// Internal to src/net: not for use outside it.
// It turns a request into bytes to write and the bytes read into a response. It does no I/O of its
// own: the connection writes what it hands out and hands it what arrives, under the connection's
// deadlines and byte counting, so a protocol is a file of its own with no socket in it.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/memory_budget.h"
#include "net/message.h"
#include "net/tuning.h"

namespace kestrun::net {

// One request as the connection hands it to its session.
struct Outgoing {
  const PreparedHead& prepared;  // URL parts, method facts; the head below was made from it
  std::string_view head;         // the HTTP/1.1 head for this body and these cookies
  std::string_view body;
  bool isHead = false;             // HEAD: the answer has no body
  bool keepHeaders = true;         // false: nothing reads the response's headers
  MemoryBudget* budget = nullptr;  // bodies' room beyond Response::keptBodyCapacity
};

// One exchange at a time: the pool lends a connection to one send, which calls begin(),
// writes output() until it is empty, then reads and calls input() until done() or a failure.
class Session {
 public:
  virtual ~Session() = default;

  // Starts an exchange of `request`, answered into `response` (emptied first). Afterwards
  // output() holds the bytes to write.
  virtual void begin(const Outgoing& request, Response& response) = 0;

  // The bytes to write now, in up to two pieces (empty when there are none); wrote(n) once
  // n of them went out. A session may have output after input() too (a protocol's
  // acknowledgements): the reader writes it before reading on.
  virtual std::array<boost::asio::const_buffer, 2> output() const = 0;
  virtual void wrote(std::size_t n) = 0;

  // Bytes read from the connection; returns how many it used (the caller keeps the rest for
  // the next call). Afterwards the response is done(), or `ec` says why it cannot be read,
  // or more bytes are needed.
  virtual std::size_t input(std::string_view bytes, boost::system::error_code& ec) = 0;
  // The peer closed the stream before done(): ends a body that runs until close, or fails.
  virtual void inputEnded(boost::system::error_code& ec) = 0;
  virtual bool done() const = 0;
  // Whether the connection may carry another exchange (valid once done).
  virtual bool reusable() const = 0;
};

// HTTP/1.1: the head and body written as they are, the response read by ResponseReader.
// What it does is counted into `counts`, which its connection owns.
std::unique_ptr<Session> makeHttp1Session(const Tuning& tuning, PathCounts& counts);

}  // namespace kestrun::net
