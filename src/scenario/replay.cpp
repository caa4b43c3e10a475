// The replay mode read from `ex` and the options, and the recorded protocol and groups.
#include "scenario/replay.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "scenario/json_text.h"
#include "text/ascii.h"
#include "text/quote.h"

namespace kestrun::scenario {

namespace {

// Empty text succeeds and leaves `mode` alone, which is what lets a later source override an
// earlier one. Unknown text returns false, also without touching `mode`.
bool readHttp(const std::string& text, HttpMode& mode) {
  if (text.empty()) return true;
  if (text == "1.1")
    mode = HttpMode::http1;
  else if (text == "2")
    mode = HttpMode::http2;
  else if (text::iequals(text, "recorded"))
    mode = HttpMode::recorded;
  else if (text::iequals(text, "2c"))
    mode = HttpMode::cleartext;
  else
    return false;
  return true;
}

bool readConcurrency(const std::string& text, bool& recorded) {
  if (text.empty()) return true;
  if (text::iequals(text, "recorded"))
    recorded = true;
  else if (text::iequals(text, "none"))
    recorded = false;
  else
    return false;
  return true;
}

}  // namespace

// The scenario is read first and the option second into the same field, so a non-empty option
// wins: ex.http "2" with -http "1.1" ends as http1. A bad scenario value fails even when the
// option would have replaced it.
Result<ReplayMode> readReplayMode(const EX& ex, const ReplayOptions& options) {
  ReplayMode mode;
  const std::string httpChoices = " is none of \"1.1\", \"2\", \"recorded\" and \"2c\"";
  if (!readHttp(ex.Http, mode.http))
    return Failure::fatal("ex.http: " + text::quoteText(ex.Http) + httpChoices);
  if (!readHttp(options.http, mode.http))
    return Failure::fatal("-http: " + text::quoteText(options.http) + httpChoices);
  const std::string concurrencyChoices = " is neither \"recorded\" nor \"none\"";
  if (!readConcurrency(ex.Concurrency, mode.recordedConcurrency))
    return Failure::fatal("ex.concurrency: " + text::quoteText(ex.Concurrency) +
                          concurrencyChoices);
  if (!readConcurrency(options.concurrency, mode.recordedConcurrency))
    return Failure::fatal("-concurrency: " + text::quoteText(options.concurrency) +
                          concurrencyChoices);
  return mode;
}

// Blanks and case are ignored, so " HTTP/2.0" counts as http2. An empty or unknown spelling ends
// as http1.
RecordedHttp recordedHttp(const Entry& e) {
  const std::string& v =
      e.Request.HttpVersion.empty() ? e.Response.HttpVersion : e.Request.HttpVersion;
  const std::string lower = text::lowerCase(text::trimBlanks(v));
  if (lower == "h2" || lower == "http/2" || lower == "http/2.0" || lower == "h2c")
    return RecordedHttp::http2;
  // The prefix test also takes draft names such as "h3-29".
  if (lower.starts_with("spdy") || lower == "h3" || lower.starts_with("h3-") || lower == "http/3" ||
      lower == "http/3.0")
    return RecordedHttp::later;
  return RecordedHttp::http1;
}

bool wantsHttp2(HttpMode mode, const Entry& e) {
  switch (mode) {
    case HttpMode::http1:
      return false;
    case HttpMode::http2:
    case HttpMode::cleartext:
      return true;
    case HttpMode::recorded:
      // Entries recorded over a later protocol count as HTTP/2 here. The URL's scheme is not
      // looked at; callers must check it themselves.
      return recordedHttp(e) != RecordedHttp::http1;
  }
  return false;
}

// With one page and starts at 0, 50, 120 and 260 ms taking 100, 200, 10 and 5 ms, the second entry
// moves the group's end to 250, the third joins at 120, and the fourth begins a new group: the
// result is {0, 3}.
std::vector<std::size_t> recordedGroups(const std::vector<const Entry*>& steps) {
  std::vector<std::size_t> starts;
  std::optional<std::int64_t> inFlightUntil;  // the latest end among the group's members
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Entry& e = *steps[i];
    const auto start = json::parseDateTime(e.StartedDateTime);
    const bool samePage = i == 0 || steps[i - 1]->Pageref == e.Pageref;
    // A start exactly at the group's end no longer overlaps. An unreadable start leaves the end
    // unset, so the entry after it begins a new group as well.
    if (!start || !inFlightUntil || !samePage || start->unixNanos >= *inFlightUntil) {
      starts.push_back(i);
      inFlightUntil.reset();
    }
    if (start) {
      // Time is in milliseconds; NaN, infinite and negative values count as 0. The bound of 1e12
      // ms becomes 1e18 ns, which keeps llround within 64 bits.
      const double tookMs = std::isfinite(e.Time) && e.Time > 0 ? e.Time : 0.0;
      const std::int64_t end = start->unixNanos + std::llround(std::min(tookMs, 1e12) * 1e6);
      // The maximum matters because a short later member may end before a longer earlier one.
      inFlightUntil = std::max(inFlightUntil.value_or(end), end);
    }
  }
  return starts;
}

}  // namespace kestrun::scenario
