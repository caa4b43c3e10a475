// The remote-write URL checked and split: plain http, host, port and path.
#include "prometheus/exporter.h"

namespace kestrun::prometheus {

Target parseTarget(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return {};
  const std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Target t;
  t.path = slash == std::string::npos ? "/api/v1/write" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string::npos) return {};
  if (authority.front() == '[') {  // [v6]:port
    const auto close = authority.find(']');
    if (close == std::string::npos) return {};
    t.host = authority.substr(1, close - 1);
    authority = authority.substr(close + 1);
    if (!authority.empty() && authority.front() != ':') return {};
    t.port = authority.empty() ? "80" : authority.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    t.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  }
  if (t.host.empty() || t.port.empty() ||
      t.port.find_first_not_of("0123456789") != std::string::npos || t.port.size() > 5)
    return {};
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative, compare
  // below the space and be refused along with the control bytes.
  for (char c : t.path)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return {};
  return t;
}

}  // namespace kestrun::prometheus
