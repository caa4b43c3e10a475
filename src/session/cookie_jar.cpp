// Set-Cookie lines parsed (cookie dates too) and stored, and the Cookie line of a request.
#include "session/cookie_jar.h"

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <chrono>
#include <limits>

#include "text/ascii.h"

namespace kestrun::session {
namespace {

constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();
// Max-Age is capped here (about 10,000 years) so that now + age cannot overflow.
constexpr std::int64_t longestAge = std::int64_t{1} << 38;

bool isIpAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return text::isDigit(c) || c == '.'; });
}

// The delimiters of the cookie-date grammar.
bool isDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
         (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

std::atomic<std::uint64_t> ignoredBytes{0};

// 1*max DIGIT at the start of `s`, followed by nothing or a non-digit; the value.
std::optional<int> leadingNumber(std::string_view& s, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  int v = 0;
  // Digits past `max` only make the token wrong: they are counted, not added up.
  for (; n < s.size() && text::isDigit(s[n]); ++n)
    if (n < max) v = v * 10 + (s[n] - '0');
  if (n < min || n > max) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool parseTime(std::string_view tok, int& h, int& m, int& sec) {
  auto a = leadingNumber(tok, 1, 2);
  if (!a || tok.empty() || tok[0] != ':') return false;
  tok.remove_prefix(1);
  auto b = leadingNumber(tok, 1, 2);
  if (!b || tok.empty() || tok[0] != ':') return false;
  tok.remove_prefix(1);
  auto c = leadingNumber(tok, 1, 2);
  if (!c) return false;
  // Set only after all three parts were read, so a token that fails leaves the caller's values
  // alone. Text after the seconds is ignored.
  h = *a, m = *b, sec = *c;
  return true;
}

}  // namespace

// Splits the text at delimiters and offers each token to the parts still missing, in the order
// time, day, month, year. In "Sun, 06 Nov 1994 08:49:37 GMT" the words Sun and GMT fit nothing, 06
// becomes the day, Nov the month and 1994 the year, which gives 784111777. As the day is tried
// before the year, a two-digit year must come after the day.
std::optional<std::int64_t> parseCookieDate(std::string_view text) {
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view tok = text.substr(i, j - i);
    i = j;
    if (tok.empty()) continue;
    if (!haveTime && parseTime(tok, hour, minute, second)) {
      haveTime = true;
      continue;
    }
    std::string_view t = tok;
    if (!haveDay) {
      if (auto d = leadingNumber(t, 1, 2); d && (t.empty() || !text::isDigit(t[0]))) {
        day = *d;
        haveDay = true;
        continue;
      }
    }
    if (!haveMonth && tok.size() >= 3) {
      const std::string m = text::lowerCase(tok.substr(0, 3));
      auto it = std::find(std::begin(months), std::end(months), m);
      if (it != std::end(months)) {
        month = static_cast<int>(it - std::begin(months)) + 1;
        haveMonth = true;
        continue;
      }
    }
    t = tok;
    if (!haveYear) {
      if (auto y = leadingNumber(t, 2, 4)) {
        year = *y;
        haveYear = true;
        continue;
      }
    }
  }
  if (!(haveTime && haveDay && haveMonth && haveYear)) return std::nullopt;
  // Two-digit years are given a century: 94 becomes 1994 and 24 becomes 2024.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // The range check above lets day 31 through for any month; this refuses dates such as 30
  // February.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<Origin> originOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  const std::string scheme = text::lowerCase(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view host = u->encoded_host();
  // An IPv6 host loses its brackets, so "[::1]" is kept as "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  Origin o;
  o.host = text::lowerCase(host);
  // The path stays percent-encoded, so cookie paths are compared with it in that form.
  o.path = u->encoded_path();
  if (o.path.empty()) o.path = "/";
  o.secure = scheme == "https";
  return o;
}

bool domainMatches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.' && !isIpAddress(host);
}

bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // The request path is longer than the cookie path here, so the index is valid. A cookie for
  // /docs goes to /docs/a but not to /docsx.
  return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

std::string_view defaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath[0] != '/') return "/";
  const auto last = requestPath.rfind('/');
  // Cuts at the last slash: "/a/b" gives "/a", and "/a" gives "/".
  return last == 0 ? std::string_view("/") : requestPath.substr(0, last);
}

