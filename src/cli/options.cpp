// The option table, the checks of their values, the parser and the usage listing.
#include "cli/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <variant>

#include "results/thresholds.h"
#include "text/ascii.h"
#include "text/origin.h"
#include "text/quote.h"

namespace kestrun::cli {
namespace {

// Reads an option's value into the settings; returns the reason on failure.
using Parser = std::optional<std::string> (*)(std::string_view, Settings&);

using Field = std::variant<std::int64_t Settings::*, std::chrono::seconds Settings::*,
                           std::chrono::milliseconds Settings::*, std::string Settings::*,
                           bool Settings::*, double Settings::*, Parser>;

// `name` has no dashes. The alternative held by `field` decides how parseArgs reads the value: a
// bool may stand alone, the others need a value, and a Parser stores the result itself.
struct Option {
  const char* name;
  Field field;
  const char* usage;
};

// A whole-number field's value as the command line writes it (a duration in its unit); none
// for a field of another kind.
std::optional<std::int64_t> wholeNumber(const Field& field, const Settings& s) {
  if (auto p = std::get_if<std::int64_t Settings::*>(&field)) return s.**p;
  if (auto p = std::get_if<std::chrono::seconds Settings::*>(&field)) return (s.**p).count();
  if (auto p = std::get_if<std::chrono::milliseconds Settings::*>(&field)) return (s.**p).count();
  return std::nullopt;
}

void setWholeNumber(const Field& field, Settings& s, std::int64_t n) {
  if (auto p = std::get_if<std::int64_t Settings::*>(&field)) s.** p = n;
  if (auto p = std::get_if<std::chrono::seconds Settings::*>(&field))
    s.** p = std::chrono::seconds(n);
  if (auto p = std::get_if<std::chrono::milliseconds Settings::*>(&field))
    s.** p = std::chrono::milliseconds(n);
}

// Sorted by name: the listing shows them in this order.
constexpr std::array<Option, 9> options{{
    {"crt", &Settings::critRespTime, "Critical response AVG time (in milliseconds)"},
    {"dbg", &Settings::isDebug, "Run in debug mode"},
    {"fi", &Settings::fadeInTime, "Fadein time (in seconds)"},
    {"pdf", &Settings::isPdf, "Result in pdf format"},
    {"sc", &Settings::scenario, "Scenario HAR file name"},
    {"t", &Settings::period, "Test time (in seconds)"},
    {"tr", &Settings::readTimeout, "Read timeout (in seconds)"},
    {"tw", &Settings::writeTimeout, "Write timeout (in seconds)"},
    {"vu", &Settings::vusers, "Number of concurrent users"},
}};

// A value check of an option beyond the specified ones: the reason a value is refused.
using Check = std::optional<std::string> (*)(std::string_view);

std::optional<std::string> parseHosts(std::string_view v, Settings& s) {
  auto map = text::parseOriginMap(v);
  if (auto* reason = std::get_if<std::string>(&map)) return *reason;
  s.hosts = std::get<std::vector<text::OriginPair>>(std::move(map));
  return std::nullopt;
}

std::optional<std::string> checkThinkTime(std::string_view value) {
  if (text::iequals(value, "recorded") || text::iequals(value, "sleep")) return std::nullopt;
  return "neither \"recorded\" nor \"sleep\"";
}

std::optional<std::string> checkHttp(std::string_view value) {
  if (value == "1.1" || value == "2" || text::iequals(value, "recorded") ||
      text::iequals(value, "2c"))
    return std::nullopt;
  return "none of 1.1, 2, recorded and 2c";
}

std::optional<std::string> checkConcurrency(std::string_view value) {
  if (text::iequals(value, "recorded") || text::iequals(value, "none")) return std::nullopt;
  return "neither \"recorded\" nor \"none\"";
}

// Sets the flag both ways, so a later "first" undoes an earlier "all".
std::optional<std::string> parseScripts(std::string_view v, Settings& s) {
  if (v != "all" && v != "first") return "use all or first";
  s.scriptsEverywhere = v == "all";
  return std::nullopt;
}

std::optional<std::string> parseShardOption(std::string_view v, Settings& s) {
  return parseShard(v, s.shard);
}

// Collects into a local list and replaces the setting only once each address has parsed. An empty
// value gives an empty list and a trailing comma is accepted ("A," is one address), but an empty
// item before a comma is refused.
std::optional<std::string> parseSourceAddrs(std::string_view v, Settings& s) {
  std::vector<std::string> list;
  while (!v.empty()) {
    const auto comma = v.find(',');
    std::string one(v.substr(0, comma));
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    unsigned char bytes[sizeof(in6_addr)];
    if (inet_pton(AF_INET, one.c_str(), bytes) != 1 && inet_pton(AF_INET6, one.c_str(), bytes) != 1)
      return text::quoteText(one) + " is not an IP address";
    list.push_back(std::move(one));
  }
  s.sourceAddrs = std::move(list);
  return std::nullopt;
}

std::optional<std::string> parseDataFiles(std::string_view v, Settings& s) {
  std::vector<std::pair<std::string, std::string>> list;
  while (!v.empty()) {
    const auto comma = v.find(',');
    const std::string_view one = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    const auto eq = one.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == one.size())
      return text::quoteText(one) + " is not NAME=FILE";
    list.emplace_back(one.substr(0, eq), one.substr(eq + 1));
  }
  s.dataFiles = std::move(list);
  return std::nullopt;
}

std::optional<std::string> parseStartAt(std::string_view v, Settings& s) {
  WallTime t;
  if (auto reason = parseStartTime(v, t)) return reason;
  s.startAt = t;
  return std::nullopt;
}

// A start rate beyond this is no load test a single process can run.
constexpr double maxRate = 1'000'000;

// A plain decimal number ("200", "0.5", "1e3"); returns the reason on failure.
std::optional<std::string> parseDecimal(std::string_view text, double& out) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end test refuses "5s"; it also
  // reads "inf" and "nan", which isfinite refuses.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return "parsing " + text::quoteText(text) + ": invalid syntax";
  out = v;
  return std::nullopt;
}

