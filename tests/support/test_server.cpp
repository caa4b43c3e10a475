/*
 * Runs an HTTP server on loopback, with TLS if asked, that records requests and answers with
 * scripted replies or faults. One thread accepts; each connection gets a detached thread in serve,
 * which reads a request, logs it, finds its route, runs the handler outside the lock and writes
 * the reply or acts out the fault. Impl::mu guards the routes, the log, the counters and the set
 * of live descriptors. Stopping wakes the threads through their sockets and the condition
 * variable, then waits until none still uses Impl. The gzip helpers at the end work without the
 * server.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/test_ca.h"

namespace kestrun::testkit {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Folds ASCII letters alone, so header matching does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string reasonFor(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string serialize(const Reply& r, bool headRequest) {
  // Raw bytes go out as they stand: status, headers, body and the HEAD rule are all ignored.
  if (r.raw) return *r.raw;
  std::string out = r.version + " " + std::to_string(r.status) + " " + reasonFor(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (r.chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (headRequest) return out;
    // Two chunks, so that readers must join them.
    const auto half = r.body.size() / 2;
    for (auto part :
         {std::string_view(r.body).substr(0, half), std::string_view(r.body).substr(half)}) {
      // An empty part would be written as size 0, which ends a chunked body. A one-byte body
      // splits into 0 and 1 bytes, so its first half is skipped.
      if (part.empty()) continue;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size;
      out += part;
      out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
  }
  // Without a length the client can find the end of the body just by the close, which closesAfter
  // then orders.
  if (!r.untilClose) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "\r\n";
  // A reply to HEAD keeps the Content-Length of the body it leaves out.
  if (!headRequest) out += r.body;
  return out;
}

// Whether the reply ends the connection once sent.
bool closesAfter(const Reply& r) {
  if (r.closeAfter || r.untilClose) return true;
  if (r.raw) return false;
  bool keepAliveToken = false;
  for (const auto& [name, value] : r.headers) {
    if (!iequals(name, "Connection")) continue;
    if (iequals(value, "close")) return true;
    if (iequals(value, "keep-alive")) keepAliveToken = true;
  }
  // HTTP/1.0 closes by default and stays open just for an explicit keep-alive; other versions stay
  // open.
  return r.version == "HTTP/1.0" && !keepAliveToken;
}

}  // namespace

Reply makeReply(int status, std::string body, Headers headers) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The first match wins. A missing header and one with an empty value both give an empty string.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

struct TestServer::Impl {
  bool tls = false;
  bool untrusted = false;
  SSL_CTX* sslContext = nullptr;
  int listenFd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  // Signals two things: stopping was set, or a connection thread ended.
  std::condition_variable changed;
  bool stopping = false;
  std::set<int> liveFds;
  // Counts connection threads from before they start until their last step, so that stop can wait
  // for threads it cannot join.
  std::size_t liveThreads = 0;
  std::size_t accepted = 0;
  std::size_t resumed = 0;
  std::vector<RecordedRequest> log;
  // std::less<> lets the maps be searched with a string_view without building a string.
  std::map<std::string, std::function<Reply(const RecordedRequest&)>, std::less<>> routes;
  std::map<std::string, Reply, std::less<>> earlyRoutes;
  std::chrono::milliseconds idleClose{0};
  std::function<Reply(const RecordedRequest&)> fallback = [](const RecordedRequest&) {
    Reply r;
    r.status = 404;
    r.body = "not found";
    return r;
  };

  ~Impl() {
    if (sslContext) SSL_CTX_free(sslContext);
  }

  void start() {
    if (tls) {
      // Done for the untrusted leaf too, so a client using the default trust file knows the test
      // CA and still has no reason to accept that leaf.
      trustTestCa();
      const auto& ca = untrusted ? untrustedCa() : testCa();
      sslContext = SSL_CTX_new(TLS_server_method());
      if (!sslContext || SSL_CTX_use_certificate(sslContext, ca.leafCert) != 1 ||
          SSL_CTX_use_PrivateKey(sslContext, ca.leafKey) != 1)
        throw std::runtime_error("test server: TLS context");
      // The context takes ownership of the certificate it is given, so it gets a copy and the
      // shared CA stays intact.
      SSL_CTX_add_extra_chain_cert(sslContext, X509_dup(ca.caCert));
    }
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd, 1024) != 0)
      throw std::runtime_error("test server: cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Started last, since the thread uses the context and the socket set up above.
    acceptor = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      std::unique_lock lock(mu);
      // Checked under the same lock that registers the descriptor: a connection is either in
      // liveFds when stop walks the set, or it is closed here.
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      ++accepted;
      liveFds.insert(fd);
      // Raised before the thread exists; otherwise stop could see zero while a thread is about to
      // start.
      ++liveThreads;
      lock.unlock();
      // Sends small replies at once instead of holding them back to be merged.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  struct Link {
    int fd;
    SSL* ssl = nullptr;
    // Gives the byte count, or zero or less at the end of the stream or on an error; callers treat
    // both as the end of the connection.
    long read(char* buf, std::size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
      }
      return ::recv(fd, buf, n, 0);
    }
    // Loops because one call may take just part of the data.
    bool write(std::string_view data) {
      while (!data.empty()) {
        long r = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                     : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (r <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(r));
      }
      return true;
    }
  };

  // Sleeps unless the server stops first.
  bool pause(std::chrono::milliseconds d) {
    // wait_for returns the predicate's value, so the result is true when the full delay passed and
    // false when the server is stopping. The lock is released during the wait.
    std::unique_lock lock(mu);
    return !changed.wait_for(lock, d, [this] { return stopping; });
  }

  void serve(int fd) {
    Link link{fd};
    bool ok = true;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    char peer[INET_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&from), &fromLen) == 0)
      inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
    if (sslContext) {
      link.ssl = SSL_new(sslContext);
      SSL_set_fd(link.ssl, fd);
      ok = SSL_accept(link.ssl) == 1;
      if (ok && SSL_session_reused(link.ssl)) {
        std::lock_guard lock(mu);
        ++resumed;
      }
    }
    bool reset = false;
    // Holds bytes not yet consumed. A read may bring the start of the next request along, so the
    // buffer outlives one round of the loop.
    std::string buf;
    char chunk[16384];
    while (ok) {
      // The idle limit applies just between requests; leftover bytes mean that the next one has
      // already begun.
      if (buf.empty() && !waitForRequest(link)) break;
      std::size_t headEnd;
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        long n = link.read(chunk, sizeof chunk);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      RecordedRequest req = parseHead(std::string_view(buf).substr(0, headEnd));
      req.peer = peer;
      // An early route answers as soon as the head is complete, without waiting for the body, and
      // then ends the connection. The recorded request has an empty body, and its raw text stops
      // after the blank line.
      if (std::optional<Reply> early = earlyReply(req.path)) {
        req.raw = buf.substr(0, headEnd + 4);
        {
          std::lock_guard lock(mu);
          log.push_back(req);
        }
        link.write(serialize(*early, req.method == "HEAD"));
        break;
      }
      std::size_t length = 0;
      // Without a Content-Length the request is taken to have no body.
      if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      while (buf.size() < headEnd + 4 + length) {
        long n = link.read(chunk, sizeof chunk);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(headEnd + 4, length);
      req.raw = buf.substr(0, headEnd + 4 + length);
      // Removes exactly this request: with a 50-byte head including the blank line and a length of
      // 10, 60 bytes go and anything after them stays for the next round.
      buf.erase(0, headEnd + 4 + length);

      std::function<Reply(const RecordedRequest&)> handler;
      {
        std::lock_guard lock(mu);
        log.push_back(req);
        auto it = routes.find(req.path);
        // Copied so that it can run without the lock. A handler may then be slow or call the
        // server's own methods, and another thread may replace the route meanwhile. Handlers can
        // run on several threads at once and must guard their own state.
        handler = it != routes.end() ? it->second : fallback;
      }
      const Reply reply = handler(req);
      // Comes before the fault checks, so a delay also postpones a fault.
      if (reply.delay.count() > 0 && !pause(reply.delay)) break;
      if (reply.fault == Fault::hang) continue;  // the next read ends when the client leaves
      if (reply.fault == Fault::closeBefore) break;
      if (reply.fault == Fault::reset) {
        reset = true;
        break;
      }
      // Interim bytes go out as given, ahead of the final reply.
      const std::string bytes = reply.interim + serialize(reply, req.method == "HEAD");
      if (reply.fault == Fault::closeMidway) {
        // Half of the whole message, head included: of 300 bytes 150 are sent, so with a short
        // body the cut can fall inside the headers.
        link.write(std::string_view(bytes).substr(0, bytes.size() / 2));
        break;
      }
      if (!link.write(bytes) || closesAfter(reply)) break;
    }
  done:
    if (link.ssl) {
      // A reset must look abrupt, so no TLS closing alert is sent first. SSL_free leaves the
      // descriptor open for the close below.
      if (!reset) SSL_shutdown(link.ssl);
      SSL_free(link.ssl);
    }
    std::lock_guard lock(mu);
    if (reset) {
      // Lingering for zero seconds makes close send an RST and drop unsent data.
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Erased and closed under one lock, so stop cannot shut down a number that the system has
    // already given to another socket.
    liveFds.erase(fd);
    ::close(fd);
    --liveThreads;
    // Notified while the lock is held: stop cannot see a count of zero and let Impl be destroyed
    // before this call has returned.
    changed.notify_all();
  }

  // Returns a copy, so the reply is written without holding the lock.
  std::optional<Reply> earlyReply(std::string_view path) {
    std::lock_guard lock(mu);
    auto it = earlyRoutes.find(path);
    if (it == earlyRoutes.end()) return std::nullopt;
    return it->second;
  }

  // Waits for the first byte of the next request; false when the idle time-out passed first.
  bool waitForRequest(Link& link) {
    std::chrono::milliseconds idle;
    {
      std::lock_guard lock(mu);
      idle = idleClose;
    }
    // An idle time of zero means no limit. Bytes that OpenSSL has already decrypted are no longer
    // in the socket, where poll would look, so they are checked first.
    if (idle.count() <= 0 || (link.ssl && SSL_pending(link.ssl) > 0)) return true;
    pollfd p{link.fd, POLLIN, 0};
    // Just a time-out gives false. A poll error counts as ready and is left for the next read to
    // report.
    return ::poll(&p, 1, static_cast<int>(idle.count())) != 0;
  }

  // Expects the head without its closing blank line. The target lies between the first and the
  // last space: "GET /a?x=1 HTTP/1.1" has them at 3 and 10, which gives target "/a?x=1" and path
  // "/a". With fewer than two spaces the target stays empty.
  static RecordedRequest parseHead(std::string_view head) {
    RecordedRequest r;
    auto lineEnd = head.find("\r\n");
    const auto requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    r.method = std::string(requestLine.substr(0, sp1));
    if (sp1 != std::string_view::npos && sp2 > sp1)
      r.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    r.path = r.target.substr(0, r.target.find('?'));
    // The last header has no line end after it, so its search gives npos and the loop stops once
    // that line is handled.
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      const auto line = head.substr(0, lineEnd);
      const auto colon = line.find(':');
      // A line without a colon is skipped.
      if (colon == std::string_view::npos) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return r;
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      // Makes a second call, such as the destructor's after an explicit stop, return at once.
      if (stopping) return;
      stopping = true;
      // Wakes threads blocked in a read or write. They close their descriptors themselves, so here
      // the sockets are just shut down.
      for (int fd : liveFds) ::shutdown(fd, SHUT_RDWR);
      changed.notify_all();
    }
    ::shutdown(listenFd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    ::close(listenFd);
    std::unique_lock lock(mu);
    // The connection threads are detached, so this count stands in for joining them; they use Impl
    // until it drops.
    changed.wait(lock, [this] { return liveThreads == 0; });
  }
};

TestServer::TestServer(bool tls) : TestServer(tls ? Tls::trusted : Tls::off) {}

TestServer::TestServer(Tls tls) : impl_(std::make_unique<Impl>()) {
  // SSL_write writes to the socket without MSG_NOSIGNAL: a client that hung up must not end
  // the test binary.
  std::signal(SIGPIPE, SIG_IGN);
  // Set before start, which reads both to choose the certificate.
  impl_->tls = tls != Tls::off;
  impl_->untrusted = tls == Tls::untrusted;
  impl_->start();
}

TestServer::~TestServer() {
  stop();
}

void TestServer::stop() {
  impl_->stop();
}

std::uint16_t TestServer::port() const {
  // Needs no lock: the port is written once, before the constructor returns.
  return impl_->port;
}

std::string TestServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void TestServer::handle(std::string path, Reply reply) {
  handle(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// Replaces an earlier handler for the path. A request that has already copied the old one still
// finishes with it.
void TestServer::handle(std::string path, std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(handler);
}

void TestServer::fallback(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

// Early routes are looked up first, so for the same path this one hides a handler set with handle.
void TestServer::handleEarly(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->earlyRoutes[std::move(path)] = std::move(reply);
}

// Open connections pick this up at their next wait; a wait already running keeps its old limit.
void TestServer::closeIdleAfter(std::chrono::milliseconds idle) {
  std::lock_guard lock(impl_->mu);
  impl_->idleClose = idle;
}

// Counts connections ever accepted, including those whose TLS handshake fails.
std::size_t TestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// A connection counts until its thread has closed it, which can be shortly after the client has
// left.
std::size_t TestServer::openConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->liveFds.size();
}

std::size_t TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

// Compares paths without their query, so "/a?x=1" counts for "/a".
std::size_t TestServer::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                [&](const auto& r) { return r.path == path; }));
}

std::size_t TestServer::resumedHandshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resumed;
}

// A copy, so the caller can read it while further requests are logged.
std::vector<RecordedRequest> TestServer::recorded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::string gzipped(std::string_view text) {
  z_stream z{};
  // 31 is the largest window, 15, plus 16, which asks zlib for a gzip wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that a single deflate call finishes the stream.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A raw deflate unit of 1 MiB of zeros ends in a full flush, which resets the compressor's
// state, so the stream is that unit repeated, then an empty final block.
std::string gzippedZeros(std::size_t mebibytes) {
  const std::string zeros(std::size_t{1} << 20, '\0');
  z_stream z{};
  // Negative window bits leave out header and trailer, which are written by hand below.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string unit(deflateBound(&z, zeros.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(unit.data());
  z.avail_out = static_cast<uInt>(unit.size());
  deflate(&z, Z_FULL_FLUSH);
  unit.resize(z.total_out);
  char last[16];
  z.next_out = reinterpret_cast<Bytef*>(last);
  z.avail_out = sizeof last;
  // All input is already consumed, so this yields just the closing block.
  deflate(&z, Z_FINISH);
  const std::size_t lastSize = sizeof last - z.avail_out;
  deflateEnd(&z);

  const uLong unitCrc =
      crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = 0;
  // The length is passed because the header contains zero bytes, at which a plain C string would
  // end.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  for (std::size_t i = 0; i < mebibytes; ++i) {
    out += unit;
    // Derives the checksum of the joined data from the two checksums and the length, so the zeros
    // are hashed just once however many units follow.
    crc = i == 0 ? unitCrc : crc32_combine(crc, unitCrc, static_cast<z_off_t>(zeros.size()));
  }
  out.append(last, lastSize);
  // The gzip trailer holds the size modulo 2^32: 3 MiB gives 3145728, while 4096 MiB wraps to 0.
  const std::uint32_t size = static_cast<std::uint32_t>(mebibytes << 20);
  for (std::uint32_t v : {static_cast<std::uint32_t>(crc), size}) {
    // Lowest byte first, as gzip requires: 0x300000 is written as 00 00 30 00.
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  }
  return out;
}

}  // namespace kestrun::testkit
