// The Prometheus exporter's module: remote-write requests encoded, compressed and POSTed.
// They are encoded with protobuf, compressed with snappy and POSTed over plain HTTP/1.1 from a
// thread of its own.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <snappy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "prometheus/exporter.h"
#include "remote_write.pb.h"

namespace kestrun::prometheus {
namespace {

// Pushes held while the receiver cannot be reached: a few minutes of one-second intervals.
constexpr std::size_t queueLimit = 300;
// Limits each single wait on the socket, not a whole post(): the connection to each address, each
// write and each read of the reply may take this long.
constexpr int ioTimeoutMs = 2000;

std::string encode(const std::vector<Point>& points, std::int64_t timestampMs) {
  wire::WriteRequest request;
  for (const Point& p : points) {
    wire::TimeSeries* series = request.add_timeseries();
    Labels labels = p.labels;
    labels.emplace_back("__name__", p.name);
    // Remote write wants a series' labels sorted by name, and Point leaves their order open.
    // __name__ is sorted with the rest, since it is not first in every case: '_' comes before
    // lower-case letters but after upper-case ones.
    std::sort(labels.begin(), labels.end());
    for (const auto& [name, value] : labels) {
      wire::Label* l = series->add_labels();
      l->set_name(name);
      l->set_value(value);
    }
    wire::Sample* s = series->add_samples();
    s->set_value(p.value);
    s->set_timestamp(timestampMs);
  }
  std::string compressed;
  // The temporary string lives until the end of this statement, long enough for Compress to read
  // it.
  snappy::Compress(request.SerializeAsString().data(), request.ByteSizeLong(), &compressed);
  return compressed;
}

// Waits for `events` on `fd` (or an error on it); false on a time-out.
bool await(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ioTimeoutMs) == 1;
}

struct Sent {
  bool delivered = false;
  bool retry = false;  // worth sending again
  std::string reason;
};

// Makes one attempt on a new connection. Each failure before a status line arrives, from name
// lookup to a missing reply, is marked for retry; after that the status decides.
Sent post(const Target& t, const std::string& body) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0)
    return {false, true, gai_strerror(rc)};
  std::string reason = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // The socket does not block, so EINPROGRESS is the normal answer. The connection's outcome is
    // known only once the socket is writable, and SO_ERROR then tells success (0) from a refusal.
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      reason = std::strerror(errno);
    } else if (!await(fd, POLLOUT)) {
      reason = "connect timed out";
    } else {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) break;
      reason = std::strerror(err);
    }
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) return {false, true, reason};
  const std::string head = "POST " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + t.port +
                           "\r\nContent-Encoding: snappy\r\nContent-Type: application/x-protobuf"
                           "\r\nX-Prometheus-Remote-Write-Version: 0.1.0\r\nUser-Agent: kestrun"
                           "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  const std::string out = head + body;
  for (std::size_t at = 0; at < out.size();) {
    if (!await(fd, POLLOUT)) {
      close(fd);
      return {false, true, "write timed out"};
    }
    // MSG_NOSIGNAL turns a connection closed by the receiver into an error here; otherwise SIGPIPE
    // would by default end the whole load run. A send may take only part of the data, so `at`
    // advances by what was accepted.
    const ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) {
      close(fd);
      return {false, true, std::strerror(errno)};
    }
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[1024];
  // Only the status line matters, so reading stops at the first line end and the rest of the reply
  // is ignored.
  while (reply.find("\r\n") == std::string::npos && await(fd, POLLIN)) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // The status code starts at offset 9, after "HTTP/1.1 ", and "HTTP/1.1 204" is 12 bytes, the
  // shortest reply that holds all three digits.
  if (reply.compare(0, 5, "HTTP/") != 0 || reply.size() < 12) return {false, true, "no HTTP reply"};
  const int status = std::atoi(reply.c_str() + 9);
  if (status >= 200 && status < 300) return {true, false, {}};
  // A refused request stays refused (out-of-order samples, a bad label): no retry.
  return {false, status >= 500 || status == 429,
          "status " + std::to_string(status) + " (" + reply.substr(0, reply.find("\r\n")) + ")"};
}

