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
#include "net/session.h"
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

// Everything but the sessions is guarded by the client's pool lock.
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
  Conn(const asio::any_io_executor& ex, Pool* p) : pool(p), readDl(ex), writeDl(ex) {}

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
  std::string wbuf;  // a head written for this send, when the prepared one does not serve
  std::unique_ptr<Session> session;  // the protocol, chosen when the connection is made
  Clock::time_point idleSince;
  PathCounts counts;  // since the pool last took them
  ReadTurn turn;      // whether its next read waits its turn

  tcp::socket& socket() { return tls ? tls->next_layer().next_layer() : plain->next_layer(); }

  // `now` is a time read just before, when the caller has one.
  void arm(Deadline& d, std::chrono::seconds timeout, Phase which,
           Clock::time_point now = Clock::now()) {
    if (timeout <= std::chrono::seconds(0)) return;
    // A deadline the clock cannot hold is no deadline.
    if (timeout.count() > (Clock::time_point::max() - now) / std::chrono::seconds(1)) return;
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
  // What each new HTTP/2 connection gets, its tally the client's.
  const Http2Settings http2{.readTimeout = settings.readTimeout,
                            .writeTimeout = settings.writeTimeout,
                            .bodyBudget = settings.bodyBudget,
                            .tally = std::make_shared<Http2Tally>()};
  std::vector<asio::ip::address> sources;  // settings.sourceAddresses, parsed
  std::atomic<std::size_t> nextSource{0};
  // Sends so far. Every load thread writes them, so they have a cache line of their own,
  // apart from what each send only reads.
  struct alignas(64) SendCounts {
    std::atomic<std::uint64_t> begun{0}, ended{0};
  } sends;
  // A send from its beginning to its end, whatever way it ends.
  struct Counted {
    SendCounts& c;
    explicit Counted(SendCounts& counts) : c(counts) {
      c.begun.fetch_add(1, std::memory_order_relaxed);
    }
    ~Counted() { c.ended.fetch_add(1, std::memory_order_relaxed); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  };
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

  // Guards the pools, their contents and the sweep state below, unless one thread runs the
  // executor: they are then that thread's alone, and taking a connection takes no lock.
  mutable std::mutex mu;
  std::unique_lock<std::mutex> lockPools() const {
    return settings.oneThread ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(mu);
  }
  std::unordered_map<std::string, std::unique_ptr<Pool>, StringHash, std::equal_to<>> pools;
  // The pool of `key`, made when there is none yet; under lockPools().
  Pool& poolLocked(std::string_view key) {
    auto it = pools.find(key);
    if (it == pools.end()) {
      auto pool = std::make_unique<Pool>();
      pool->key.assign(key);
      it = pools.emplace(pool->key, std::move(pool)).first;
    }
    return *it->second;
  }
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
  Acquired acquire(std::string_view key, bool preferNew, Clock::time_point now) {
    const auto lock = lockPools();
    Pool& pool = poolLocked(key);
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
  void release(std::shared_ptr<Conn> conn, bool used = true, Clock::time_point now = Clock::now()) {
    const auto lock = lockPools();
    if (used) conn->idleSince = now;
    conn->pool->lastUsed = now;
    takeCounts(*conn);
    conn->pool->idle.push_back(std::move(conn));
  }

  void discard(Conn& conn) {
    conn.close();
    const auto lock = lockPools();
    takeCounts(conn);
    --conn.pool->open;
  }

  PathCounts counts;  // guarded as the pools: what the connections handed back had done
  void takeCounts(Conn& conn) {
    counts += conn.counts;
    conn.counts = {};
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
      const auto lock = lockPools();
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
      const auto lock = lockPools();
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
    c.arm(c.writeDl, settings.writeTimeout, Phase::connecting);
    c.phase = Phase::connecting;
    std::tie(ec) = co_await socket.async_connect(to, tuple);
    c.phase = Phase::idle;
    co_return ec;
  }

  // Where a URL points: its address when it is one, else what the resolver found.
  struct Target {
    tcp::endpoint literal;
    bool isLiteral = false;
    tcp::resolver::results_type resolved;
  };

  asio::awaitable<error_code> resolve(const wire::Url& url, Target& to) {
    if (url.hostIsIp) {
      error_code ec;
      auto address = asio::ip::make_address(url.host, ec);
      if (!ec) {
        to.literal = tcp::endpoint(address, url.portNumber);
        to.isLiteral = true;
        co_return error_code{};
      }
    }
    error_code ec;
    try {
      tcp::resolver resolver(executor);
      std::tie(ec, to.resolved) = co_await resolver.async_resolve(url.host, url.port, tuple);
    } catch (const boost::system::system_error& e) {
      ec = e.code();  // the resolver's thread could not be started
    }
    co_return ec;
  }

  asio::awaitable<error_code> connect(Conn& c, const Target& to) {
    if (to.isLiteral) co_return co_await connectTo(c, to.literal);
    error_code ec = asio::error::host_not_found;
    for (const auto& entry : to.resolved) {
      ec = co_await connectTo(c, entry.endpoint());
      if (!ec || c.timedOut) break;
    }
    co_return ec;
  }

  // With `offerHttp2`, h2 is offered before http/1.1 in ALPN.
  asio::awaitable<error_code> handshake(Conn& c, const wire::Url& url, bool offerHttp2) {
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
    c.arm(c.readDl, settings.readTimeout, Phase::reading);
    c.phase = Phase::reading;
    auto [ec] = co_await c.tls->async_handshake(ssl::stream_base::client, tuple);
    c.phase = Phase::idle;
    co_return ec ? c.mapError(ec, Phase::reading) : ec;
  }

  static bool alpnChoseHttp2(Conn& c) {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(c.tls->native_handle(), &chosen, &length);
    return std::string_view(reinterpret_cast<const char*>(chosen), chosen ? length : 0) == "h2";
  }

  // The protocol a new connection speaks, chosen once, when it is made. HTTP/2, when offered
  // and taken, has no session here: its connection object (Http2Connection) carries many
  // streams at once and is kept by the user, not lent by the pool.
  std::unique_ptr<Session> sessionFor(Conn& c, bool offerHttp2) {
    if (offerHttp2 && (!c.tls || alpnChoseHttp2(c))) return nullptr;
    return makeHttp1Session(settings.tuning, c.counts);
  }

  asio::awaitable<error_code> dial(Conn& c, const wire::Url& url, bool offerHttp2 = false) {
    Target to;
    if (auto ec = co_await resolve(url, to)) co_return ec;
    if (url.tls) {
      c.tls = std::make_unique<TlsStream>(executor, tlsContext());
      c.tls->next_layer().setCounters(settings.counters);
    } else {
      c.plain.emplace(executor);
      c.plain->setCounters(settings.counters);
    }
    if (auto ec = co_await connect(c, to)) co_return c.mapError(ec, Phase::connecting);
    error_code ec;
    c.socket().set_option(tcp::no_delay(true), ec);
    if (url.tls) {
      if (auto failed = co_await handshake(c, url, offerHttp2)) co_return failed;
    }
    c.session = sessionFor(c, offerHttp2);
    co_return error_code{};
  }

  struct Attempt {
    error_code ec;
    bool serverClosedEarly = false;  // closed before any byte of a response
    bool keepAlive = false;
  };

  // The plain socket is used without the counting layer, whose composed operations cost more
  // than the request's own work: its bytes are counted here.
  template <class Stream>
  void count(std::atomic<std::uint64_t> Throughput::*which, std::size_t n) {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      if (settings.counters != nullptr && n > 0)
        (settings.counters->*which).fetch_add(n, std::memory_order_relaxed);
  }

  static bool hasOutput(const Session& s) {
    const auto out = s.output();
    return out[0].size() + out[1].size() > 0;
  }

  // A request that fits the socket's buffer goes out at once. Through the scheduler, the
  // write's completion waited behind other handlers, and the reactor was polled once more per
  // request while it did.
  error_code writeNow(Conn& c) {
    error_code ec;
    const std::size_t n = sendNow(c.fd, c.session->output(), ec);
    c.session->wrote(n);
    count<tcp::socket>(&Throughput::Write, n);
    c.counts.sentAtOnce += !ec && !hasOutput(*c.session) ? 1 : 0;
    return ec;
  }

  template <class Stream>
  asio::awaitable<error_code> writeRest(Conn& c, Stream& stream) {
    c.arm(c.writeDl, settings.writeTimeout, Phase::writing);
    c.phase = Phase::writing;
    auto [ec, n] = co_await asio::async_write(stream, c.session->output(), tuple);
    c.phase = Phase::idle;
    c.session->wrote(n);
    count<Stream>(&Throughput::Write, n);
    co_return ec;
  }

  // Read at once, the answer is not there yet, and Asio's first try at it is a failed system
  // call. With many requests out, it is read after the other ready handlers instead.
  bool waitsTurn(Conn& c) const {
    const Tuning& t = settings.tuning;
    return t.readAfterTurn && sendsInFlight() >= t.busyInFlight && c.turn.wait();
  }

  // The read after the turn: what the socket holds now (nothing yet: no bytes, no error).
  std::pair<error_code, std::size_t> readAfterTurn(Conn& c, asio::mutable_buffer into) {
    error_code ec;
    bool nothingYet = true;
    const std::size_t n = receiveNow(c.fd, into, ec, nothingYet);
    c.turn.found(!nothingYet, settings.tuning.turnBackoff);
    ++(nothingYet ? c.counts.turnReadsMissed : c.counts.turnReadsFound);
    return {ec, n};
  }

  // How the exchange ended, once its reading is over.
  Attempt outcome(const Conn& c, error_code ec, error_code wec, std::size_t received,
                  bool closeRequested) const {
    const bool writeFailed = static_cast<bool>(wec);
    if (ec) {
      if (writeFailed && received == 0) ec = wec;  // no answer: the write's failure stands
      return {.ec = c.mapError(ec, Phase::reading),
              .serverClosedEarly = received == 0 && !c.timedOut && serverClosed(ec)};
    }
    // Bytes past the response were never asked for: the connection is not trusted again.
    // A deadline that fired as the response completed has shut the socket down.
    return {.ec = {},
            .serverClosedEarly = false,
            .keepAlive = c.session->reusable() && !closeRequested && !writeFailed &&
                         c.rbuf.size() == 0 && !c.timedOut};
  }

  // Reads the answer into the session until it is done; `wec` is the request's write failure,
  // `sent` when the request was out (or a moment before).
  template <class Stream>
  asio::awaitable<Attempt> readAnswer(Conn& c, Stream& stream, error_code wec, bool closeRequested,
                                      Clock::time_point sent) {
    c.arm(c.readDl, settings.readTimeout, Phase::reading, sent);
    c.phase = Phase::reading;
    bool afterTurn = false;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (waitsTurn(c)) {
        co_await asio::post(stream.get_executor(), asio::use_awaitable);
        afterTurn = true;
      }
    }
    Session& s = *c.session;
    std::size_t received = 0;
    error_code ec;
    for (;;) {
      if (c.rbuf.size() > 0) {
        const auto data = c.rbuf.data();
        c.rbuf.consume(s.input({static_cast<const char*>(data.data()), data.size()}, ec));
        if (ec || s.done()) break;
      }
      if (hasOutput(s)) {  // the protocol's own answer to what it read goes out first
        ec = co_await writeRest(c, stream);
        c.phase = Phase::reading;
        if (ec) break;
      }
      const Tuning& t = settings.tuning;
      const auto into = c.rbuf.prepare(received == 0 ? t.firstReadChunk : t.readChunk);
      auto [rec, n] = afterTurn ? readAfterTurn(c, into) : std::pair<error_code, std::size_t>{};
      afterTurn = false;
      if (!rec && n == 0) std::tie(rec, n) = co_await stream.async_read_some(into, tuple);
      if (!rec) {
        count<Stream>(&Throughput::Read, n);
        c.rbuf.commit(n);
        received += n;
        continue;
      }
      const bool ended = rec == asio::error::eof || rec == ssl::error::stream_truncated;
      if (!c.timedOut && ended && received > 0)
        s.inputEnded(ec);  // a body that runs until close ends here
      else
        ec = rec;
      break;
    }
    c.phase = Phase::idle;
    co_return outcome(c, ec, wec, received, closeRequested);
  }

  // One exchange on a connection lent to this send alone: the request out, then its answer.
  // `begun` is a time read just before it.
  asio::awaitable<Attempt> exchange(Conn& c, const Outgoing& out, Response& response,
                                    bool closeRequested, Clock::time_point begun) {
    c.timedOut = false;
    c.session->begin(out, response);
    error_code wec;
    if (!c.tls && settings.tuning.sendAtOnce) wec = writeNow(c);
    // Each stream is awaited in a statement of its own: GCC 12 miscompiled `co_return c ?
    // co_await a : co_await b` here (a plain connection read through the TLS stream).
    if (!wec && hasOutput(*c.session)) {
      if (c.tls)
        wec = co_await writeRest(c, *c.tls);
      else
        wec = co_await writeRest(c, c.plain->next_layer());
      begun = Clock::now();  // a write that waited may have taken long
    }
    // A server that stopped reading may have answered first (a 413 to a large upload): the
    // answer waits in the socket and is read like any other.
    if (wec && (c.timedOut || !serverClosed(wec)))
      co_return Attempt{.ec = c.mapError(wec, Phase::writing)};
    if (wec) {
      const auto left = c.session->output();
      c.session->wrote(left[0].size() + left[1].size());  // what would never go out
    }
    if (c.tls) co_return co_await readAnswer(c, *c.tls, wec, closeRequested, begun);
    co_return co_await readAnswer(c, c.plain->next_layer(), wec, closeRequested, begun);
  }

  std::size_t sendsInFlight() const {
    // The two relaxed reads may straddle an end: never below none.
    const std::uint64_t ended = sends.ended.load(std::memory_order_relaxed);
    const std::uint64_t begun = sends.begun.load(std::memory_order_relaxed);
    return begun > ended ? static_cast<std::size_t>(begun - ended) : 0;
  }

  // A new connection of the pool's for HTTP/2; none when the origin speaks only HTTP/1.1.
  std::shared_ptr<Conn> reserve(std::string_view key, bool& http1Only) {
    const auto lock = lockPools();
    Pool& pool = poolLocked(key);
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
    takeCounts(conn);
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
    if (c->session) {  // the server chose HTTP/1.1 in ALPN
      fellBack(std::move(c));
      h2.abandon({}, true);
      co_return error_code{};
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
  asio::awaitable<Http2Result> sendHttp2(UserConnections::Impl& user, const PreparedHead& p,
                                         const Request& request, Response& response);

  // HTTP/2 goes to TLS origins, and to cleartext ones only where h2c was asked for.
  bool takesHttp2(const PreparedHead& p, const Request& request, const UserConnections* user) {
    return request.http2 && user != nullptr && (p.parsed.tls || settings.http2Cleartext) &&
           !speaksOnlyHttp1(p.poolKey);
  }

  // A connection for `key` that the server has not closed while it was idle.
  Acquired acquireLive(std::string_view key, bool preferNew, Clock::time_point now) {
    auto got = acquire(key, preferNew, now);
    while (got.conn && !got.fresh && got.idleFor >= settings.idleCheckAfter &&
           !got.conn->stillOpen()) {
      discard(*got.conn);
      got = acquire(key, true, now);
    }
    return got;
  }

  // Not a coroutine: a send with a prepared head costs no frame of its own here.
  asio::awaitable<error_code> send(const Request& request, Response& response,
                                   UserConnections* user) {
    if (request.prepared) return sendWith(*request.prepared, request, response, user, false);
    return sendTransient(request, response, user);
  }

  // Without a prepared head, one is made for this send alone.
  asio::awaitable<error_code> sendTransient(const Request& request, Response& response,
                                            UserConnections* user) {
    PreparedHead own;
    wire::fillPreparedHead(request, request.url, own);
    co_return co_await sendWith(own, request, response, user, true);
  }

  // A connection of the origin's pool lent to one attempt, with the request's head written in
  // its buffer; on failure the connection goes back (or away, when new) and `got` is empty.
  error_code lendWithHead(const PreparedHead& p, const Request& request, int attempt,
                          bool transient, Clock::time_point now, Acquired& got,
                          std::string_view& head) {
    got = acquireLive(p.poolKey, attempt > 0, now);
    if (!got.conn) return Errc::noFreeConnection;
    Conn& c = *got.conn;
    c.counts.transientHeads += transient && attempt == 0 ? 1 : 0;
    if (auto ec = wire::preparedHeadFor(p, request, c.wbuf, head)) {
      if (got.fresh)
        discard(c);
      else
        release(std::move(got.conn), false);
      got = Acquired{};
      return ec;
    }
    return {};
  }

  asio::awaitable<error_code> sendWith(const PreparedHead& p, const Request& request,
                                       Response& response, UserConnections* user, bool transient) {
    const Counted counted(sends);
    response.reset();
    if (p.urlError) co_return p.urlError;
    if (takesHttp2(p, request, user)) {
      const Http2Result r = co_await sendHttp2(*user->impl_, p, request, response);
      if (!r.fallback) co_return r.ec;
      response.reset();
    }
    // Over HTTP/1.1, on a connection of the origin's pool lent to this send alone.
    error_code last;
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
      // The caller's clock reading serves the first attempt's pool and deadline.
      Clock::time_point now =
          attempt == 0 && request.begun != Clock::time_point{} ? request.begun : Clock::now();
      // A retry goes out on a new connection where the cap allows: the idle ones are likely
      // as dead as the one that failed. So does a request that found an idle one closed.
      Acquired got;
      std::string_view head;
      if (auto ec = lendWithHead(p, request, attempt, transient, now, got, head)) co_return ec;
      Conn& c = *got.conn;
      if (got.fresh) {
        if (auto ec = co_await dial(c, p.parsed)) {
          discard(c);
          co_return ec;  // a failed dial is not tried again
        }
        now = Clock::now();
      }
      const Outgoing out{.prepared = p,
                         .head = head,
                         .body = request.body,
                         .isHead = p.isHead,
                         .keepHeaders = request.keepResponseHeaders,
                         .budget = settings.bodyBudget};
      const Attempt result = co_await exchange(c, out, response, p.closeRequested, now);
      if (!result.ec) {
        // One clock reading for the pool and the caller's end of the send.
        response.ended = Clock::now();
        if (result.keepAlive)
          release(std::move(got.conn), true, response.ended);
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
      if (!p.retriesOnAnyFailure && !result.serverClosedEarly) break;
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

Http2Counts Client::http2Counts() const {
  const Http2Tally& tally = *impl_->http2.tally;
  return {tally.connections.load(std::memory_order_relaxed),
          tally.openStreams.load(std::memory_order_relaxed)};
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
                                                     const PreparedHead& p, const Request& request,
                                                     Response& response) {
  std::string own;
  std::string_view headBytes;
  if (auto ec = wire::preparedHeadFor(p, request, own, headBytes)) co_return Http2Result{.ec = ec};
  Http2Result r;
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    bool dialer = false;
    auto conn = user.connection(p.poolKey, executor, p.parsed.tls, http2, dialer);
    if (dialer) {
      if (auto ec = co_await dialHttp2(*conn, p.poolKey, p.parsed)) {
        user.forget(p.poolKey, conn);
        co_return Http2Result{.ec = ec};
      }
    }
    r = co_await conn->exchange(headBytes, request, response, p.isHead);
    if (!conn->usable()) user.forget(p.poolKey, conn);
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

const Tuning& Client::tuning() const {
  return impl_->settings.tuning;
}

PathCounts Client::pathCounts() const {
  const auto lock = impl_->lockPools();
  return impl_->counts;
}

std::size_t Client::openConnections() const {
  const auto lock = impl_->lockPools();
  std::size_t n = 0;
  for (const auto& [key, pool] : impl_->pools) n += pool->open + pool->http2Open;
  return n;
}

}  // namespace kestrun::net
