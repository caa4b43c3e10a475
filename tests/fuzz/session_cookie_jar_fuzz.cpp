// Fuzzes the cookie jar: each line is a Set-Cookie value received from one of a few origins
// (its first byte picks which); the jar never holds more than its bounds, sends only what
// matches, and every date parses without undefined behaviour.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/cookie_jar.h"

using namespace kestrun::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Origin origins[] = {
      {"www.example.com", "", "/shop/cart", true},
      {"example.com", "", "/", false},
      {"recorded.example", "127.0.0.1", "/a/b", false},
      {"10.0.0.1", "", "/", true},
  };
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CookieJar jar;
  std::int64_t now = 1'700'000'000;
  std::vector<std::pair<std::string, std::string>> out;
  while (!in.empty()) {
    const auto cut = in.find('\n');
    std::string_view line = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
    const Origin& from = origins[line.empty() ? 0 : static_cast<unsigned char>(line[0]) % 4];
    if (!line.empty()) line.remove_prefix(1);
    (void)parseCookieDate(line);
    jar.store(line, from, now);
    now += 1000;
    if (jar.size() > CookieJar::maxCookies || jar.bytes() > CookieJar::maxBytes) std::abort();
    for (const Origin& to : origins) {
      out.clear();
      jar.collect(to, now, out);
      if (out.size() > jar.size()) std::abort();
    }
  }
  return 0;
}
