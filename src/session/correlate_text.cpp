// The discovery's two outputs: the table for the terminal and the rewritten scenario text.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "base/replace_file.h"
#include "scenario/file_io.h"
#include "scenario/scenario.h"
#include "session/correlate.h"
#include "session/data_candidates.h"
#include "session/json_walk.h"
#include "session/tokens.h"
#include "text/ascii.h"
#include "text/json_string.h"
#include "text/quote.h"

namespace kestrun::session {
namespace {

// Every whole occurrence of `token` in `s` (not inside a longer run of token characters)
// replaced by {{name}}; true when one was.
bool replaceToken(std::string& s, std::string_view token, std::string_view name) {
  bool any = false;
  std::size_t at = 0;
  while ((at = s.find(token, at)) != std::string::npos) {
    const std::size_t end = at + token.size();
    // With the token abc123, the text "abc1234 abc123" has only its second part replaced; the
    // first goes on with a 4 and is another value.
    if (!tokenStartsAt(s, at) || (end < s.size() && isTokenChar(s[end]))) {
      at = end;
      continue;
    }
    const std::string var = "{{" + std::string(name) + "}}";
    s.replace(at, token.size(), var);
    // Continues behind the inserted variable, so a variable name that contains the token is not
    // itself replaced.
    at += var.size();
    any = true;
  }
  return any;
}

// Where a new last member goes in the object closing at `brace`: after the present last
// member, on a line of its own indented like that member's line; with the comma it needs.
std::pair<std::size_t, std::string> newMember(std::string_view text, std::size_t brace) {
  // Steps back over the blanks before the brace, so that the comma lands directly behind the last
  // member and the brace stays on its own line.
  std::size_t back = brace;
  while (back > 0 && text::isJsonSpace(text[back - 1])) --back;
  // An empty object needs neither a comma nor an indent to copy.
  if (back > 0 && text[back - 1] == '{') return {back, ""};
  std::size_t lineStart = text.rfind('\n', back - 1);
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  std::size_t indent = lineStart;
  while (indent < back && (text[indent] == ' ' || text[indent] == '\t')) ++indent;
  return {back, ",\n" + std::string(text.substr(lineStart, indent - lineStart))};
}

std::string ruleJson(const scenario::ExtractRule& r) {
  // Extractors that are empty are left out. A rule for the whole value of a cookie or header has
  // none of them, only its name and source.
  std::string out =
      "{\"name\": " + text::jsonQuoted(r.Name) + ", \"from\": " + text::jsonQuoted(r.From);
  if (!r.Xpath.empty()) out += ", \"xpath\": " + text::jsonQuoted(r.Xpath);
  if (!r.Json.empty()) out += ", \"json\": " + text::jsonQuoted(r.Json);
  if (!r.Regex.empty()) out += ", \"regex\": " + text::jsonQuoted(r.Regex);
  return out + "}";
}

}  // namespace

std::string entryLabel(const scenario::HARex& har, std::size_t i) {
  const auto& req = har.Log.Entries[i].Request;
  std::string_view url = req.Url;
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const auto path = url.find('/', scheme + 3);
    url = path == std::string_view::npos ? "/" : url.substr(path);
  }
  // Entries are counted from 1 for the reader, and an absolute URL is cut to its path, as in "3
  // GET /login".
  std::string label = std::to_string(i + 1) + " " + (req.Method.empty() ? "GET" : req.Method) +
                      " " + std::string(url.substr(0, 40));
  if (url.size() > 40) label += "...";
  // Method and URL come from the recording, and control characters in them could upset the
  // terminal.
  return text::escapeControls(label);
}

