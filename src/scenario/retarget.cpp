// The retargeting made from `ex` and the options, each entry's fate, and the think times.
#include "scenario/retarget.h"

#include <cstdio>
#include <variant>

#include "scenario/entry_choice.h"
#include "scenario/host_map.h"
#include "scenario/think_time.h"
#include "text/ascii.h"
#include "text/quote.h"

namespace kestrun::scenario {

// Kept out of the header so that its users need not include the host map and entry choice. It is
// filled once by make() and only read afterwards.
struct Retarget::Impl {
  HostMap hosts;
  EntryChoice choice;
  bool recorded = false;
  double capSeconds = 30;
};

Retarget::Retarget(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from object holds a null impl_, so its other methods must not be called until it is
// assigned again.
Retarget::Retarget(Retarget&&) noexcept = default;
Retarget& Retarget::operator=(Retarget&&) noexcept = default;
// Defaulted here rather than in the header, because unique_ptr can delete Impl only where the type
// is complete.
Retarget::~Retarget() = default;

namespace {

// "recorded" or "sleep" (any case); empty leaves `recorded` as it is.
bool readThinkMode(const std::string& mode, bool& recorded) {
  if (mode.empty()) return true;
  if (text::iequals(mode, "recorded")) {
    recorded = true;
  } else if (text::iequals(mode, "sleep")) {
    recorded = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Checks run in a fixed order and the first failure is returned, so only one problem is reported
// at a time. Nothing is built until all have passed.
Result<Retarget> Retarget::make(const EX& ex, const RetargetOptions& options) {
  auto hosts = HostMap::make(ex.Hosts, options.hosts);
  if (auto* e = std::get_if<std::string>(&hosts)) return Failure::fatal(*e);
  // Without a map the switch would drop every entry: surely not what was meant.
  if (options.onlyMapped && std::get<HostMap>(hosts).empty())
    return Failure::fatal("-only-mapped: no host map (give -host or the ex member \"hosts\")");
  auto choice = EntryChoice::make(ex.Include, ex.Exclude, options.onlyMapped);
  if (auto* e = std::get_if<std::string>(&choice)) return Failure::fatal(*e);
  bool recorded = false;
  if (!readThinkMode(ex.Thinktime, recorded))
    return Failure::fatal("ex.thinktime: " + text::quoteText(ex.Thinktime) +
                          " is neither \"recorded\" nor \"sleep\"");
  // Read after the scenario's mode into the same flag, so "sleep" on the command line turns off a
  // scenario's "recorded".
  if (!readThinkMode(options.thinkTime, recorded))
    return Failure::fatal("-thinktime: " + text::quoteText(options.thinkTime) +
                          " is neither \"recorded\" nor \"sleep\"");
  // Written as a negation so that NaN is refused too, which a plain "< 0" would let through. A cap
  // of 0 is allowed and makes every recorded wait 0.
  if (!(ex.Thinktimecap >= 0)) return Failure::fatal("ex.thinktimecap: below 0 seconds");
  auto impl = std::make_unique<Impl>(Impl{std::move(std::get<HostMap>(hosts)),
                                          std::move(std::get<EntryChoice>(choice)), recorded,
                                          static_cast<double>(ex.Thinktimecap)});
  return Retarget(std::move(impl));
}

bool Retarget::recordedThinkTimes() const {
  return impl_->recorded;
}

std::vector<EntryFate> Retarget::survey(const HAR& log) const {
  std::vector<EntryFate> fates;
  fates.reserve(log.Entries.size());
  std::vector<const Entry*> running;
  for (const Entry& e : log.Entries) {
    EntryFate f;
    auto mapped = impl_->hosts.mapUrl(e.Request.Url);
    f.mapped = mapped.has_value();
    f.url = mapped ? std::move(*mapped) : e.Request.Url;
    // Needs f.mapped, so the mapping has to come first.
    f.skippedBy = impl_->choice.skipReason(e, f.mapped);
    if (f.runs()) running.push_back(&e);
    fates.push_back(std::move(f));
  }
  // Waits are worked out over the running entries alone, so a gap spans whatever was skipped: if A
  // ends at 1 s, B is skipped and C starts at 4 s, C waits 3 s under a cap of 30. There is one
  // wait per running entry, and `next` advances only on those to stay in step.
  if (impl_->recorded) {
    auto waits = recordedWaits(running, secondsToWait(impl_->capSeconds));
    std::size_t next = 0;
    for (auto& f : fates)
      if (f.runs()) f.wait = waits[next++];
  }
  return fates;
}

// Compacts the log in place. For run, skip, run, entry 2 moves into slot 1 and the log shrinks to
// two entries, with waits[k] belonging to the new entry k. URLs are appended to `recordedUrls`
// without clearing it, so it must come in empty for its indexes to match.
std::vector<std::chrono::nanoseconds> Retarget::apply(
    HAR& log, std::vector<std::string>* recordedUrls) const {
  // All fates are settled before the loop, since rewriting and moving entries would disturb the
  // mapping and the gaps.
  const std::vector<EntryFate> fates = survey(log);
  std::vector<std::chrono::nanoseconds> waits;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < log.Entries.size(); ++i) {
    if (!fates[i].runs()) continue;
    // Copied before rewrite() can replace the URL.
    if (recordedUrls != nullptr) recordedUrls->push_back(log.Entries[i].Request.Url);
    impl_->hosts.rewrite(log.Entries[i]);
    // `kept` never passes i, so the move overwrites only entries already handled; the test avoids
    // moving an entry onto itself.
    if (kept != i) log.Entries[kept] = std::move(log.Entries[i]);
    waits.push_back(fates[i].wait);
    ++kept;
  }
  log.Entries.resize(kept);
  return waits;
}

}  // namespace kestrun::scenario
