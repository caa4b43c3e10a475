// The plan that -plan prints: what a run would send, entry by entry, without sending it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "scenario/retarget.h"
#include "scenario/scenario.h"
#include "text/ascii.h"
#include "text/origin.h"
#include "text/quote.h"

namespace kestrun::scenario {
namespace {

std::string seconds(std::chrono::nanoseconds wait) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(wait.count()) / 1e9);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + " s";
}

// A step's think time as the step executor will wait it.
std::string thinkText(const Entry& e, const EntryFate& f, bool recorded) {
  // An entry's own sleep wins over the recorded gap, even when think times are recorded.
  if (e.Sleep > 0) {
    const SleepRange r = sleepRange(e.Sleep);
    // The range is half open, so the last second it can give is high - 1. Sleep 3 gives low 2 and
    // high 5, printed "2-4"; sleep 1 gives low 0 and high 1, printed as the single value "0".
    const std::string range = r.high - r.low == 1
                                  ? std::to_string(r.low)
                                  : std::to_string(r.low) + "-" + std::to_string(r.high - 1);
    return "think " + range + " s (sleep " + std::to_string(e.Sleep) + ")";
  }
  if (recorded) return "think " + seconds(f.wait) + " (recorded)";
  return "think 0 s";
}

// The protocol an entry goes out over, as the client will choose it.
std::string protocolText(const Entry& e, const EntryFate& f, HttpMode mode) {
  // The scheme comes from the URL after mapping, so an https recording pointed at an http target
  // is judged as http.
  const bool tls = text::istartsWith(f.url, "https:");
  // Without TLS, HTTP/2 is shown only in cleartext mode; an http entry under "2" or "recorded"
  // falls back to HTTP/1.1.
  if (!wantsHttp2(mode, e) || (!tls && mode != HttpMode::cleartext)) return "HTTP/1.1";
  std::string out = tls ? "HTTP/2" : "HTTP/2 (h2c)";
  // Tells the reader that the protocol differs from the recorded one: an entry recorded as h3
  // prints "HTTP/2 (recorded as h3)".
  if (mode == HttpMode::recorded && recordedHttp(e) == RecordedHttp::later) {
    const std::string& v =
        e.Request.HttpVersion.empty() ? e.Response.HttpVersion : e.Request.HttpVersion;
    out += " (recorded as " + text::escapeControls(v) + ")";
  }
  return out;
}

// Counts for one recorded origin. The target is taken from the first entry met with that origin
// and is not updated by later ones.
struct OriginTotals {
  std::string recorded;
  std::string target;  // empty when not mapped
  std::size_t run = 0;
  std::size_t skipped = 0;
};

// Appends nothing for a script that is not set to run, which lets the caller drop the whole
// "Scripts:" heading when both are off. The file is only probed, never executed, and a relative
// path is resolved against the current working directory.
void scriptLine(std::string& out, const char* which, const LuaInfo& info, const char* when) {
  if (!info.Run) return;
  out += "  ";
  out += which;
  out += " " + text::escapeControls(info.File) + " runs " + when;
  if (::access(info.File.c_str(), R_OK) != 0)
    out += ": no such file, so a run ends there with [No Lua file found: " +
           text::escapeControls(info.File) + "]";
  out += "\n";
}

}  // namespace

