// The host map's lookup, and URLs and entries rewritten to the mapped origins.
#include "scenario/host_map.h"

#include "text/ascii.h"

namespace kestrun::scenario {

std::variant<HostMap, std::string> HostMap::make(const std::map<std::string, std::string>& ex,
                                                 const std::vector<text::OriginPair>& given) {
  HostMap map;
  for (const auto& [from, to] : ex)
    if (auto e = text::addOriginPair(map.pairs_, from, to)) return "ex.hosts: " + *e;
  // A given pair takes over the target of an entry with an equal from and is appended otherwise,
  // so of two given pairs with the same from the later one wins.
  for (const auto& pair : given) {
    bool replaced = false;
    for (auto& p : map.pairs_) {
      if (p.from == pair.from) {
        p.to = pair.to;
        replaced = true;
      }
    }
    if (!replaced) map.pairs_.push_back(pair);
  }
  return map;
}

const text::OriginPair* HostMap::find(const text::Origin& origin) const {
  const text::OriginPair* best = nullptr;
  for (const auto& p : pairs_) {
    if (!text::originMatches(p.from, origin)) continue;
    if (!p.from.anySubdomain) return &p;
    // Only a longer host displaces best: on a tie the earlier pair stays.
    if (best == nullptr || p.from.host.size() > best->from.host.size()) best = &p;
  }
  return best;
}

std::optional<std::string> HostMap::mapUrl(std::string_view url) const {
  if (pairs_.empty()) return std::nullopt;
  auto o = text::urlOrigin(url);
  if (!o) return std::nullopt;
  const text::OriginPair* p = find(o->origin);
  if (p == nullptr) return std::nullopt;
  return p->to.text() + std::string(url.substr(o->authorityEnd));
}

bool HostMap::rewrite(Entry& entry) const {
  if (pairs_.empty()) return false;
  std::optional<std::string> to;
  if (auto o = text::urlOrigin(entry.Request.Url)) {
    if (const text::OriginPair* p = find(o->origin)) {
      to = p->to.authority();
      entry.Request.Url = p->to.text() + entry.Request.Url.substr(o->authorityEnd);
    }
  }
  for (NVP& h : entry.Request.Headers) {
    if (text::iequals(h.Name, "Host") || h.Name == ":authority") {
      if (to) h.Value = *to;
    } else if (text::iequals(h.Name, "Origin") || text::iequals(h.Name, "Referer")) {
      if (auto mapped = mapUrl(h.Value)) h.Value = std::move(*mapped);
    }
  }
  return to.has_value();
}

}  // namespace kestrun::scenario
