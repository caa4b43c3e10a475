// A local HTTP and HTTPS server for tests: fixed replies per path, faults on demand, and a
// record of what clients sent. Listens on 127.0.0.1 on an ephemeral port; serves each
// connection in a thread of its own until stop() or destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::testkit {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Fault {
  none,
  closeBefore,  // close without replying
  closeMidway,  // send half of the reply, then close
  reset,        // abort the connection (RST) without replying
  hang,         // never reply; the connection stays open until the client leaves
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  std::string version = "HTTP/1.1";
  bool chunked = false;            // body in chunks, Transfer-Encoding: chunked
  bool untilClose = false;         // no length: the body ends when the server closes
  std::string interim;             // bytes sent first, e.g. "HTTP/1.1 100 Continue\r\n\r\n"
  std::optional<std::string> raw;  // sent verbatim instead of everything above
  std::chrono::milliseconds delay{0};
  Fault fault = Fault::none;
  bool closeAfter = false;  // close after replying, without saying so in a header
};

// A plain reply: status, body and extra headers.
Reply makeReply(int status, std::string body = {}, Headers headers = {});

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string path;  // target without query
  Headers headers;   // as received, in order
  std::string body;
  std::string raw;                                  // the request's exact bytes
  std::string peer;                                 // the client's address ("127.0.0.1")
  std::string header(std::string_view name) const;  // first match, any case; "" if none
};

enum class Tls {
  off,
  trusted,    // a leaf of the test CA (see trustTestCa)
  untrusted,  // a leaf of a CA that nobody trusts: clients must refuse the handshake
};

class TestServer {
 public:
  // With tls, the server speaks HTTPS with a leaf of the test CA (see trustTestCa).
  explicit TestServer(bool tls = false);
  explicit TestServer(Tls tls);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with tls).
  std::string url(std::string_view path) const;

  // Replies for a path (the target without its query); other paths get 404.
  void handle(std::string path, Reply reply);
  void handle(std::string path, std::function<Reply(const RecordedRequest&)> handler);
  // For paths without a handler of their own.
  void fallback(std::function<Reply(const RecordedRequest&)> handler);
  // Replies as soon as the request's head is in, without reading its body, then closes the
  // connection (with the body unread, the close resets it). The request is recorded
  // without a body.
  void handleEarly(std::string path, Reply reply);

  // Closes a connection on which no request has begun for `idle` (zero: never, the default),
  // as servers do with their keep-alive time-out.
  void closeIdleAfter(std::chrono::milliseconds idle);

  std::size_t connections() const;  // accepted so far
  std::size_t openConnections() const;
  std::size_t requests() const;
  std::size_t requests(std::string_view path) const;
  std::size_t resumedHandshakes() const;  // TLS handshakes that resumed a session
  std::vector<RecordedRequest> recorded() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Creates (once per process) a test CA and a leaf for localhost and 127.0.0.1, and points
// SSL_CERT_FILE at the CA so that TLS clients created afterwards trust it. Returns the CA
// file's path. A TestServer with tls calls it itself.
const std::string& trustTestCa();

// gzip bytes of `text`, for replies that declare Content-Encoding: gzip.
std::string gzipped(std::string_view text);

// gzip bytes of `mebibytes` MiB of zero bytes, about a thousandth of that on the wire.
std::string gzippedZeros(std::size_t mebibytes);

}  // namespace kestrun::testkit
