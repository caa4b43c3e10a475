// Origins split out of URLs and host-map texts, with the schemes' default ports.
#include "text/origin.h"

#include <algorithm>
#include <charconv>

#include "text/ascii.h"
#include "text/quote.h"

namespace kestrun::text {
namespace {

// The comparison is exact, so the scheme has to be in lower case already, as schemeOf returns it.
std::uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

// Returns the lower-case spelling whatever the input's case, so that origins can later be compared
// with plain ==.
std::optional<std::string> schemeOf(std::string_view s) {
  if (iequals(s, "http")) return "http";
  if (iequals(s, "https")) return "https";
  return std::nullopt;
}

// 1 to 65535 in decimal digits; an empty text is the scheme's default.
std::optional<std::uint16_t> portOf(std::string_view digits, std::string_view scheme) {
  if (digits.empty()) return defaultPort(scheme);
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, value);
  // from_chars takes neither a sign nor leading blanks for an unsigned value, and p != end refuses
  // a tail as in "80x". Leading zeros pass: "0080" is 80.
  if (ec != std::errc{} || p != end || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits "host[:port]" (an IPv6 literal in brackets) into its two parts.
bool splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  std::size_t hostEnd = 0;
  // Brackets are handled first because an IPv6 literal has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080".
  if (!hostPort.empty() && hostPort[0] == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    hostEnd = close + 1;
  } else {
    // With no colon, find returns npos and min turns it into the full length.
    hostEnd = std::min(hostPort.find(':'), hostPort.size());
  }
  host = hostPort.substr(0, hostEnd);
  port = hostPort.substr(hostEnd);
  if (port.empty()) return true;
  // Can only fail after a bracket, as in "[::1]x"; the other branch stops at a colon or at the
  // end.
  if (port[0] != ':') return false;
  port.remove_prefix(1);
  return true;
}

std::string decodedLower(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    // One pass only: "%41" becomes "a", while "%2541" becomes "%41" and is not decoded again. A
    // "%" without two hex digits after it is kept.
    if (host[i] == '%' && i + 2 < host.size() && isHex(host[i + 1]) && isHex(host[i + 2])) {
      out += toLower(static_cast<char>(hexValue(host[i + 1]) * 16 + hexValue(host[i + 2])));
      i += 2;
    } else {
      out += toLower(host[i]);
    }
  }
  return out;
}

bool isHostChar(char c, bool bracketed) {
  if (bracketed) return isHex(c) || c == ':' || c == '.';
  return isAlnum(c) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string Origin::authority() const {
  std::string out = anySubdomain ? "*." + host : host;
  if (port != defaultPort(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::string Origin::text() const {
  return scheme + "://" + authority();
}

std::optional<UrlOrigin> urlOrigin(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto scheme = schemeOf(url.substr(0, colon));
  if (!scheme || url.substr(colon + 1, 2) != "//") return std::nullopt;
  const std::size_t start = colon + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = url.substr(start, end - start);
  // The last "@" ends the user information, so an earlier one counts as part of it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, portText;
  if (!splitHostPort(authority, host, portText) || host.empty()) return std::nullopt;
  auto port = portOf(portText, *scheme);
  if (!port) return std::nullopt;
  // The end is an offset into the whole url, so url.substr(end) is the path, query and fragment.
  return UrlOrigin{Origin{*scheme, decodedLower(host), *port, false}, end};
}

std::variant<Origin, std::string> parseOrigin(std::string_view text, bool wildcard) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return "not scheme://host[:port]";
  auto scheme = schemeOf(text.substr(0, sep));
  if (!scheme) return "the scheme is not http or https";
  std::string_view authority = text.substr(sep + 3);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  if (authority.find_first_of("/?#") != std::string_view::npos)
    return "a path, query or fragment after the host";
  if (authority.find('@') != std::string_view::npos) return "user information before the host";
  Origin o;
  o.scheme = *scheme;
  // Taken off before the split, so a "*" met later in the host is an error.
  if (authority.substr(0, 2) == "*.") {
    if (!wildcard) return "a wildcard where one origin is needed";
    o.anySubdomain = true;
    authority.remove_prefix(2);
  }
  std::string_view host, portText;
  if (!splitHostPort(authority, host, portText)) return "a malformed host or port";
  if (host.empty()) return "no host";
  const bool bracketed = host.front() == '[';
  // splitHostPort returns a host starting with "[" only when it also ends with "]", so cutting two
  // characters is in range.
  const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  if (inner.empty()) return "no host";
  for (char c : inner) {
    // Tested ahead of isHostChar, which would refuse it too, to give the more precise message.
    if (c == '*') return "a wildcard that is not a leading \"*.\"";
    if (!isHostChar(c, bracketed)) return "a character a host name cannot hold";
  }
  if (bracketed && o.anySubdomain) return "a wildcard before an address";
  auto port = portOf(portText, o.scheme);
  if (!port || (portText.empty() && authority.back() == ':'))
    return "a port that is not 1 to 65535";
  o.host = decodedLower(host);
  o.port = *port;
  return o;
}

std::optional<std::string> addOriginPair(std::vector<OriginPair>& map, std::string_view from,
                                         std::string_view to) {
  auto f = parseOrigin(from, true);
  if (auto* e = std::get_if<std::string>(&f)) return quoteText(from) + " is not an origin: " + *e;
  auto t = parseOrigin(to, false);
  if (auto* e = std::get_if<std::string>(&t)) return quoteText(to) + " is not an origin: " + *e;
  Origin& key = std::get<Origin>(f);
  for (const auto& p : map)
    if (p.from == key) return key.text() + " is mapped twice";
  map.push_back({std::move(key), std::move(std::get<Origin>(t))});
  return std::nullopt;
}

std::variant<std::vector<OriginPair>, std::string> parseOriginMap(std::string_view text) {
  std::vector<OriginPair> map;
  if (trimBlanks(text).empty()) return map;
  // Each turn takes the text up to the next comma. A trailing comma leaves an empty last item,
  // which fails as not FROM=TO.
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view item = trimBlanks(text.substr(0, comma));
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return quoteText(item) + " is not FROM=TO";
    if (auto e =
            addOriginPair(map, trimBlanks(item.substr(0, eq)), trimBlanks(item.substr(eq + 1))))
      return *e;
    if (comma == std::string_view::npos) return map;
    text.remove_prefix(comma + 1);
  }
}

bool originMatches(const Origin& pattern, const Origin& origin) {
  if (pattern.scheme != origin.scheme || pattern.port != origin.port) return false;
  if (!pattern.anySubdomain) return pattern.host == origin.host;
  const std::size_t n = pattern.host.size();
  // For "*.b.com", "a.b.com" passes: 7 characters exceed 6 and the one at index 1 is a dot.
  // "aab.com" fails on that dot, and "b.com" on its length.
  return origin.host.size() > n + 1 && origin.host.ends_with(pattern.host) &&
         origin.host[origin.host.size() - n - 1] == '.';
}

}  // namespace kestrun::text