// Reads the text a second time, since a Check gets the text and not the stored number. 0 is
// refused, so an accepted -rate is above 0 and selects the open workload.
std::optional<std::string> checkRate(std::string_view value) {
  double rate = 0;
  if (auto reason = parseDecimal(value, rate)) return reason;
  if (!(rate > 0 && rate <= maxRate))
    return "must be above 0 and at most " + std::to_string(static_cast<int>(maxRate));
  return std::nullopt;
}

std::optional<std::string> checkCorrelate(std::string_view value) {
  if (value == "show" || value == "write" || value == "verify" || value == "verify,write")
    return std::nullopt;
  return "none of \"show\", \"write\", \"verify\" and \"verify,write\"";
}

std::optional<std::string> parseThresholdList(std::string_view v, Settings& s) {
  auto list = results::parseThresholds(v);
  if (!list) return list.error().text;
  s.thresholds = std::move(list).value();
  return std::nullopt;
}

std::optional<std::string> parseProgress(std::string_view v, Settings& s) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n > 86400)
    return "not a whole number of seconds from 0 to 86400";
  s.progress = std::chrono::seconds(n);
  return std::nullopt;
}

std::optional<std::string> parseInterval(std::string_view v, Settings& s) {
  double seconds = 0;
  if (auto reason = parseDecimal(v, seconds)) return reason;
  if (!(seconds >= 0.1 && seconds <= 3600)) return "must be from 0.1 to 3600 seconds";
  s.interval = std::chrono::milliseconds(std::llround(seconds * 1000));
  return std::nullopt;
}

// `check` may be null. parseArgs consults it for string and double fields only; on a bool, integer
// or Parser entry it would have no effect.
struct MoreOption {
  Option option;
  Check check;
};

