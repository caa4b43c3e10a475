// A recording pointed at another environment: host map, entry choice, recorded think times.
// All three come from the scenario's `ex` members and the command line. Without any of them every
// entry runs as recorded.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "scenario/model.h"
#include "scenario/replay.h"
#include "text/origin.h"

namespace kestrun::scenario {

// What the command line adds.
struct RetargetOptions {
  std::vector<text::OriginPair> hosts{};  // added to the scenario's map, overriding it
  bool onlyMapped = false;                // only the entries whose origin the map covers run
  std::string thinkTime{};  // "recorded" or "sleep" over the scenario's choice; empty: its own
};

// What becomes of one entry.
struct EntryFate {
  std::string skippedBy;             // the rule that drops the entry; empty when it runs
  std::string url;                   // the URL it is (or would be) sent to
  bool mapped = false;               // the host map covers its origin
  std::chrono::nanoseconds wait{0};  // recorded think time before it (runs only)
  bool runs() const { return skippedBy.empty(); }
};

class Retarget {
 public:
  // Fails (fatal) with a line naming the member or option and what is wrong with it: a map
  // side that is not an origin, a FROM given twice, a pattern that does not compile, an
  // unknown think-time mode or a negative cap.
  static Result<Retarget> make(const EX& ex, const RetargetOptions& options);
  Retarget(Retarget&&) noexcept;
  Retarget& operator=(Retarget&&) noexcept;
  ~Retarget();

  // Each entry's fate, in the log's order.
  std::vector<EntryFate> survey(const HAR& log) const;
  // Rewrites the entries that run as mapped and drops the others. Returns the recorded
  // think time of each entry left (all zero unless think times are recorded); with
  // `recordedUrls`, also each entry's URL as recorded.
  std::vector<std::chrono::nanoseconds> apply(
      HAR& log, std::vector<std::string>* recordedUrls = nullptr) const;
  bool recordedThinkTimes() const;

  // The plan: one line per entry (index, runs or the rule that skips it, method, URL after
  // mapping, think time, marker, XPath probe), then totals per origin.
  // With a protocol or concurrency of its own, each entry says how it goes out.
  std::string listing(const HARex& cfg, const ReplayMode& replay = {}) const;

 private:
  struct Impl;
  explicit Retarget(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrun::scenario
