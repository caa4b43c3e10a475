// Which entries of a recording run.
// Internal to src/scenario: not for use outside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scenario/model.h"

namespace re2 {
class RE2;
}

namespace kestrun::scenario {

// The preset that stands for the usual static assets in an include or exclude list.
inline constexpr std::string_view staticPreset = "@static";

// Images, fonts, style sheets, scripts, source maps and media: by the extension of the URL's
// path, or by the recorded response MIME type.
bool isStaticAsset(const Entry& entry);

class EntryChoice {
 public:
  // The error names the list and the pattern that does not compile.
  static std::variant<EntryChoice, std::string> make(const std::vector<std::string>& include,
                                                     const std::vector<std::string>& exclude,
                                                     bool onlyMapped);
  EntryChoice(EntryChoice&&) noexcept;
  EntryChoice& operator=(EntryChoice&&) noexcept;
  ~EntryChoice();

  // Why the entry does not run, the first rule that drops it; empty when it runs. `mapped`
  // tells whether the host map covers the entry's origin.
  std::string skipReason(const Entry& entry, bool mapped) const;

 private:
  EntryChoice() = default;
  struct Rule {
    std::string text;
    std::unique_ptr<re2::RE2> re;  // none for the preset
  };
  static bool matches(const Rule& rule, const Entry& entry);
  std::vector<Rule> include_;
  std::vector<Rule> exclude_;
  bool onlyMapped_ = false;
};

}  // namespace kestrun::scenario
