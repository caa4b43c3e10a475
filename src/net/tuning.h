// The request path's knobs in one place, and the counts of what its fast paths did.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestrun::net {

// Each fast path has a switch here and its general code beside it; turning a switch off
// sends every request the general way, which is how a misread is bisected.
struct Tuning {
  // Fast paths.
  bool preparedHeads = true;  // a step's head made once, not per send
  bool onePassHead = true;    // the usual response head read without the general parser
  bool sendAtOnce = true;     // a request written by send(2) before the reactor is asked
  bool readAfterTurn = true;  // with many out, a response read after the ready handlers
  bool naps = true;           // a busy load thread naps between polls

  // Requests out at once from which naps and reads after a turn may engage. With fewer, a
  // nap delays more responses than it saves wake-ups, and a request takes too little time
  // for its answer to come while the other handlers run.
  std::size_t busyInFlight = 8;
  // A busy load thread's nap; it naps while at least one response ends per two naps over
  // `paceWindow`.
  std::chrono::microseconds nap{20};
  std::chrono::microseconds paceWindow{1000};
  // After a read after a turn that found nothing, a connection reads at once for its next 1,
  // 2, 4... reads, up to `turnBackoff`.
  std::uint32_t turnBackoff = 64;
  // A response's first read takes what most responses fit in; one that needs more reads in
  // larger pieces, and its connection keeps the larger buffer. Idle connections thus hold
  // 4 KB each, not 16.
  std::size_t firstReadChunk = 4096;
  std::size_t readChunk = 16384;
  // Generous for real servers, yet an endless header ends in an error rather than in memory.
  std::uint32_t headerLimit = 1 << 20;
  // The largest head the one-pass reader takes; a larger one goes to the general parser.
  // Its masks live on the stack, so the size is fixed.
  static constexpr std::size_t onePassHeadLimit = 4096;

  // The same knobs with every fast path off.
  static Tuning general();
};

// The default tuning, or Tuning::general() when the environment sets KESTRUN_FAST_PATHS to
// "off". Read when the run's settings are made.
inline constexpr const char* fastPathsVariable = "KESTRUN_FAST_PATHS";
Tuning tuningFromEnvironment();

// What the fast paths did over a run, for its diagnostics: tests read them to tell that a
// path engaged.
struct PathCounts {
  std::uint64_t naps = 0;             // naps taken by busy load threads
  std::uint64_t turnReadsFound = 0;   // reads after a turn that found their answer
  std::uint64_t turnReadsMissed = 0;  // ... that found nothing yet
  std::uint64_t sentAtOnce = 0;       // requests written whole by send(2)
  std::uint64_t transientHeads = 0;   // sends whose head was made for them alone
  std::uint64_t generalParser = 0;    // responses read by the general parser
  bool operator==(const PathCounts&) const = default;
  PathCounts& operator+=(const PathCounts& o);
};

// Each count with its name in the run's diagnostics. `f(name, pointer to member)`.
template <class F>
constexpr void forEachPathCount(F&& f) {
  f("naps", &PathCounts::naps);
  f("turn_reads_found", &PathCounts::turnReadsFound);
  f("turn_reads_missed", &PathCounts::turnReadsMissed);
  f("sent_at_once", &PathCounts::sentAtOnce);
  f("transient_heads", &PathCounts::transientHeads);
  f("general_parser", &PathCounts::generalParser);
}

inline PathCounts& PathCounts::operator+=(const PathCounts& o) {
  forEachPathCount([&](const char*, auto member) { this->*member += o.*member; });
  return *this;
}

}  // namespace kestrun::net
