// A TCP relay on a loopback port that counts the bytes it carries each way: put between a
// client and a server, it sees exactly what crossed their sockets, TLS records and
// handshakes included, without reading any of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrun::testkit {

class CountingRelay {
 public:
  // Relays connections made to port() to 127.0.0.1:`target`. With `lateFarewell`, what the
  // server sends just before it closes reaches the client that much later, as over a slow
  // network (a close_notify after the last answer).
  explicit CountingRelay(std::uint16_t target,
                         std::chrono::milliseconds lateFarewell = std::chrono::milliseconds(0));
  ~CountingRelay();
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }

  // Waits until every connection relayed so far has closed on both sides (or `seconds`
  // passed); then the counts are final.
  bool waitClosed(int seconds);
  std::uint64_t fromClients() const { return up_.load(); }
  std::uint64_t toClients() const { return down_.load(); }
  std::uint64_t connections() const { return accepted_.load(); }
  // Connections a client reset: it closed with bytes unread.
  std::uint64_t resetsByClients() const { return resets_.load(); }

 private:
  void acceptLoop();
  void pump(int from, int to, std::atomic<std::uint64_t>& count);

  std::uint16_t target_;
  std::chrono::milliseconds lateFarewell_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> up_{0}, down_{0}, accepted_{0}, resets_{0};
  std::atomic<int> pumping_{0};
  std::mutex mu_;
  std::vector<std::thread> pumps_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace kestrun::testkit
