/*
 * Relays TCP connections to a loopback port and counts the bytes each way. One thread accepts
 * clients, dials the target and starts two pumps per connection, one for each direction. A pump
 * adds to its direction's counter and lowers `pumping_` when it ends, which `waitClosed` watches.
 * Destruction joins the acceptor and then the pumps, so it blocks while a relayed connection is
 * still open.
 */
#include "support/counting_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/loopback_listener.h"

namespace kestrun::testkit {

namespace {
// Owns both descriptors; a copy would close them a second time.
struct Sockets {
  Sockets(int c, int s) : client(c), server(s) {}
  ~Sockets() {
    ::close(client);
    ::close(server);
  }
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  int client, server;
};

// Returns a connected descriptor the caller must close, or -1 with nothing left open.
int dialLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}
}  // namespace

CountingRelay::CountingRelay(std::uint16_t target, std::chrono::milliseconds lateFarewell)
    : target_(target), lateFarewell_(lateFarewell) {
  // A whole load's users dial at once: a backlog to take them all.
  listener_ = listenOnLoopback(port_, 1024);
  if (listener_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

CountingRelay::~CountingRelay() {
  stopping_ = true;
  // The acceptor adds to `pumps_`, so it must have ended before the pumps are joined. Pumps do not
  // take `mu_`, so joining them under the lock cannot deadlock.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  std::lock_guard lock(mu_);
  for (auto& t : pumps_) t.join();
}

void CountingRelay::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice `stopping_` when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = dialLoopback(target_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    ++accepted_;
    // Raised before the threads start, so a pump that ends at once cannot bring the count below
    // zero.
    pumping_ += 2;
    // The two pumps share the sockets: closed when the second has ended.
    auto pair = std::make_shared<Sockets>(client, server);
    std::lock_guard lock(mu_);
    pumps_.emplace_back([this, pair] { pump(pair->client, pair->server, up_); });
    pumps_.emplace_back([this, pair] { pump(pair->server, pair->client, down_); });
  }
}

// Copies `from` to `to` until `from` ends, then passes the end on.
void CountingRelay::pump(int from, int to, std::atomic<std::uint64_t>& count) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    // The counter's address tells the direction: the pump that counts in `up_` reads from the
    // client.
    if (n < 0 && errno == ECONNRESET && &count == &up_) ++resets_;
    if (n <= 0) break;
    if (lateFarewell_.count() > 0 && &count == &down_) {
      // Whether the server closes right after these bytes.
      pollfd p{from, POLLIN, 0};
      char peek;
      // A peek that returns 0 means the stream has ended; waiting data would stay for the next
      // read.
      if (::poll(&p, 1, 10) == 1 && ::recv(from, &peek, 1, MSG_PEEK) == 0)
        std::this_thread::sleep_for(lateFarewell_);
    }
    ssize_t off = 0;
    while (off < n) {
      const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
    // Counts what was written, including part of a buffer when a write fails.
    count += static_cast<std::uint64_t>(off);
    if (off < n) break;
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
  // Comes last, so a zero in `waitClosed` means the counts are final.
  --pumping_;
}

bool CountingRelay::waitClosed(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (pumping_ > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestrun::testkit
