// The load client: pools, dialling, deadlines, retries, TLS. The only Asio-heavy TU of net.
#include "net/client.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "net/http2.h"
#include "net/read_turn.h"
#include "net/response_reader.h"
#include "net/streams.h"
#include "net/wire.h"

namespace kestrun::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr int maxAttempts = 5;
constexpr auto maxSweepPeriod = std::chrono::milliseconds(1000);
constexpr std::size_t maxSessionsPerHost = 64;
// A response's first read takes what most responses fit in; one that needs more reads in
// larger pieces, and its connection keeps the larger buffer. Idle connections thus hold 4 KB
// each, not 16.
constexpr std::size_t firstReadChunk = 4096;
constexpr std::size_t readChunk = 16384;

// What a failed non-blocking socket call left in errno: nothing yet (`ec` untouched, false), or
// a failure, put in `ec`.
bool failedNow(error_code& ec) {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  ec = error_code(errno, asio::error::get_system_category());
  return true;
}

// Writes what the socket takes now, without waiting whatever the socket's mode (so no ioctl to
// set one). A request without a body is one buffer: send(2), without a vector to copy in.
std::size_t sendNow(int fd, const std::array<asio::const_buffer, 2>& out, error_code& ec) {
  constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
  ssize_t n;
  if (out[1].size() == 0) {
    n = ::send(fd, out[0].data(), out[0].size(), flags);
  } else {
    iovec parts[2] = {{const_cast<void*>(out[0].data()), out[0].size()},
                      {const_cast<void*>(out[1].data()), out[1].size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    n = ::sendmsg(fd, &message, flags);
  }
  if (n >= 0) return static_cast<std::size_t>(n);
  failedNow(ec);
  return 0;
}

// Reads what the socket holds now, without waiting: the bytes read, or 0 with `ec` set (end
// of stream, a failure) or with `wouldBlock` when nothing is there yet.
std::size_t receiveNow(int fd, asio::mutable_buffer into, error_code& ec, bool& wouldBlock) {
  const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
  wouldBlock = false;
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0)
    ec = asio::error::eof;
  else
    wouldBlock = !failedNow(ec);
  return 0;
}

// Requests out at once from which a response is read after the other ready handlers (see
// ReadTurn): with fewer, they take too little time for an answer to come meanwhile.
constexpr std::size_t turnInFlight = 8;
thread_local ReadTurn readTurn;

// What is left of a head and body after the first `sent` bytes of them went out.
std::array<asio::const_buffer, 2> remainder(const std::array<asio::const_buffer, 2>& out,
                                            std::size_t sent) {
  if (sent < out[0].size()) return {out[0] + sent, out[1]};
  return {asio::const_buffer(), out[1] + (sent - out[0].size())};
}

// What a connection is doing; a deadline fires only on the phase it was armed for.
enum class Phase { idle, connecting, writing, reading };

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

int sessionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool serverClosed(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// Everything but the sessions is guarded by the client's mu.
struct Pool {
  std::string key;
  std::vector<std::shared_ptr<struct Conn>> idle;  // back: most recently released
  std::size_t open = 0;                            // idle, busy and being dialled
  bool http1Only = false;                          // the server did not offer HTTP/2 when asked
  // HTTP/2 connections open or being dialled: one per user at most, so apart from the cap;
  // they keep the pool (and its TLS sessions) alive.
  std::size_t http2Open = 0;
  Clock::time_point lastUsed;

  std::mutex sessionMu;
  std::deque<SSL_SESSION*> sessions;  // guarded by sessionMu; resumption data, newest at the back

  ~Pool() {
    for (auto* s : sessions) SSL_SESSION_free(s);
  }

  void addSession(SSL_SESSION* s) {
    std::lock_guard lock(sessionMu);
    sessions.push_back(s);
    if (sessions.size() > maxSessionsPerHost) {
      SSL_SESSION_free(sessions.front());
      sessions.pop_front();
    }
  }

  void useSession(SSL* ssl) {
    std::lock_guard lock(sessionMu);
    if (sessions.empty()) return;
    SSL_SESSION* s = sessions.back();
    SSL_set_session(ssl, s);
    // TLS 1.3 tickets are meant for one connection; older sessions can serve many.
    if (SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION) {
      sessions.pop_back();
      SSL_SESSION_free(s);
    }
  }
};

// A deadline of one direction: an absolute time, checked by a timer while an operation of
// that direction is pending. Set again only when older than a quarter of its time-out.
struct Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  Clock::time_point setAt{};      // touched by the connection's user only
  std::atomic<Clock::rep> at{0};  // read by the timer's handler
};

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(const asio::any_io_executor& ex, Pool* p) : pool(p), readDl(ex), writeDl(ex) {}

  Pool* pool;
  std::optional<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;  // made only for https: most connections have none
  int fd = -1;
  std::mutex mu;        // orders a deadline's shutdown against close
  bool closed = false;  // guarded by mu
  std::atomic<Phase> phase{Phase::idle};
  std::atomic<bool> timedOut{false};
  Deadline readDl, writeDl;
  boost::beast::flat_buffer rbuf;
  std::string wbuf;  // a head written for this send, when no prepared one serves
  ResponseReader reader;
  Clock::time_point idleSince;

  tcp::socket& socket() { return tls ? tls->next_layer().next_layer() : plain->next_layer(); }

  void arm(Deadline& d, std::int64_t timeoutSeconds, Phase which) {
    if (timeoutSeconds <= 0) return;
    const auto now = Clock::now();
    // A deadline the clock cannot hold is no deadline.
    if (timeoutSeconds > (Clock::time_point::max() - now) / std::chrono::seconds(1)) return;
    const auto timeout = std::chrono::seconds(timeoutSeconds);
    if (d.setAt != Clock::time_point{} && now - d.setAt < timeout / 4) return;
    d.setAt = now;
    const auto at = now + timeout;
    d.at.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    d.timer.expires_at(at);
    d.timer.async_wait([self = weak_from_this(), which](const error_code& ec) {
      if (ec) return;
      if (auto c = self.lock()) c->onDeadline(which);
    });
  }

  void onDeadline(Phase which) {
    // The write deadline, armed for the connect, may still be the one pending for the write.
    const bool reading = which == Phase::reading;
    const auto& d = reading ? readDl : writeDl;
    std::lock_guard lock(mu);
    const Phase now = phase.load();
    if (closed || (reading ? now != Phase::reading : now == Phase::reading || now == Phase::idle))
      return;
    if (Clock::now().time_since_epoch().count() < d.at.load(std::memory_order_relaxed)) return;
    timedOut = true;
    // Wakes the pending operation from here without touching the socket object, which
    // belongs to the coroutine using it.
    ::shutdown(fd, SHUT_RDWR);
  }

  // Whether an idle connection can carry a request: the server has neither closed it nor
  // sent anything unasked (a farewell response, a TLS close_notify).
  bool stillOpen() const {
    char byte;
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // A failure as callers see it: one that our own deadline caused says which deadline.
  error_code mapError(const error_code& ec, Phase during) const {
    switch (during) {
      case Phase::connecting:
        // Our deadline or the system's own limit.
        return timedOut || ec == asio::error::timed_out ? error_code(Errc::connectTimedOut) : ec;
      case Phase::writing:
        return timedOut ? error_code(Errc::writeTimedOut) : ec;
      case Phase::reading:
        return timedOut ? error_code(asio::error::timed_out) : ec;
      case Phase::idle:
        break;
    }
    return ec;
  }

  void close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    readDl.timer.cancel();
    writeDl.timer.cancel();
    error_code ignored;
    if (tls) {
      // Keeps the session resumable although no close_notify is exchanged.
      SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      SSL_set_ex_data(tls->native_handle(), sessionIndex(), nullptr);
    }
    if (tls || plain) socket().close(ignored);
  }
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, ClientSettings s)
      : executor(std::move(ex)), settings(s), trust(trustFromEnvironment()), sweepTimer(executor) {
    for (const std::string& text : settings.sourceAddresses) {
      error_code ec;
      auto address = asio::ip::make_address(text, ec);
      if (!ec) sources.push_back(address);
    }
  }

  ~Impl() { closeAllIdle(); }

  std::vector<std::string> http1Origins;  // guarded by mu

  asio::any_io_executor executor;
  ClientSettings settings;
  std::vector<asio::ip::address> sources;  // settings.sourceAddresses, parsed
  std::atomic<std::size_t> nextSource{0};
  // Sends so far. Every load thread writes them, so they have a cache line of their own,
  // apart from what each send only reads.
  struct alignas(64) SendCounts {
    std::atomic<std::uint64_t> begun{0}, ended{0};
  } sends;
  // Where the system's trusted roots are, as the environment says when the client is made
  // (what OpenSSL's default paths would read then).
  struct TrustPaths {
    std::string file, dir;
  };
  static TrustPaths trustFromEnvironment() {
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    const char* dir = secure_getenv(X509_get_default_cert_dir_env());
    return {file ? file : X509_get_default_cert_file(), dir ? dir : X509_get_default_cert_dir()};
  }
  TrustPaths trust;

  // Made at the first https connection: the trust store and OpenSSL's algorithm tables cost
  // megabytes that a plain-HTTP run never needs.
  std::once_flag tlsOnce;
  std::optional<ssl::context> sslContext;

  ssl::context& tlsContext() {
    std::call_once(tlsOnce, [this] {
      sslContext.emplace(ssl::context::tls_client);
      // OpenSSL's default paths, from the environment as it was when the client was made.
      X509_STORE* store = SSL_CTX_get_cert_store(sslContext->native_handle());
      X509_LOOKUP_load_file(X509_STORE_add_lookup(store, X509_LOOKUP_file()), trust.file.c_str(),
                            X509_FILETYPE_PEM);
      X509_LOOKUP_add_dir(X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()), trust.dir.c_str(),
                          X509_FILETYPE_PEM);
      X509_LOOKUP_add_store(X509_STORE_add_lookup(store, X509_LOOKUP_store()), trust.dir.c_str());
      ERR_clear_error();
      error_code ignored;
      sslContext->set_verify_mode(ssl::verify_peer, ignored);
      SSL_CTX* ctx = sslContext->native_handle();
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) -> int {
        auto* pool = static_cast<Pool*>(SSL_get_ex_data(ssl, sessionIndex()));
        if (!pool) return 0;
        pool->addSession(session);
        return 1;
      });
    });
    return *sslContext;
  }

  mutable std::mutex mu;  // guards the pools, their contents and the sweep state below
  std::unordered_map<std::string, std::unique_ptr<Pool>, StringHash, std::equal_to<>> pools;
  asio::steady_timer sweepTimer;
  bool sweeping = false;
  std::uint64_t sweepGeneration = 0;

  struct Acquired {
    std::shared_ptr<Conn> conn;
    bool fresh = false;
    Clock::duration idleFor{};
  };

  // Most recently released idle connection first; a new one while under the cap; else none.
  // With `preferNew` a new one comes first while the cap allows it.
  Acquired acquire(std::string_view key, bool preferNew) {
    std::lock_guard lock(mu);
    auto it = pools.find(key);
    if (it == pools.end()) {
      auto pool = std::make_unique<Pool>();
      pool->key.assign(key);
      it = pools.emplace(pool->key, std::move(pool)).first;
    }
    Pool& pool = *it->second;
    const auto now = Clock::now();
    pool.lastUsed = now;
    startSweepLocked();
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(settings.maxConnsPerHost, 1));
    if (!pool.idle.empty() && !(preferNew && pool.open < cap)) {
      auto conn = std::move(pool.idle.back());
      pool.idle.pop_back();
      const auto idleFor = now - conn->idleSince;
      return {std::move(conn), false, idleFor};
    }
    if (pool.open >= cap) return {};
    ++pool.open;
    return {std::make_shared<Conn>(executor, &pool), true};
  }

  // Back to the pool as idle; `used` tells whether it carried an exchange just now.
  void release(std::shared_ptr<Conn> conn, bool used = true) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (used) conn->idleSince = now;
    conn->pool->lastUsed = now;
    conn->pool->idle.push_back(std::move(conn));
  }

  void discard(Conn& conn) {
    conn.close();
    std::lock_guard lock(mu);
    --conn.pool->open;
  }

  void startSweepLocked() {
    if (sweeping) return;
    sweeping = true;
    scheduleSweepLocked();
  }

  void scheduleSweepLocked() {
    // Idle connections close at most a quarter of their time-out late.
    const auto period =
        std::clamp(settings.idleTimeout / 4, std::chrono::milliseconds(10), maxSweepPeriod);
    sweepTimer.expires_after(period);
    sweepTimer.async_wait([self = weak_from_this(), gen = sweepGeneration](const error_code& ec) {
      if (ec) return;
      if (auto impl = self.lock()) impl->sweep(gen);
    });
  }

  void sweep(std::uint64_t generation) {
    std::vector<std::shared_ptr<Conn>> doomed;
    {
      std::lock_guard lock(mu);
      if (!sweeping || generation != sweepGeneration) return;
      const auto now = Clock::now();
      for (auto it = pools.begin(); it != pools.end();) {
        Pool& pool = *it->second;
        auto& idle = pool.idle;
        std::size_t stale = 0;
        while (stale < idle.size() && now - idle[stale]->idleSince >= settings.idleTimeout) ++stale;
        for (std::size_t i = 0; i < stale; ++i) doomed.push_back(std::move(idle[i]));
        idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(stale));
        pool.open -= stale;
        if (pool.open == 0 && pool.http2Open == 0 && now - pool.lastUsed >= settings.poolTimeout)
          it = pools.erase(it);
        else
          ++it;
      }
      if (pools.empty()) {
        sweeping = false;
      } else {
        scheduleSweepLocked();
      }
    }
    for (auto& c : doomed) c->close();
  }

  void closeAllIdle() {
    std::vector<std::shared_ptr<Conn>> doomed;
    {
      std::lock_guard lock(mu);
      ++sweepGeneration;
      sweeping = false;
      sweepTimer.cancel();
      for (auto& [key, pool] : pools) {
        pool->open -= pool->idle.size();
        for (auto& c : pool->idle) doomed.push_back(std::move(c));
        pool->idle.clear();
      }
    }
    for (auto& c : doomed) c->close();
  }

  // The next source address of the server's family, if any were given.
  std::optional<asio::ip::address> sourceFor(const tcp::endpoint& to) {
    for (std::size_t tries = 0; tries < sources.size(); ++tries) {
      const auto& a = sources[nextSource.fetch_add(1, std::memory_order_relaxed) % sources.size()];
      if (a.is_v4() == to.address().is_v4()) return a;
    }
    return std::nullopt;
  }

  // Opens the socket on the next source address. Its port is chosen when it connects
  // (IP_BIND_ADDRESS_NO_PORT): each source address then has its own ports toward each server.
  error_code bindSource(tcp::socket& socket, const tcp::endpoint& to) {
    const auto from = sourceFor(to);
    if (!from) return {};
    error_code ec;
    socket.open(to.protocol(), ec);
    if (ec) return ec;
    const int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    socket.bind(tcp::endpoint(*from, 0), ec);
    if (ec) socket.close();
    // Without a port to choose, the bind fails so only for an address that is not ours; a
    // connect's EADDRNOTAVAIL is the ports running out.
    if (ec == boost::system::errc::address_not_available) return Errc::sourceNotLocal;
    return ec;
  }

  // Opens the socket (on the next source address, if any) and connects it, within the write
  // time-out: a server whose listen backlog is full would otherwise hold the connect for the
  // system's two minutes of retries.
  asio::awaitable<error_code> connectTo(Conn& c, const tcp::endpoint& to) {
    auto& socket = c.socket();
    error_code ec;
    if (socket.is_open()) socket.close(ec);
    if (sources.empty())
      socket.open(to.protocol(), ec);
    else
      ec = bindSource(socket, to);
    if (ec) co_return ec;
    {
      std::lock_guard lock(c.mu);
      c.fd = socket.native_handle();  // what the deadline shuts down
    }
    c.arm(c.writeDl, settings.writeTimeoutSeconds, Phase::connecting);
    c.phase = Phase::connecting;
    std::tie(ec) = co_await socket.async_connect(to, tuple);
    c.phase = Phase::idle;
    co_return ec;
  }

  // With `offerHttp2`, a TLS connection offers h2 before http/1.1 in ALPN.
  asio::awaitable<error_code> dial(Conn& c, const wire::Url& url, bool offerHttp2 = false) {
    tcp::endpoint endpoint;
    tcp::resolver::results_type resolved;
    bool literal = false;
    if (url.hostIsIp) {
      error_code ec;
      auto address = asio::ip::make_address(url.host, ec);
      if (!ec) {
        endpoint = tcp::endpoint(address, url.portNumber);
        literal = true;
      }
    }
    if (!literal) {
      error_code ec;
      try {
        tcp::resolver resolver(executor);
        std::tie(ec, resolved) = co_await resolver.async_resolve(url.host, url.port, tuple);
      } catch (const boost::system::system_error& e) {
        ec = e.code();  // the resolver's thread could not be started
      }
      if (ec) co_return ec;
    }
    if (url.tls) {
      c.tls = std::make_unique<TlsStream>(executor, tlsContext());
      c.tls->next_layer().setCounters(settings.counters);
    } else {
      c.plain.emplace(executor);
      c.plain->setCounters(settings.counters);
    }
    auto& socket = c.socket();
    error_code ec;
    if (literal) {
      ec = co_await connectTo(c, endpoint);
    } else {
      ec = asio::error::host_not_found;
      for (const auto& entry : resolved) {
        ec = co_await connectTo(c, entry.endpoint());
        if (!ec || c.timedOut) break;
      }
    }
    if (ec) co_return c.mapError(ec, Phase::connecting);
    socket.set_option(tcp::no_delay(true), ec);
    if (!url.tls) co_return error_code{};

    SSL* handle = c.tls->native_handle();
    const std::string host(url.host);  // OpenSSL wants it NUL-terminated
    if (!url.hostIsIp) {
      SSL_set_tlsext_host_name(handle, host.c_str());
      SSL_set1_host(handle, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
    }
    SSL_set_ex_data(handle, sessionIndex(), c.pool);
    c.pool->useSession(handle);
    if (offerHttp2) {
      static constexpr unsigned char protocols[] = "\x02h2\x08http/1.1";
      SSL_set_alpn_protos(handle, protocols, sizeof protocols - 1);
    }
    // The handshake waits on the server like a response does.
    c.arm(c.readDl, settings.readTimeoutSeconds, Phase::reading);
    c.phase = Phase::reading;
    std::tie(ec) = co_await c.tls->async_handshake(ssl::stream_base::client, tuple);
    c.phase = Phase::idle;
    co_return ec ? c.mapError(ec, Phase::reading) : ec;
  }

  struct Attempt {
    error_code ec;
    bool serverClosedEarly = false;  // closed before any byte of a response
    bool keepAlive = false;
  };

  template <class Stream>
  asio::awaitable<Attempt> exchange(Conn& c, Stream& stream, std::string_view headBytes,
                                    const Request& request, Response& response, bool head,
                                    bool closeRequested) {
    Attempt result;
    // The plain socket is used without the counting layer, whose composed operations cost
    // more than the request's own work: its bytes are counted here.
    constexpr bool uncounted = std::is_same_v<Stream, tcp::socket>;
    const auto count = [&](std::atomic<std::uint64_t> Throughput::*which, std::size_t n) {
      if (uncounted && settings.counters != nullptr && n > 0)
        (settings.counters->*which).fetch_add(n, std::memory_order_relaxed);
    };
    std::array<asio::const_buffer, 2> out{asio::buffer(headBytes), asio::buffer(request.body)};
    const std::size_t total = headBytes.size() + request.body.size();
    std::size_t written = 0;
    error_code wec;
    if constexpr (uncounted) {
      // A request that fits the socket's buffer goes out at once. Through the scheduler, the
      // write's completion waited behind other handlers, and the reactor was polled once more
      // per request while it did.
      written = sendNow(c.fd, out, wec);
    }
    if (!wec && written < total) {
      out = remainder(out, written);
      c.arm(c.writeDl, settings.writeTimeoutSeconds, Phase::writing);
      c.phase = Phase::writing;
      auto [ec, n] = co_await asio::async_write(stream, out, tuple);
      c.phase = Phase::idle;
      wec = ec;
      written += n;
    }
    count(&Throughput::Write, written);
    // A server that stopped reading may have answered first (a 413 to a large upload): the
    // answer waits in the socket and is read like any other.
    const bool writeFailed = static_cast<bool>(wec);
    if (writeFailed && (c.timedOut || !serverClosed(wec))) {
      result.ec = c.mapError(wec, Phase::writing);
      co_return result;
    }

    c.arm(c.readDl, settings.readTimeoutSeconds, Phase::reading);
    c.phase = Phase::reading;
    c.reader.start(response, head, settings.bodyBudget, request.keepResponseHeaders);
    std::size_t received = 0;
    error_code ec;
    // Read at once, the answer is not there yet, and Asio's first try at it is a failed
    // system call. With many requests out, it is read after the other ready handlers instead.
    bool afterTurn = false;
    if constexpr (uncounted) {
      if (sendsInFlight() >= turnInFlight && readTurn.wait()) {
        co_await asio::post(stream.get_executor(), asio::use_awaitable);
        afterTurn = true;
      }
    }
    for (;;) {
      if (c.rbuf.size() > 0) {
        const auto data = c.rbuf.data();
        const auto used =
            c.reader.feed(std::string_view(static_cast<const char*>(data.data()), data.size()), ec);
        c.rbuf.consume(used);
        if (ec || c.reader.done()) break;
      }
      const auto into = c.rbuf.prepare(received == 0 ? firstReadChunk : readChunk);
      error_code rec;
      std::size_t n = 0;
      bool nothingYet = true;
      if (afterTurn) {
        afterTurn = false;
        n = receiveNow(c.fd, into, rec, nothingYet);
        readTurn.found(!nothingYet);
      }
      if (nothingYet) std::tie(rec, n) = co_await stream.async_read_some(into, tuple);
      if (!rec) {
        count(&Throughput::Read, n);
        c.rbuf.commit(n);
        received += n;
        continue;
      }
      if (!c.timedOut && (rec == asio::error::eof || rec == ssl::error::stream_truncated)) {
        if (received == 0) {
          ec = rec;
          break;
        }
        c.reader.putEof(ec);  // a body that runs until close ends here
        break;
      }
      ec = rec;
      break;
    }
    c.phase = Phase::idle;
    if (ec) {
      if (writeFailed && received == 0) ec = wec;  // no answer: the write's failure stands
      result.ec = c.mapError(ec, Phase::reading);
      result.serverClosedEarly = received == 0 && !c.timedOut && serverClosed(ec);
      co_return result;
    }
    // Bytes past the response were never asked for: the connection is not trusted again.
    // A deadline that fired as the response completed has shut the socket down.
    result.keepAlive = c.reader.keepAlive() && !closeRequested && !writeFailed &&
                       c.rbuf.size() == 0 && !c.timedOut;
    co_return result;
  }

  std::size_t sendsInFlight() const {
    // The two relaxed reads may straddle an end: never below none.
    const std::uint64_t ended = sends.ended.load(std::memory_order_relaxed);
    const std::uint64_t begun = sends.begun.load(std::memory_order_relaxed);
    return begun > ended ? static_cast<std::size_t>(begun - ended) : 0;
  }

  // A new connection of the pool's for HTTP/2; none when the origin speaks only HTTP/1.1.
  std::shared_ptr<Conn> reserve(std::string_view key, bool& http1Only) {
    std::lock_guard lock(mu);
    auto it = pools.find(key);
    if (it == pools.end()) {
      auto pool = std::make_unique<Pool>();
      pool->key.assign(key);
      it = pools.emplace(pool->key, std::move(pool)).first;
    }
    Pool& pool = *it->second;
    pool.lastUsed = Clock::now();
    startSweepLocked();
    http1Only = pool.http1Only;
    if (http1Only) return nullptr;
    ++pool.http2Open;
    return std::make_shared<Conn>(executor, &pool);
  }

  void discardHttp2(Conn& conn) {
    conn.close();
    std::lock_guard lock(mu);
    --conn.pool->http2Open;
  }

  bool speaksOnlyHttp1(std::string_view key) {
    std::lock_guard lock(mu);
    auto it = pools.find(key);
    return it != pools.end() && it->second->http1Only;
  }

  // The server chose HTTP/1.1 in ALPN: the origin gets HTTP/1.1 from now on, and the
  // connection joins its pool.
  void fellBack(std::shared_ptr<Conn> c) {
    {
      std::lock_guard lock(mu);
      --c->pool->http2Open;
      ++c->pool->open;
      if (!c->pool->http1Only) {
        c->pool->http1Only = true;
        http1Origins.push_back(c->pool->key);
      }
    }
    release(std::move(c));
  }

  // Dials `h2`'s transport and hands it over; the streams waiting on it go out then.
  asio::awaitable<error_code> dialHttp2(Http2Connection& h2, std::string_view key,
                                        const wire::Url& url) {
    bool http1Only = false;
    auto c = reserve(key, http1Only);
    if (!c) {
      h2.abandon({}, true);
      co_return error_code{};
    }
    if (auto ec = co_await dial(*c, url, true)) {
      discardHttp2(*c);
      h2.abandon(ec, false);
      co_return ec;
    }
    if (c->tls) {
      const unsigned char* chosen = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(c->tls->native_handle(), &chosen, &length);
      if (std::string_view(reinterpret_cast<const char*>(chosen), chosen ? length : 0) != "h2") {
        fellBack(std::move(c));
        h2.abandon({}, true);
        co_return error_code{};
      }
    }
    Conn* raw = c.get();
    h2.attach(raw->tls ? nullptr : &*raw->plain, raw->tls.get(), c, [self = weak_from_this(), c] {
      if (auto impl = self.lock())
        impl->discardHttp2(*c);
      else
        c->close();
    });
    co_return error_code{};
  }

  // One request over the user's HTTP/2 connection to its origin, made when there is none
  // that takes new streams. A result with `fallback` set goes over HTTP/1.1 instead.
  asio::awaitable<Http2Result> sendHttp2(UserConnections::Impl& user, std::string_view key,
                                         const wire::Url& url, const Request& request,
                                         Response& response, const PreparedHead* prepared,
                                         bool head);

  asio::awaitable<error_code> send(const Request& request, Response& response,
                                   UserConnections* user) {
    struct Counted {
      Impl& c;
      explicit Counted(Impl& client) : c(client) {
        c.sends.begun.fetch_add(1, std::memory_order_relaxed);
      }
      ~Counted() { c.sends.ended.fetch_add(1, std::memory_order_relaxed); }
      Counted(const Counted&) = delete;
      Counted& operator=(const Counted&) = delete;
    } counted(*this);
    response.reset();
    const PreparedHead* prepared = request.prepared;
    const std::string_view method =
        request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
    // Without a prepared head the URL is split and the head written for this send alone.
    wire::Url ownUrl;
    std::string ownKey;
    const wire::Url* url = &ownUrl;
    std::string_view key;
    if (prepared != nullptr) {
      if (prepared->urlError) co_return prepared->urlError;
      url = &prepared->parsed;
      key = prepared->poolKey;
    } else {
      if (auto ec = wire::parseUrl(request.url, ownUrl)) co_return ec;
      wire::appendPoolKey(ownUrl, ownKey);
      key = ownKey;
    }
    const bool head = prepared != nullptr ? prepared->isHead : method == "HEAD";
    if (request.http2 && user != nullptr && (url->tls || settings.http2Cleartext) &&
        !speaksOnlyHttp1(key)) {
      const Http2Result r =
          co_await sendHttp2(*user->impl_, key, *url, request, response, prepared, head);
      if (!r.fallback) co_return r.ec;
      response.reset();
    }
    const bool retriesAnyFailure =
        prepared != nullptr ? prepared->retriesOnAnyFailure : wire::retriesOnAnyFailure(method);
    bool closeRequested = false;
    error_code last;
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
      // A retry goes out on a new connection where the cap allows: the idle ones are likely
      // as dead as the one that failed. So does a request that found an idle one closed.
      auto got = acquire(key, attempt > 0);
      while (got.conn && !got.fresh && got.idleFor >= settings.idleCheckAfter &&
             !got.conn->stillOpen()) {
        discard(*got.conn);
        got = acquire(key, true);
      }
      if (!got.conn) co_return error_code(Errc::noFreeConnection);
      Conn& c = *got.conn;
      std::string_view headBytes;
      error_code headError;
      if (prepared != nullptr) {
        headError = wire::preparedHeadFor(*prepared, request, c.wbuf, headBytes);
        closeRequested = prepared->closeRequested;
      } else {
        headError = wire::writeHead(request, ownUrl, c.wbuf, closeRequested);
        headBytes = c.wbuf;
      }
      if (headError) {
        if (got.fresh)
          discard(c);
        else
          release(std::move(got.conn), false);
        co_return headError;
      }
      if (got.fresh) {
        if (auto ec = co_await dial(c, *url)) {
          discard(c);
          co_return ec;  // a failed dial is not tried again
        }
      }
      c.timedOut = false;
      Attempt result =
          c.tls ? co_await exchange(c, *c.tls, headBytes, request, response, head, closeRequested)
                : co_await exchange(c, c.plain->next_layer(), headBytes, request, response, head,
                                    closeRequested);
      if (!result.ec) {
        if (result.keepAlive)
          release(std::move(got.conn));
        else
          discard(c);
        co_return error_code{};
      }
      discard(c);
      last = result.ec;
      // The next attempt would meet the same limit; the part read is of no use to anyone.
      if (result.ec == boost::beast::http::error::body_limit || result.ec == Errc::bodyOverBudget) {
        response.reset();
        break;
      }
      if (!retriesAnyFailure && !result.serverClosedEarly) break;
      response.reset();
    }
    co_return last;
  }
};

