// The chart images' file names: one per marker, safe on common file systems and unique.
#include <set>
#include <string>
#include <vector>

#include "report/chart.h"

namespace kestrun::report {
namespace {

// Room left for a numbering suffix and a temporary-file prefix within the usual 255-byte
// limit of a file name.
constexpr std::size_t maxBaseBytes = 200;

// Bytes that would leave the folder, end the name or be refused on common file systems.
bool unsafe(unsigned char c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

std::string safeBase(const std::string& name) {
  std::string base;
  for (unsigned char c : name) base.push_back(unsafe(c) ? '_' : static_cast<char>(c));
  if (base.size() > maxBaseBytes) {
    std::size_t cut = maxBaseBytes;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  if (base.empty()) base = "marker";
  return base;
}

}  // namespace

std::vector<std::string> chartFileNames(const std::vector<std::string>& markerNames) {
  std::set<std::string> used{"scenario.png"};
  std::vector<std::string> names;
  names.reserve(markerNames.size());
  for (const std::string& marker : markerNames) {
    std::string base = safeBase(marker);
    std::string file = base + ".png";
    for (int i = 2; used.count(file) != 0; ++i) file = base + "-" + std::to_string(i) + ".png";
    used.insert(file);
    names.push_back(std::move(file));
  }
  return names;
}

}  // namespace kestrun::report
