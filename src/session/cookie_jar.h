// A cookie jar for one pass of a virtual user, with the rules of RFC 6265 section 5.
// It does domain and path matching, Expires and Max-Age, Secure and host-only cookies, and replaces
// a cookie of the same name, domain and path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::session {

// Where a request goes, as far as cookies care.
struct Origin {
  std::string host;  // lower case, without port or brackets
  // Where the request went instead, when a host map sent it away from `host` (the host as
  // recorded); empty otherwise.
  std::string mappedHost;
  std::string path;  // the URL's path, without query; "/" when empty
  bool secure = false;
};

// The origin of an absolute http or https URL; nothing for anything else.
std::optional<Origin> originOf(std::string_view url);

// The cookie-date of RFC 6265 5.1.1 as Unix seconds; nothing when it does not parse.
std::optional<std::int64_t> parseCookieDate(std::string_view text);

class CookieJar {
 public:
  // More cookies than this and the earliest stored go first: a server cannot grow a pass.
  static constexpr std::size_t maxCookies = 1000;
  // Bytes of names, values, domains and paths a jar holds at most: a cookie that would pass
  // them is ignored (and counted), so a server's cookies cannot take the memory of all users.
  static constexpr std::size_t maxBytes = std::size_t{1} << 20;

  // Stores the cookie of one Set-Cookie header value received from `from`, at `now` (Unix
  // seconds). A cookie the rules reject is ignored; one whose expiry has passed removes the
  // stored cookie it replaces.
  void store(std::string_view setCookie, const Origin& from, std::int64_t now);

  // Appends name and value of every cookie to send to `to` at `now`, in the order of RFC 6265
  // 5.4: longer paths first, then earlier creation first.
  void collect(const Origin& to, std::int64_t now,
               std::vector<std::pair<std::string, std::string>>& out) const;

  std::size_t size() const { return cookies_.size(); }
  std::size_t bytes() const { return bytes_; }
  bool empty() const { return cookies_.empty(); }
  void clear() {
    cookies_.clear();
    bytes_ = 0;
  }
  // Cookies ignored for maxBytes by every jar of the process so far.
  static std::uint64_t ignoredOverBytes();

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    std::int64_t expires;   // Unix seconds; INT64_MAX for a session cookie
    std::uint64_t created;  // order of first storage
    bool hostOnly;
    bool secure;
    std::size_t bytes() const { return name.size() + value.size() + domain.size() + path.size(); }
  };
  std::vector<Cookie> cookies_;
  std::uint64_t next_ = 0;
  std::size_t bytes_ = 0;
};

// True when `host` domain-matches `domain` (both lower case), RFC 6265 5.1.3.
bool domainMatches(std::string_view host, std::string_view domain);
// True when `requestPath` path-matches `cookiePath`, RFC 6265 5.1.4.
bool pathMatches(std::string_view requestPath, std::string_view cookiePath);
// The default-path of a request path, RFC 6265 5.1.4.
std::string_view defaultPath(std::string_view requestPath);

}  // namespace kestrun::session
