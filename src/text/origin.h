// Origins of http(s) URLs: scheme, host and port, as a host map compares them.
// The authority is split where the load's client splits it (first '/', '?' or '#' after "//"), so a
// URL rewritten at that point goes where the map says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrun::text {

struct Origin {
  std::string scheme;         // "http" or "https"
  std::string host;           // lower case, escapes decoded; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;     // as written, else the scheme's default
  bool anySubdomain = false;  // written "*.host": matches every name below host, not host

  // "scheme://host[:port]", the port only when it is not the scheme's default.
  std::string text() const;
  // "host[:port]", what a Host header holds for it.
  std::string authority() const;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute http(s) URL and the offset where its authority ends (the rest
// is path, query and fragment). Nothing for other schemes or a URL without a host.
struct UrlOrigin {
  Origin origin;
  std::size_t authorityEnd = 0;
};
std::optional<UrlOrigin> urlOrigin(std::string_view url);

// An origin as a user writes one: "scheme://host[:port]", a lone trailing "/" allowed, and
// with `wildcard` a leading "*." before the host. The error tells what is wrong.
std::variant<Origin, std::string> parseOrigin(std::string_view text, bool wildcard);

// One entry of a host map: requests to `from` go to `to`.
struct OriginPair {
  Origin from;
  Origin to;
};

// Adds FROM=TO to `map` (FROM may start with "*."); an error when either side is not an
// origin or FROM is in the map already.
std::optional<std::string> addOriginPair(std::vector<OriginPair>& map, std::string_view from,
                                         std::string_view to);

// A host map as one text, "FROM=TO,FROM2=TO2" (blanks around items allowed, an empty text is
// an empty map), by the rules of addOriginPair.
std::variant<std::vector<OriginPair>, std::string> parseOriginMap(std::string_view text);

// Whether `origin` (from a URL) is the one `pattern` names, "*." patterns included.
bool originMatches(const Origin& pattern, const Origin& origin);

}  // namespace kestrun::text