Client::Client(asio::any_io_executor executor, ClientSettings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), settings)) {}

Client::~Client() = default;

asio::awaitable<error_code> Client::send(const Request& request, Response& response,
                                         UserConnections* user) {
  return impl_->send(request, response, user);
}

std::vector<std::string> Client::http1Origins() const {
  std::lock_guard lock(impl_->mu);
  return impl_->http1Origins;
}

struct UserConnections::Impl {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Http2Connection>, StringHash, std::equal_to<>>
      byOrigin;  // guarded by mu

  // The origin's connection if it takes new streams, else a new one that `dialer` must dial.
  std::shared_ptr<Http2Connection> connection(std::string_view key,
                                              const asio::any_io_executor& executor, bool tls,
                                              const Http2Settings& settings, bool& dialer) {
    std::lock_guard lock(mu);
    auto it = byOrigin.find(key);
    dialer = it == byOrigin.end() || !it->second->usable();
    if (!dialer) return it->second;
    auto made = std::make_shared<Http2Connection>(executor, tls, settings);
    if (it == byOrigin.end())
      byOrigin.emplace(std::string(key), made);
    else
      it->second = made;
    return made;
  }

  void forget(std::string_view key, const std::shared_ptr<Http2Connection>& conn) {
    std::lock_guard lock(mu);
    auto it = byOrigin.find(key);
    if (it != byOrigin.end() && it->second == conn) byOrigin.erase(it);
  }
};