// Options beyond the specified set. The listing keeps to the specified ones; these are in
// the README and the manual page.
const auto moreOptions = std::to_array<MoreOption>({
    {{"concurrency", &Settings::concurrency, "A page's requests: recorded (together) or none"},
     checkConcurrency},
    {{"correlate", &Settings::correlate,
      "Find carried values: show, write, verify or verify,write"},
     checkCorrelate},
    {{"data", parseDataFiles, "Files of the data sources: NAME=FILE,..."}, nullptr},
    {{"detail", &Settings::detail, "Per-step table and failure causes after the report"}, nullptr},
    {{"host", parseHosts, "Origins to send to instead of the recorded ones"}, nullptr},
    {{"html", &Settings::html, "Write the report as one HTML page to this file"}, nullptr},
    {{"http", &Settings::http, "Protocol: 1.1, 2, recorded or 2c (h2c)"}, checkHttp},
    {{"interval", parseInterval, "Seconds per interval of the results over time"}, nullptr},
    {{"json", &Settings::json, "Write the summary as JSON to this file"}, nullptr},
    {{"junit", &Settings::junit, "Write the verdicts as JUnit XML to this file"}, nullptr},
    {{"maxvu", &Settings::maxVusers, "Most passes running at once with -rate"}, nullptr},
    {{"merge", &Settings::merge, "Merge these shard summaries instead of running"}, nullptr},
    {{"merge-partial", &Settings::mergePartial, "Merge even with shards missing"}, nullptr},
    {{"only-mapped", &Settings::onlyMapped, "Run only the entries whose origin is mapped"},
     nullptr},
    {{"plan", &Settings::plan, "Print the plan and send nothing"}, nullptr},
    {{"prometheus", &Settings::prometheus, "Send live metrics to this remote-write URL"}, nullptr},
    {{"progress", parseProgress, "Seconds between progress lines on stderr; 0: none"}, nullptr},
    {{"rate", &Settings::rate, "Passes started per second (open workload)"}, checkRate},
    {{"scripts", parseScripts, "Where the intro and outro run: first or all shards"}, nullptr},
    {{"shard", parseShardOption, "Run shard I of N of the users (I/N)"}, nullptr},
    {{"source-addr", parseSourceAddrs, "Local addresses to connect from, in turn"}, nullptr},
    {{"start-at", parseStartAt, "Start the load at this time"}, nullptr},
    {{"th", parseThresholdList, "Thresholds, comma-separated: p95<500,errors<1%"}, nullptr},
    {{"thinktime", &Settings::thinkTime, "Think times: recorded or sleep"}, checkThinkTime},
    {{"version", &Settings::showVersion, "Print the version and end"}, nullptr},
});

// Matches whole names only, the listed options first. `check` is cleared at the start, so the
// caller gets null for an option without one.
const Option* findOption(std::string_view name, Check& check) {
  check = nullptr;
  for (const auto& o : options)
    if (name == o.name) return &o;
  for (const auto& m : moreOptions) {
    if (name == m.option.name) {
      check = m.check;
      return &m.option;
    }
  }
  return nullptr;
}

// Integer in decimal, hexadecimal after 0x/0X, octal after a leading 0; optional sign.
// Returns the reason on failure.
std::optional<std::string> parseInt(std::string_view text, std::int64_t& out) {
  // The sign goes first, then the base prefix, then the digits: "-0x1F" is read as negative, base
  // 16, 31, hence -31.
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // The size test keeps a lone "0" decimal. "010" is 8, "08" fails because 8 is no octal digit,
  // and "0x" leaves no digits and is a syntax error.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  const std::string syntax = "parsing " + text::quoteText(text) + ": invalid syntax";
  const std::string range = "parsing " + text::quoteText(text) + ": value out of range";
  if (s.empty()) return syntax;
  // The largest magnitude allowed: 2^63 - 1, or 2^63 with a minus sign. The 128-bit `value` is at
  // most this before each step, so multiplying by 16 can't wrap.
  const unsigned __int128 limit =
      negative ? static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1
               : std::numeric_limits<std::int64_t>::max();
  unsigned __int128 value = 0;
  bool overflow = false;
  for (char c : s) {
    const int digit = text::hexValue(c);
    if (digit < 0) return syntax;
    const auto d = static_cast<unsigned>(digit);
    if (d >= base) return syntax;
    // After an overflow the loop still looks at the remaining digits, so a bad character further
    // on is reported as invalid syntax, not as out of range.
    if (!overflow) {
      value = value * base + d;
      if (value > limit) overflow = true;
    }
  }
  if (overflow) return range;
  // Negated in 128 bits, as a magnitude of 2^63 does not fit a positive int64_t.
  out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(value))
                 : static_cast<std::int64_t>(value);
  return std::nullopt;
}

std::optional<bool> parseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

ParseOutcome failure(std::string line) {
  return {false, false, std::move(line)};
}

// The open workload's options against each other and against -vu and -t, once the last of
// each has been read.
ParseOutcome checkOpenModel(Settings& s, bool rateGiven, bool vuGiven, bool maxvuGiven) {
  if (maxvuGiven && !rateGiven) return failure("flag -maxvu needs -rate");
  if (!rateGiven) return {};
  if (vuGiven)
    return failure(
        "flags -rate and -vu exclude each other: -rate starts passes at a fixed rate, -vu keeps "
        "a fixed number of users running");
  if (s.period < std::chrono::seconds(1))
    return failure("flag -rate needs a test time: give -t in seconds");
  if (!maxvuGiven) s.maxVusers = defaultMaxVusers(s.rate);
  if (s.maxVusers < 1)
    return failure("invalid value " + std::to_string(s.maxVusers) +
                   " for flag -maxvu: must be at least 1");
  return {};
}

}  // namespace

