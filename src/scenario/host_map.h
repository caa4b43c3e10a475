// The host map that points recorded origins at other ones.
// Internal to src/scenario: not for use outside it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scenario/model.h"
#include "text/origin.h"

namespace kestrun::scenario {

class HostMap {
 public:
  // The scenario's map (`ex` member "hosts") with the command line's pairs added over it;
  // the error names what is wrong.
  static std::variant<HostMap, std::string> make(const std::map<std::string, std::string>& ex,
                                                 const std::vector<text::OriginPair>& given);

  bool empty() const { return pairs_.empty(); }
  // The pair for an origin: an exact FROM first, then the longest "*." FROM that covers it.
  const text::OriginPair* find(const text::Origin& origin) const;
  // The URL with its origin replaced, when the map covers it.
  std::optional<std::string> mapUrl(std::string_view url) const;
  // Rewrites the entry's URL when the map covers it; its Host (and HTTP/2 :authority) header
  // then follows the new URL. Origin and Referer headers on a mapped origin are rewritten
  // whatever the entry's own URL. True when the URL was mapped.
  bool rewrite(Entry& entry) const;

 private:
  std::vector<text::OriginPair> pairs_;
};

}  // namespace kestrun::scenario