UserConnections::UserConnections() : impl_(std::make_unique<Impl>()) {}

UserConnections::~UserConnections() = default;

asio::awaitable<Http2Result> Client::Impl::sendHttp2(UserConnections::Impl& user,
                                                     std::string_view key, const wire::Url& url,
                                                     const Request& request, Response& response,
                                                     const PreparedHead* prepared, bool head) {
  std::string own;
  std::string_view headBytes;
  error_code headError;
  if (prepared != nullptr) {
    headError = wire::preparedHeadFor(*prepared, request, own, headBytes);
  } else {
    bool closeRequested = false;
    headError = wire::writeHead(request, url, own, closeRequested);
    headBytes = own;
  }
  if (headError) co_return Http2Result{.ec = headError};
  const Http2Settings h2{.readTimeoutSeconds = settings.readTimeoutSeconds,
                         .writeTimeoutSeconds = settings.writeTimeoutSeconds,
                         .bodyBudget = settings.bodyBudget};
  Http2Result r;
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    bool dialer = false;
    auto conn = user.connection(key, executor, url.tls, h2, dialer);
    if (dialer) {
      if (auto ec = co_await dialHttp2(*conn, key, url)) {
        user.forget(key, conn);
        co_return Http2Result{.ec = ec};
      }
    }
    r = co_await conn->exchange(headBytes, request, response, head);
    if (!conn->usable()) user.forget(key, conn);
    if (r.fallback || !r.retry) break;
    response.reset();
  }
  if (!r.ec && !r.fallback) response.http2 = true;
  co_return r;
}

void Client::stop() {
  impl_->closeAllIdle();
}

std::uint64_t Client::sendsEnded() const {
  return impl_->sends.ended.load(std::memory_order_relaxed);
}

std::size_t Client::sendsInFlight() const {
  return impl_->sendsInFlight();
}

std::size_t Client::openConnections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [key, pool] : impl_->pools) n += pool->open + pool->http2Open;
  return n;
}

}  // namespace kestrun::net