// Builds the whole text from survey(), which leaves the log unchanged and returns one fate per
// entry, so fates[i] and Entries[i] always belong together below.
std::string Retarget::listing(const HARex& cfg, const ReplayMode& replay) const {
  const std::vector<EntryFate> fates = survey(cfg.Log);
  std::size_t runs = 0;
  for (const auto& f : fates) runs += f.runs() ? 1 : 0;
  // Each running entry's group, counted from 1, when a page's requests go out together.
  std::vector<std::size_t> groupOf(fates.size(), 0);
  std::size_t groups = 0, largest = 0;
  // Grouping sees only the entries that run, so positions in `running` differ from log indexes and
  // `at` leads back. With entry 1 of 0, 1, 2 skipped, `at` is {0, 2}; a single group starting at 0
  // then marks groupOf[0] and groupOf[2] with 1, and groupOf[1] stays 0, meaning no group.
  if (replay.recordedConcurrency) {
    std::vector<const Entry*> running;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < fates.size(); ++i)
      if (fates[i].runs()) {
        running.push_back(&cfg.Log.Entries[i]);
        at.push_back(i);
      }
    const auto starts = recordedGroups(running);
    groups = starts.size();
    for (std::size_t g = 0; g < starts.size(); ++g) {
      // A group ends where the next one starts; the last has no successor and ends with the list.
      const std::size_t end = g + 1 < starts.size() ? starts[g + 1] : running.size();
      largest = std::max(largest, end - starts[g]);
      for (std::size_t k = starts[g]; k < end; ++k) groupOf[at[k]] = g + 1;
    }
  }
  std::string out = "Plan: " + std::to_string(fates.size()) + " entries, " + std::to_string(runs) +
                    " run, " + std::to_string(fates.size() - runs) + " skipped; think times " +
                    (recordedThinkTimes() ? "as recorded" : "from the entries' sleep") + "\n";
  std::vector<OriginTotals> origins;
  for (std::size_t i = 0; i < fates.size(); ++i) {
    const Entry& e = cfg.Log.Entries[i];
    const EntryFate& f = fates[i];
    char index[24];
    std::snprintf(index, sizeof index, "%4zu  ", i + 1);
    out += index;
    out += f.runs() ? "run" : "skipped (" + f.skippedBy + ")";
    out += "  " + text::escapeControls(e.Request.Method.empty() ? "GET" : e.Request.Method);
    out += "  " + text::escapeControls(f.url);
    if (f.runs()) {
      out += "  " + thinkText(e, f, recordedThinkTimes());
      if (!e.Marker.empty()) out += "  marker " + text::escapeControls(e.Marker);
      if (!e.Xpath.empty()) out += "  xpath " + text::escapeControls(e.Xpath);
      if (replay.http != HttpMode::http1) out += "  " + protocolText(e, f, replay.http);
      if (groupOf[i] != 0) out += "  group " + std::to_string(groupOf[i]);
    }
    out += "\n";

    // Totals are kept by the origin as recorded, not the mapped one, and skipped entries count
    // too. URLs without an http or https origin share one row.
    auto o = text::urlOrigin(e.Request.Url);
    std::string recorded = o ? o->origin.text() : "(no http or https origin)";
    OriginTotals* t = nullptr;
    // A linear search over a vector keeps the origins in the order they first appear in the log.
    for (auto& candidate : origins)
      if (candidate.recorded == recorded) t = &candidate;
    if (t == nullptr) {
      origins.push_back({recorded, {}, 0, 0});
      // Taken again after push_back, which may have moved the elements; the pointer is not kept
      // beyond this entry.
      t = &origins.back();
      if (f.mapped) {
        auto to = text::urlOrigin(f.url);
        t->target = to ? to->origin.text() : f.url;
      }
    }
    (f.runs() ? t->run : t->skipped)++;
  }
  if (replay.recordedConcurrency)
    out += "Groups: " + std::to_string(groups) + " sent one after another, the largest of " +
           std::to_string(largest) + " requests sent together\n";
  out += "Origins:\n";
  for (const auto& t : origins) {
    out += "  " + text::escapeControls(t.recorded);
    out += t.target.empty() ? " (as recorded)" : " -> " + text::escapeControls(t.target);
    out += ": " + std::to_string(t.run) + " run, " + std::to_string(t.skipped) + " skipped\n";
  }
  std::string scripts;
  scriptLine(scripts, "intro", cfg.Ex.Intro, "before the load");
  scriptLine(scripts, "outro", cfg.Ex.Outro, "after the load");
  if (!scripts.empty()) out += "Scripts:\n" + scripts;
  return out;
}

}  // namespace kestrun::scenario
