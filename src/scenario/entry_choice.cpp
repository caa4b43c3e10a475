// Entry choice: the rules that skip entries, static assets told by extension and type.
#include "scenario/entry_choice.h"

#include <re2/re2.h>

#include <array>

#include "text/ascii.h"
#include "text/quote.h"

namespace kestrun::scenario {
namespace {

// Decides whether a recorded entry runs, and if not, says why. The include and exclude lists are
// first compiled into rules, where a rule without a regular expression stands for the preset and
// is answered by the static asset test instead of a pattern. An entry then passes the include
// list, the exclude list and the host map in that order, and the first refusal gives the reason.
constexpr std::array<std::string_view, 31> staticExtensions{
    // images
    "png", "jpg", "jpeg", "gif", "webp", "avif", "svg", "ico", "bmp", "tif", "tiff",
    // fonts
    "woff", "woff2", "ttf", "otf", "eot",
    // style sheets, scripts, source maps
    "css", "js", "mjs", "map",
    // media
    "mp4", "webm", "ogg", "ogv", "mp3", "wav", "m4a", "aac", "flac", "mov", "m4v"};

// Compared as prefixes, so "application/font-woff" is caught by "application/font-"; the list
// below is compared whole.
constexpr std::array<std::string_view, 6> staticTypePrefixes{
    "image/", "font/", "audio/", "video/", "application/font-", "application/x-font-"};

constexpr std::array<std::string_view, 7> staticTypes{"text/css",
                                                      "text/javascript",
                                                      "application/javascript",
                                                      "text/ecmascript",
                                                      "application/ecmascript",
                                                      "application/x-javascript",
                                                      "application/vnd.ms-fontobject"};

// The last segment's extension of the URL's path, lower-cased; empty when it has none.
std::string extensionOf(std::string_view url) {
  const auto scheme = url.find("://");
  // The scheme goes first, or its slashes would be taken for the start of a path.
  std::string_view path = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The query is cut before the last dot is sought: "h/app.JS?v=1.2" becomes "h/app.JS" and gives
  // "js", not "2".
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};  // only an authority
  path.remove_prefix(slash + 1);
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  return text::lowerCase(path.substr(dot + 1));
}

// The MIME type without parameters, lower-cased.
std::string essenceOf(std::string_view mime) {
  // "Text/CSS; charset=utf-8" gives "text/css"; without a semicolon the whole string is taken.
  return text::lowerCase(text::trimBlanks(mime.substr(0, mime.find(';'))));
}

}  // namespace

// Either sign is enough: "h/logo" has no extension but is static when its type is "image/png".
bool isStaticAsset(const Entry& entry) {
  const std::string ext = extensionOf(entry.Request.Url);
  for (auto e : staticExtensions)
    if (ext == e) return true;
  const std::string type = essenceOf(entry.Response.Content.MimeType);
  for (auto t : staticTypes)
    if (type == t) return true;
  for (auto prefix : staticTypePrefixes)
    if (type.starts_with(prefix)) return true;
  return false;
}

// Defaulted here because the header only declares RE2, and destroying a unique_ptr to it needs the
// complete type.
EntryChoice::EntryChoice(EntryChoice&&) noexcept = default;
EntryChoice& EntryChoice::operator=(EntryChoice&&) noexcept = default;
EntryChoice::~EntryChoice() = default;

std::variant<EntryChoice, std::string> EntryChoice::make(const std::vector<std::string>& include,
                                                         const std::vector<std::string>& exclude,
                                                         bool onlyMapped) {
  EntryChoice choice;
  choice.onlyMapped_ = onlyMapped;
  auto compile = [](const std::vector<std::string>& patterns, std::vector<Rule>& rules,
                    std::string_view list) -> std::string {
    for (const auto& p : patterns) {
      Rule rule{p, nullptr};
      // A pattern starting with \@ fails this test and goes to RE2, which reads it as a literal at
      // sign. An empty pattern goes there too and matches every URL.
      if (!p.empty() && p[0] == '@') {
        if (p != staticPreset)
          return "ex." + std::string(list) + ": unknown preset " + text::quoteText(p) +
                 " (the one preset is @static; write \\@ for an at sign)";
      } else {
        RE2::Options options;
        // RE2 would otherwise log a bad pattern itself; the error is returned to the caller
        // instead.
        options.set_log_errors(false);
        rule.re = std::make_unique<RE2>(p, options);
        if (!rule.re->ok())
          return "ex." + std::string(list) + ": " + text::quoteText(p) + ": " + rule.re->error();
      }
      rules.push_back(std::move(rule));
    }
    return {};
  };
  if (auto e = compile(include, choice.include_, "include"); !e.empty()) return e;
  if (auto e = compile(exclude, choice.exclude_, "exclude"); !e.empty()) return e;
  return choice;
}

bool EntryChoice::matches(const Rule& rule, const Entry& entry) {
  if (!rule.re) return isStaticAsset(entry);
  // Unanchored, over the whole URL with its query: a pattern needs ^ or $ to tie it to an end.
  return RE2::PartialMatch(entry.Request.Url, *rule.re);
}

std::string EntryChoice::skipReason(const Entry& entry, bool mapped) const {
  // An empty include list lets every entry on to the next test; otherwise one matching rule is
  // enough.
  if (!include_.empty()) {
    bool any = false;
    for (const auto& r : include_) any = any || matches(r, entry);
    if (!any) return "include: no pattern matches";
  }
  // Runs after the include test, so an entry matched by both lists is dropped.
  for (const auto& r : exclude_)
    if (matches(r, entry))
      return "exclude " + (r.re ? text::quoteText(r.text) : std::string(staticPreset));
  if (onlyMapped_ && !mapped) return "-only-mapped: origin not mapped";
  return {};
}

}  // namespace kestrun::scenario