namespace {

std::string_view fieldWord(Field f) {
  switch (f) {
    case Field::url:
      return "url";
    case Field::header:
      return "header";
    case Field::cookie:
      return "cookie";
    case Field::body:
      return "body";
  }
  return "";
}

// "3 body, 4 url" from the uses, one word per entry and field; a long list is cut short.
std::string usesText(const std::vector<Use>& uses, const std::vector<std::size_t>& jarUses) {
  constexpr std::size_t shown = 8;
  std::string out;
  std::size_t items = 0, more = 0;
  auto add = [&](std::string item) {
    if (items++ >= shown) {
      ++more;
      return;
    }
    if (!out.empty()) out += ", ";
    out += item;
  };
  std::size_t lastEntry = SIZE_MAX;
  Field lastField = Field::url;
  for (const Use& u : uses) {
    if (u.entry == lastEntry && u.field == lastField) continue;
    add(std::to_string(u.entry + 1) + " " + std::string(fieldWord(u.field)));
    lastEntry = u.entry, lastField = u.field;
  }
  for (std::size_t j : jarUses) add(std::to_string(j + 1) + " Cookie");
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out;
}

std::string ruleText(const Carried& c) {
  if (c.rule.Name.empty()) return "cookie jar (Set-Cookie " + c.cookie + ")";
  if (!c.anchored) return "none: no stable anchor";
  std::string out = c.rule.From;
  if (!c.rule.Xpath.empty()) out += " xpath " + c.rule.Xpath;
  if (!c.rule.Json.empty()) out += " json " + c.rule.Json;
  if (!c.rule.Regex.empty()) out += " regex " + c.rule.Regex;
  if (c.ruleExists) out += " (in the scenario)";
  return text::escapeControls(out);
}

void pad(std::string& line, std::string_view cell, std::size_t width) {
  line += cell;
  // Two spaces separate the columns: in a column 8 wide, "csrf" is followed by 6. Widths are
  // counted in bytes.
  line.append(width > cell.size() ? width - cell.size() + 2 : 2, ' ');
}

std::string shortValue(const std::string& v) {
  return text::escapeControls(v.size() > 16 ? v.substr(0, 13) + "..." : v);
}

// The rows as columns two spaces apart, the last one as it is.
template <std::size_t N>
std::string table(const std::vector<std::array<std::string, N>>& rows) {
  std::array<std::size_t, N> width{};
  for (const auto& r : rows)
    for (std::size_t k = 0; k < N; ++k) width[k] = std::max(width[k], r[k].size());
  std::string out;
  for (const auto& r : rows) {
    std::string line = "  ";
    for (std::size_t k = 0; k + 1 < N; ++k) pad(line, r[k], width[k]);
    line += r[N - 1];
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string formatProposal(const Proposal& p, const scenario::HARex& har, std::string_view source) {
  std::size_t jarOnly = 0, unanchored = 0;
  for (const Carried& c : p.values) {
    jarOnly += c.rule.Name.empty();
    unanchored += !c.anchored;
  }
  std::string out;
  if (p.noBodies)
    out = "No response bodies in " + text::escapeControls(source) +
          ": values delivered in a body cannot be found (record with bodies).\n";
  out +=
      "Carried values in " + text::escapeControls(source) + ": " + std::to_string(p.values.size());
  std::string notes;
  if (jarOnly > 0) notes = std::to_string(jarOnly) + " carried by the cookie jar alone";
  if (unanchored > 0)
    notes += (notes.empty() ? "" : ", ") + std::to_string(unanchored) + " without a stable anchor";
  if (!notes.empty()) out += " (" + notes + ")";
  out += "\n";
  std::vector<std::array<std::string, 5>> rows;
  rows.push_back({"variable", "delivered by entry", "value", "rule", "sent back in entry"});
  for (const Carried& c : p.values) {
    const std::string value = shortValue(c.value);
    rows.push_back({c.rule.Name.empty() ? "(" + c.cookie + ")"
                    : c.anchored        ? c.rule.Name
                                        : "-",
                    entryLabel(har, c.from), value, ruleText(c), usesText(c.uses, c.jarUses)});
  }
  if (!p.values.empty()) out += table(rows);
  if (p.sessionCookies)
    out += "Session cookies are carried: \"cookies\": \"session\" gives each pass its own jar.\n";
  return out + formatUnfound(p);
}

std::string formatUnfound(const Proposal& p) {
  if (p.unfound.empty()) return {};
  std::string out =
      "Sent but not found in the recording: " + std::to_string(p.unfound.size()) + "\n";
  std::vector<std::array<std::string, 3>> unfound;
  unfound.push_back({"value", "sent in entry", "hint"});
  constexpr std::size_t shown = 12;
  for (std::size_t k = 0; k < p.unfound.size() && k < shown; ++k) {
    const Unfound& u = p.unfound[k];
    unfound.push_back({shortValue(u.value), usesText(u.uses, {}), u.hint});
  }
  out += table(unfound);
  if (p.unfound.size() > shown)
    out += "  ... and " + std::to_string(p.unfound.size() - shown) + " more\n";
  return out;
}

Result<void> correlateFile(const std::string& name, bool write, std::FILE* out) {
  if (name.empty()) return Failure::usage("No scenario");
  auto file = scenario::readScenarioFile(name);
  if (!file) return file.error();
  scenario::HARex har;
  if (auto decoded = scenario::decode(file->view(), har); !decoded)
    return Failure::wrong("Wrong scenario  " + decoded.error().text);
  const Proposal proposal = discover(har);
  const DataProposal data = proposeData(har, proposal);
  const std::string table = formatProposal(proposal, har, name) + formatDataProposal(data);
  std::fwrite(table.data(), 1, table.size(), out);
  std::fflush(out);
  if (!write) return {};
  if (!file->regular()) return Failure::fatal(name + ": not a regular file to write back to");
  auto carried = writeProposal(file->view(), proposal, har);
  if (!carried) return carried.error();
  auto text = withDataProposal(std::move(*carried), data, har, name);
  if (!text) return text.error();
  return writeBack(name, file->view(), *text, out);
}

Result<void> writeBack(const std::string& name, std::string_view original, const std::string& text,
                       std::FILE* out) {
  if (text == original) {
    std::fputs("Nothing to write.\n", out);
    return {};
  }
  const std::string backup = name + ".bak";
  if (auto saved = writeBackup(backup, original, name); !saved)
    return Failure::fatal(saved.error().text);
  // A failed write-back is the system's refusal, as the backup's is.
  if (auto replaced = replaceFile(name, text); !replaced)
    return Failure::fatal(replaced.error().text);
  std::fprintf(out, "Written to %s (the recording as it was: %s).\n", name.c_str(), backup.c_str());
  return {};
}

Result<std::string> writeProposal(std::string_view original, const Proposal& p,
                                  const scenario::HARex& har) {
  auto templated = scenario::withTemplate(original);
  if (!templated) return templated.error();
  // A recording of hundreds of megabytes: no copy of it beyond the template's and the result.
  const std::string_view text = *templated ? std::string_view(**templated) : original;

  // Per entry, the values its request sends back, by field.
  std::map<std::size_t, std::vector<std::pair<const Carried*, const Use*>>> uses;
  std::map<std::size_t, std::vector<const scenario::ExtractRule*>> rules;
  for (const Carried& c : p.values) {
    if (c.rule.Name.empty() || !c.anchored) continue;
    if (!c.ruleExists) rules[c.from].push_back(&c.rule);
    for (const Use& u : c.uses) uses[u.entry].push_back({&c, &u});
  }
  const bool wantSession = p.sessionCookies && har.Ex.Cookies != "session";

  std::vector<TextEdit> edits;
  bool sawEx = false;
  auto substituted = [&](std::size_t entry, std::string_view value, auto&& applies) {
    std::string s(value);
    bool changed = false;
    auto it = uses.find(entry);
    if (it == uses.end()) return std::optional<std::string>();
    for (const auto& [c, u] : it->second)
      if (applies(*u)) changed |= replaceToken(s, c->value, c->rule.Name);
    return changed ? std::optional<std::string>(text::jsonQuoted(s)) : std::nullopt;
  };
  const bool ok = walkJson(
      text,
      [&](JsonItem item, std::string_view pointer, std::string_view value, std::size_t begin,
          std::size_t end) {
        if (pointer == "/ex") {
          if (item == JsonItem::objectEnd && wantSession) {
            sawEx = true;
            auto [at, lead] = newMember(text, begin);
            edits.push_back({at, at, lead + "\"cookies\": \"session\""});
          }
          return true;
        }
        if (pointer == "/ex/cookies" && item == JsonItem::scalar) {
          sawEx = true;
          if (wantSession) edits.push_back({begin, end, "\"session\""});
          return true;
        }
        constexpr std::string_view prefix = "/log/entries/";
        if (!pointer.starts_with(prefix)) {
          if (pointer.empty() && item == JsonItem::objectEnd && wantSession && !sawEx)
            edits.push_back({begin, begin, ", \"ex\": {\"cookies\": \"session\"}"});
          return true;
        }
        std::string_view rest = pointer.substr(prefix.size());
        std::size_t entry = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), entry);
        if (ec != std::errc() || entry >= har.Log.Entries.size()) return true;
        rest = rest.substr(static_cast<std::size_t>(ptr - rest.data()));
        const scenario::Entry& e = har.Log.Entries[entry];
        if (rest.empty() && item == JsonItem::objectEnd) {
          auto r = rules.find(entry);
          if (r != rules.end() && e.Extract.empty()) {
            auto [at, lead] = newMember(text, begin);
            std::string add = lead + "\"extract\": [";
            for (std::size_t k = 0; k < r->second.size(); ++k)
              add += (k ? ", " : "") + ruleJson(*r->second[k]);
            edits.push_back({at, at, add + "]"});
          }
          return true;
        }
        if (rest == "/extract" && item == JsonItem::arrayEnd) {
          auto r = rules.find(entry);
          if (r != rules.end() && !e.Extract.empty()) {
            std::string add;
            for (const auto* rule : r->second) add += ", " + ruleJson(*rule);
            edits.push_back({begin, begin, add});
          }
          return true;
        }
        if (item != JsonItem::scalar) return true;
        std::optional<std::string> changed;
        if (rest == "/request/url") {
          changed = substituted(entry, value, [](const Use& u) { return u.field == Field::url; });
        } else if (rest == "/request/postdata/text" ||
                   (rest.starts_with("/request/postdata/params/") && rest.ends_with("/value"))) {
          changed = substituted(entry, value, [](const Use& u) { return u.field == Field::body; });
        } else if (rest.starts_with("/request/headers/") && rest.ends_with("/value")) {
          std::size_t k = 0;
          const std::string_view index = rest.substr(17);
          std::from_chars(index.data(), index.data() + index.size(), k);
          if (k < e.Request.Headers.size()) {
            const std::string& name = e.Request.Headers[k].Name;
            const bool cookie = text::iequals(name, "cookie");
            changed = substituted(entry, value, [&](const Use& u) {
              return cookie ? u.field == Field::cookie
                            : u.field == Field::header && text::iequals(u.name, name);
            });
          }
        }
        if (changed) edits.push_back({begin, end, std::move(*changed)});
        return true;
      },
      true);
  if (!ok) return Failure::wrong("Wrong scenario  the file changed or does not decode");
  return applyEdits(text, std::move(edits));
}

}  // namespace kestrun::session