std::string usageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  Settings defaults;
  for (const auto& o : options) {
    out += "  -";
    out += o.name;
    std::string dflt;
    if (const auto n = wholeNumber(o.field, defaults)) {
      out += " int";
      if (*n != 0) dflt = std::to_string(*n);
    } else if (auto p = std::get_if<std::string Settings::*>(&o.field)) {
      out += " string";
      if (!(defaults.**p).empty()) dflt = text::quoteText(defaults.**p);
    }
    out += "\n    \t";
    out += o.usage;
    if (!dflt.empty()) out += " (default " + dflt + ")";
    out += "\n";
  }
  return out;
}

// A rate of 200 gives 2000; 0.5 gives 5, raised to 100.
std::int64_t defaultMaxVusers(double rate) {
  const double tenSeconds = std::ceil(rate * 10);
  // Written as a negation so that NaN is caught as well; casting it, or a number too large for
  // int64_t, would be undefined.
  if (!(tenSeconds < 1e15)) return 1'000'000'000'000'000;
  return std::max<std::int64_t>(100, static_cast<std::int64_t>(tenSeconds));
}

ParseOutcome parseArgs(const std::vector<std::string>& args, Settings& out) {
  bool rateGiven = false, vuGiven = false, maxvuGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option (or a lone "-") ends them
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--"
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Check check = nullptr;
    const Option* opt = findOption(name, check);
    if (opt == nullptr) {
      if (name == "help" || name == "h") return {false, true, {}};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    rateGiven |= name == "rate";
    vuGiven |= name == "vu";
    maxvuGiven |= name == "maxvu";
    if (auto p = std::get_if<bool Settings::*>(&opt->field)) {
      if (!value) {
        out.** p = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b)
        return failure("invalid boolean value " + text::quoteText(*value) + " for -" +
                       std::string(name) + ": parsing " + text::quoteText(*value) +
                       ": invalid syntax");
      out.** p = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (auto p = std::get_if<std::string Settings::*>(&opt->field)) {
      if (check != nullptr) {
        if (auto reason = check(*value))
          return failure("invalid value " + text::quoteText(*value) + " for flag -" +
                         std::string(name) + ": " + *reason);
      }
      out.** p = std::string(*value);
    } else if (auto dp = std::get_if<double Settings::*>(&opt->field)) {
      std::optional<std::string> reason = parseDecimal(*value, out.**dp);
      if (!reason && check != nullptr) reason = check(*value);
      if (reason)
        return failure("invalid value " + text::quoteText(*value) + " for flag -" +
                       std::string(name) + ": " + *reason);
    } else if (auto parse = std::get_if<Parser>(&opt->field)) {
      if (auto reason = (*parse)(*value, out))
        return failure("invalid value " + text::quoteText(*value) + " for flag -" +
                       std::string(name) + ": " + *reason);
    } else {
      std::int64_t n = 0;
      if (auto reason = parseInt(*value, n))
        return failure("invalid value " + text::quoteText(*value) + " for flag -" +
                       std::string(name) + ": " + *reason);
      setWholeNumber(opt->field, out, n);
    }
  }
  // Shards split users; an open workload has a rate instead, which each shard would run whole.
  if (out.shard.count > 1 && rateGiven)
    return failure(
        "flags -shard and -rate exclude each other: give each process its part of the "
        "rate (-rate R/N) instead");
  if (out.shard.count > 1 && !out.isDebug && out.vusers >= 1 && out.shard.count > out.vusers)
    return failure("-shard " + std::to_string(out.shard.index) + "/" +
                   std::to_string(out.shard.count) + ": " + std::to_string(out.shard.count) +
                   " shards need at least as many users (-vu " + std::to_string(out.vusers) + ")");
  return checkOpenModel(out, rateGiven, vuGiven, maxvuGiven);
}

// With argc 0 there is no program name to skip, and the argument list is empty.
Result<void> parseCommandLine(int argc, char** argv, Settings& out) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome r = parseArgs(args, out);
  if (r.ok) return {};
  return Failure::commandLine(r.help ? std::string() : r.error);
}

void applyDebugOverrides(Settings& s) {
  if (!s.isDebug) return;
  s.vusers = 1;
  s.period = std::chrono::seconds(-1);
  s.fadeInTime = std::chrono::seconds(0);
  s.isPdf = false;
  s.shard = {};  // the one user is the whole run
  s.rate = 0;
}

}  // namespace kestrun::cli
