// The per-step table of the summary (times, counts and causes) as text.
#include "report/detail.h"

#include <cstdio>

#include "text/quote.h"

namespace kestrun::report {

namespace {

// Turns a run's Summary into the per-step table, the causes of failures and closing notes.
// detailText goes over the steps once for the table and again for the causes, held in a separate
// string so that their heading appears only if there are any; two flags gathered on that second
// pass decide which advice is added at the end. Methods, URLs and origins pass through
// escapeControls before they are laid out, and printDetail writes the result in one piece.
constexpr std::size_t pathWidth = 32;  // the rows then fill 100 columns

// Microseconds to milliseconds with one decimal: 1234 gives 1.2.
std::string ms(std::int64_t micros) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(micros) / 1000.0);
  return buf;
}

// The columns take 4, 7, 32, 9 and five times 8, with 8 spaces between them: 100 in all. Each text
// goes with its length, since a string_view need not end in a null byte. Widths are minimums, so
// callers shorten method and path first; snprintf cuts a row at 255 bytes.
std::string row(std::string_view step, std::string_view method, std::string_view path,
                std::string_view count, std::string_view failed, std::string_view p50,
                std::string_view p95, std::string_view p99, std::string_view max) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%4.*s %-7.*s %-*.*s %9.*s %8.*s %8.*s %8.*s %8.*s %8.*s\n",
                static_cast<int>(step.size()), step.data(), static_cast<int>(method.size()),
                method.data(), static_cast<int>(pathWidth), static_cast<int>(path.size()),
                path.data(), static_cast<int>(count.size()), count.data(),
                static_cast<int>(failed.size()), failed.data(), static_cast<int>(p50.size()),
                p50.data(), static_cast<int>(p95.size()), p95.data(), static_cast<int>(p99.size()),
                p99.data(), static_cast<int>(max.size()), max.data());
  return buf;
}

}  // namespace

// A URL without "://" is kept from its start; one with a host but no slash becomes "/". width must
// be at least 3, the room for the dots, as the subtraction below is unsigned.
std::string shortPath(std::string_view url, std::size_t width) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string path = text::escapeControls(rest);
  if (path.size() <= width) return path;
  // A width of 32 keeps 29 bytes: 15 from the front and 14 from the end, the odd one going to the
  // front.
  const std::size_t keep = width - 3;
  return path.substr(0, keep - keep / 2) + "..." + path.substr(path.size() - keep / 2);
}

std::string detailText(const results::Summary& s) {
  std::string out = "\nSteps:\n";
  out += row("#", "method", "path", "count", "failed", "p50 ms", "p95 ms", "p99 ms", "max ms");
  auto line = [&](std::string_view step, std::string_view method, std::string_view path,
                  std::uint64_t count, std::uint64_t failed, const results::Histogram& h) {
    // An empty histogram has no times to show, so the row gets dashes rather than zeros.
    const bool timed = h.count() > 0;
    out += row(step, method, path, std::to_string(count), std::to_string(failed),
               timed ? ms(h.percentile(50)) : "-", timed ? ms(h.percentile(95)) : "-",
               timed ? ms(h.percentile(99)) : "-", timed ? ms(h.max()) : "-");
  };
  for (const results::StepRow& r : s.steps)
    line(std::to_string(r.index + 1), text::escapeControls(r.method).substr(0, 7),
         shortPath(r.url, pathWidth), r.requests(), r.failed(), r.latency);
  line("", "", "all steps", s.totals.requests, s.totals.stepBad, s.whole);
  if (s.open) {
    // Open workload: times from when each step was due, and the passes that never started.
    line("", "", "all steps, from when due", s.open->corrected.count(), s.totals.stepBad,
         s.open->corrected);
    out += "\nPasses dropped (due while -maxvu ran): " + std::to_string(s.open->dropped) + "\n";
  }

  std::string causes;
  bool portsExhausted = false, notLocal = false;
  for (const results::StepRow& r : s.steps) {
    portsExhausted = portsExhausted || r.causes.of(results::Cause::localPortsExhausted) != 0;
    notLocal = notLocal || r.causes.of(results::Cause::sourceAddressNotLocal) != 0;
    auto add = [&](const std::string& what, std::uint64_t n) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%4lld %-40s %12llu\n", static_cast<long long>(r.index + 1),
                    what.c_str(), static_cast<unsigned long long>(n));
      causes += buf;
    };
    for (const auto& [code, n] : r.causes.byStatus) {
      // 200 is the plain success and needs no line. Any other status is listed, even the recorded
      // one: a step recorded with 404 and answered 404 prints as "status 404 (as recorded)".
      if (code == 200) continue;
      const bool recorded = code == r.recordedStatus;
      add("status " + std::to_string(code) + (recorded ? " (as recorded)" : " (not recorded)"), n);
    }
    for (std::size_t i = 0; i < results::causeCount; ++i)
      if (r.causes.byCause[i] != 0) add(std::string(results::causeNames[i]), r.causes.byCause[i]);
    for (const std::string& rule : r.rules) causes += "       set by " + rule + "\n";
  }
  if (!causes.empty()) {
    out += "\nFailure causes and other statuses:\n";
    char head[160];
    std::snprintf(head, sizeof head, "%4s %-40s %12s\n", "#", "cause", "steps");
    out += head + causes;
  }
  std::uint64_t http2 = 0;
  for (const results::StepRow& r : s.steps) http2 += r.http2;
  // A count of 0 is still printed when some origin is listed, to go with the lines that follow.
  if (http2 > 0 || !s.http1Origins.empty())
    out += "\nResponses over HTTP/2: " + std::to_string(http2) + " of " +
           std::to_string(s.totals.requests) + " requests\n";
  for (const std::string& origin : s.http1Origins)
    out += "HTTP/2 not offered by " + text::escapeControls(origin) + ": sent HTTP/1.1\n";
  if (portsExhausted)
    out +=
        "\nLocal ports exhausted: this machine ran out of ports toward one address (about 28,000\n"
        "per source address). Connect from several local addresses with -source-addr, or send\n"
        "to several addresses of the target.\n";
  if (notLocal)
    out +=
        "\nSource address not local: an address given to -source-addr is not one of this\n"
        "machine's. Give addresses it has (ip -brief address lists them).\n";
  return out;
}

void printDetail(std::FILE* out, const results::Summary& s) {
  const std::string text = detailText(s);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace kestrun::report
