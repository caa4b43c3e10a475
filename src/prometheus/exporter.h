// Live metrics to Prometheus by remote write, sent from a thread of their own.
// prometheus is that exporter: the run hands over points every interval and once at the end, and a
// slow or absent receiver never holds up the load. Made by the module kestrun-prometheus.so
// (protobuf and snappy), which the run opens only when -prometheus is given.
// May use: none.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::prometheus {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Point {
  std::string name;  // the metric's name
  Labels labels;     // without __name__, any order
  double value = 0;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Queues one push of `points` at `timestampMs`; never waits on the network. When the queue
  // is full the oldest push is dropped.
  virtual void push(std::vector<Point> points, std::int64_t timestampMs) = 0;
  // Sends what is queued, for at most `patience`, and stops the thread. Returns the pushes
  // that were never delivered (0: all were).
  virtual std::size_t finish(std::chrono::milliseconds patience) = 0;
};

// Checks the URL (http://host[:port]/path) and starts the sending thread; a failure to send
// is reported once on `err`, with its reason. nullptr with `error` set for a URL it refuses.
using MakeExporter = Exporter*(const char* url, std::FILE* err, std::string* error);
inline constexpr const char* moduleFile = "kestrun-prometheus.so";
inline constexpr const char* moduleEntry = "kestrun_prometheus_v1";

// The URL's parts, or an empty host when it is not a plain http URL.
struct Target {
  std::string host, port, path;
};
Target parseTarget(const std::string& url);

}  // namespace kestrun::prometheus