void CookieJar::store(std::string_view setCookie, const Origin& from, std::int64_t now) {
  const auto semi = setCookie.find(';');
  const std::string_view pair = setCookie.substr(0, semi);
  std::string_view attrs =
      semi == std::string_view::npos ? std::string_view{} : setCookie.substr(semi);
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view name = text::trimBlanks(pair.substr(0, eq));
  const std::string_view value = text::trimBlanks(pair.substr(eq + 1));
  if (name.empty()) return;
  if (name.size() + value.size() > maxBytes) {
    ignoredBytes.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  std::optional<std::int64_t> maxAgeExpiry, expiresExpiry;
  std::string domain, path;
  bool secure = false;
  while (!attrs.empty()) {
    attrs.remove_prefix(1);  // the ';'
    const auto next = attrs.find(';');
    std::string_view av = attrs.substr(0, next);
    attrs = next == std::string_view::npos ? std::string_view{} : attrs.substr(next);
    const auto aeq = av.find('=');
    const std::string_view key = text::trimBlanks(av.substr(0, aeq));
    const std::string_view val =
        aeq == std::string_view::npos ? std::string_view{} : text::trimBlanks(av.substr(aeq + 1));
    if (text::iequals(key, "expires")) {
      if (auto t = parseCookieDate(val)) expiresExpiry = *t;
    } else if (text::iequals(key, "max-age")) {
      if (val.empty() || !(text::isDigit(val[0]) || val[0] == '-')) continue;
      std::string_view digits = val[0] == '-' ? val.substr(1) : val;
      if (digits.empty() ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return text::isDigit(c); }))
        continue;
      std::int64_t age = 0;
      for (char c : digits) {
        age = std::min(longestAge, age * 10 + (c - '0'));
      }
      if (val[0] == '-' || age == 0)
        maxAgeExpiry = std::numeric_limits<std::int64_t>::min();
      else
        maxAgeExpiry = now + age;
    } else if (text::iequals(key, "domain")) {
      if (val.empty()) continue;
      domain = text::lowerCase(val.front() == '.' ? val.substr(1) : val);
    } else if (text::iequals(key, "path")) {
      path = !val.empty() && val[0] == '/' ? std::string(val) : std::string();
    } else if (text::iequals(key, "secure")) {
      secure = true;
    }
  }

  Cookie c{std::string(name), std::string(value), {}, {}, forever, next_++, true, secure};
  if (maxAgeExpiry)
    c.expires = *maxAgeExpiry;
  else if (expiresExpiry)
    c.expires = *expiresExpiry;
  // Without a public-suffix list, at least a bare top-level name cannot take a whole zone.
  auto covers = [&](const std::string& host) {
    return domainMatches(host, domain) && (domain.find('.') != std::string::npos || domain == host);
  };
  if (!domain.empty()) {
    if (covers(from.host)) {
      c.domain = std::move(domain);
      c.hostOnly = false;
    } else if (!from.mappedHost.empty() && covers(from.mappedHost)) {
      c.domain = from.host;  // the mapped host's domain: kept for the recorded site alone
    } else {
      return;
    }
  } else {
    c.domain = from.host;
  }
  c.path = path.empty() ? std::string(defaultPath(from.path)) : std::move(path);

  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  const std::size_t kept = bytes_ - (same != cookies_.end() ? same->bytes() : 0);
  if (c.expires > now && c.bytes() > maxBytes - kept) {
    ignoredBytes.fetch_add(1, std::memory_order_relaxed);
    return;  // the cookie it would replace stays
  }
  if (same != cookies_.end()) {
    c.created = same->created;
    cookies_.erase(same);
    bytes_ = kept;
  }
  if (c.expires <= now) return;  // an expiry in the past deletes
  if (cookies_.size() >= maxCookies) {
    auto oldest =
        std::min_element(cookies_.begin(), cookies_.end(),
                         [](const Cookie& a, const Cookie& b) { return a.created < b.created; });
    bytes_ -= oldest->bytes();
    cookies_.erase(oldest);
  }
  cookies_.push_back(std::move(c));
  bytes_ += cookies_.back().bytes();
}

std::uint64_t CookieJar::ignoredOverBytes() {
  return ignoredBytes.load(std::memory_order_relaxed);
}

void CookieJar::collect(const Origin& to, std::int64_t now,
                        std::vector<std::pair<std::string, std::string>>& out) const {
  std::vector<const Cookie*> sent;
  for (const Cookie& c : cookies_) {
    // Expired cookies are passed over but stay in the jar, since this method is const.
    if (c.expires <= now) continue;
    if (c.hostOnly ? to.host != c.domain : !domainMatches(to.host, c.domain)) continue;
    if (!pathMatches(to.path, c.path)) continue;
    if (c.secure && !to.secure) continue;
    sent.push_back(&c);
  }
  // Longer paths go first, and among equal lengths the older cookie does, so the more specific
  // cookie precedes a general one of the same name.
  std::stable_sort(sent.begin(), sent.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  // Appends to `out` without clearing it.
  for (const Cookie* c : sent) out.emplace_back(c->name, c->value);
}

}  // namespace kestrun::session