// The caller's thread encodes and queues in push(), and the thread in loop() takes bodies from the
// front and posts them. Both meet at mu_ and cv_, and mu_ is released during network calls so that
// push() does not wait for them. `err` must stay open until that thread has ended.
class RemoteWrite final : public Exporter {
 public:
  RemoteWrite(Target t, std::string url, std::FILE* err)
      : target_(std::move(t)), url_(std::move(url)), err_(err) {
    thread_ = std::thread([this] { loop(); });
  }
  ~RemoteWrite() override { finish(std::chrono::milliseconds(0)); }

  void push(std::vector<Point> points, std::int64_t timestampMs) override {
    // Encoded before the lock is taken, so that the work does not hold up the sending thread.
    std::string body = encode(points, timestampMs);
    std::lock_guard lock(mu_);
    if (queue_.size() >= queueLimit) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(body));
    cv_.notify_all();
  }

  std::size_t finish(std::chrono::milliseconds patience) override {
    std::unique_lock lock(mu_);
    // A second call, such as the destructor's after an explicit finish(), finds the thread joined
    // and just returns the count.
    if (thread_.joinable()) {
      finishing_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, patience, [this] { return queue_.empty() && !sending_; });
      stopped_ = true;
      cv_.notify_all();
      // loop() needs mu_ to see stopped_ and return, so joining with the lock held would deadlock.
      lock.unlock();
      thread_.join();
      lock.lock();
    }
    return queue_.size() + dropped_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    auto backoff = std::chrono::milliseconds(250);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        continue;
      }
      // A copy, because the body must stay queued for a retry, and push() may drop the front while
      // the lock is released.
      const std::string body = queue_.front();
      sending_ = true;
      lock.unlock();
      const Sent sent = post(target_, body);
      lock.lock();
      sending_ = false;
      // At the end a receiver that fails gets no second try: the run must end on time.
      if (sent.delivered || !sent.retry || finishing_) {
        if (!queue_.empty()) queue_.pop_front();
        if (!sent.delivered) ++dropped_;
        // While finishing, one failure gives up the rest of the queue too: with 3 more waiting,
        // dropped_ grows by 4 in all.
        if (!sent.delivered && finishing_) {
          dropped_ += queue_.size();
          queue_.clear();
        }
        backoff = std::chrono::milliseconds(250);
      }
      // Only the first failure is printed; a receiver that stays down would otherwise fill the
      // output.
      if (!sent.delivered && !reported_) {
        reported_ = true;
        std::fprintf(err_, "kestrun: -prometheus %s: %s; %s, the load goes on\n", url_.c_str(),
                     sent.reason.c_str(), sent.retry ? "retrying" : "that push is dropped");
        std::fflush(err_);
      }
      cv_.notify_all();
      if (!sent.delivered && sent.retry) {
        // Waits 250 ms, then 500, 1000, 2000, 4000 and from there 5000. finish() cuts the wait
        // short, so the queue gets its last try without delay.
        cv_.wait_for(lock, backoff, [this] { return stopped_ || finishing_; });
        backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
      }
    }
  }

  Target target_;
  std::string url_;
  std::FILE* err_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_, oldest first: samples go in time order
  std::size_t dropped_ = 0;        // guarded by mu_
  // finishing_ asks loop() to empty the queue without retries, while stopped_ makes it return even
  // with pushes left. Read and written under mu_.
  bool sending_ = false, finishing_ = false, stopped_ = false, reported_ = false;
  std::thread thread_;
};

}  // namespace
}  // namespace kestrun::prometheus

// Declared with the header's function type, so a definition whose parameters differ from
// MakeExporter does not compile. C linkage keeps the symbol's name equal to moduleEntry.
extern "C" kestrun::prometheus::MakeExporter kestrun_prometheus_v1;

extern "C" [[gnu::visibility("default")]] kestrun::prometheus::Exporter* kestrun_prometheus_v1(
    const char* url, std::FILE* err, std::string* error) {
  using namespace kestrun::prometheus;
  Target t = parseTarget(url);
  if (t.host.empty()) {
    *error = "not a plain http URL as http://host:port/api/v1/write";
    return nullptr;
  }
  // Starting the thread can throw, and the exception is turned into `error` here instead of
  // crossing the C interface. On success the caller owns the exporter, whose destructor joins the
  // thread.
  try {
    return new RemoteWrite(std::move(t), url, err);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}
