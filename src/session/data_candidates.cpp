// Candidates found in form and JSON bodies by the names of what people type.
#include "session/data_candidates.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <set>

#include "base/replace_file.h"
#include "session/json_walk.h"
#include "session/session.h"
#include "text/ascii.h"
#include "text/json_string.h"
#include "text/quote.h"

namespace kestrun::session {
namespace {

// What a person types in a sign-in or a payment form.
bool namedLikeInput(std::string_view name) {
  std::string lower;
  for (char c : name) lower += text::toLower(c);
  for (std::string_view word : {"user", "login", "mail", "pass", "pwd", "account", "card"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string formDecoded(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() && text::isHex(v[i + 1]) && text::isHex(v[i + 2])) {
      out += static_cast<char>(text::hexValue(v[i + 1]) * 16 + text::hexValue(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Calls f(name, value begin, value end) for each name=value pair of a form text.
template <class F>
void forEachPair(std::string_view text, F&& f) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    const std::size_t eq = text.substr(at, end - at).find('=');
    if (eq != std::string_view::npos) f(formDecoded(text.substr(at, eq)), at + eq + 1, end);
    at = end + 1;
  }
}

bool jsonBody(const scenario::PostData& d) {
  std::string lower;
  for (char c : d.MimeType) lower += text::toLower(c);
  return lower.find("json") != std::string::npos;
}

// The last token of a JSON pointer, "~1" and "~0" decoded.
std::string lastToken(std::string_view pointer) {
  const std::string_view raw = pointer.substr(pointer.rfind('/') + 1);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '~' && i + 1 < raw.size()) {
      out += raw[++i] == '1' ? '/' : '~';
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Calls f(name, value, place, begin, end) for each input of `text` in `place`: the value's
// bytes as they stand in the text (a JSON string literal with its quotes).
template <class F>
void forEachInput(std::string_view text, InputPlace place, F&& f) {
  if (place == InputPlace::json) {
    walkJson(text, [&](JsonItem item, std::string_view pointer, std::string_view value,
                       std::size_t begin, std::size_t end) {
      if (item == JsonItem::scalar && !pointer.empty() && text[begin] == '"')
        f(lastToken(pointer), std::string(value), begin, end);
      return true;
    });
    return;
  }
  std::size_t from = 0;
  if (place == InputPlace::query) {
    from = text.find('?');
    if (from == std::string_view::npos) return;
    text = text.substr(0, text.find('#'));
    ++from;
  }
  forEachPair(text.substr(from), [&](const std::string& name, std::size_t b, std::size_t e) {
    f(name, formDecoded(text.substr(from + b, e - b)), from + b, from + e);
  });
}

// The places of a request that can hold inputs, with their text.
template <class F>
void forEachPlace(const scenario::Request& r, F&& f) {
  f(InputPlace::query, std::string_view(r.Url));
  if (bodyPlace(r.PostData.MimeType) == Place::form)
    f(InputPlace::form, std::string_view(r.PostData.Text));
  else if (jsonBody(r.PostData))
    f(InputPlace::json, std::string_view(r.PostData.Text));
}

std::string columnName(std::string_view field, const std::vector<DataCandidate>& taken) {
  std::string base;
  for (char c : field) base += text::isAlnum(c) || c == '_' || c == '-' ? c : '_';
  std::string name = base;
  for (int n = 2;; ++n) {
    const bool used = std::any_of(taken.begin(), taken.end(),
                                  [&](const DataCandidate& c) { return c.column == name; });
    if (!used) return name;
    name = base + "_" + std::to_string(n);
  }
}

const DataCandidate* candidateFor(const DataProposal& p, std::string_view field,
                                  std::string_view value) {
  for (const DataCandidate& c : p.candidates)
    if (c.field == field && c.value == value) return &c;
  return nullptr;
}

// `text` with the candidates' values in `place` replaced by their placeholders.
std::string replaced(std::string_view text, InputPlace place, const DataProposal& p) {
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> edits;
  forEachInput(
      text, place,
      [&](const std::string& name, const std::string& value, std::size_t b, std::size_t e) {
        if (const DataCandidate* c = candidateFor(p, name, value)) {
          const std::string use = "{{" + p.source + "." + c->column + "}}";
          edits.push_back({{b, e}, place == InputPlace::json ? "\"" + use + "\"" : use});
        }
      });
  std::string out(text);
  for (auto it = edits.rbegin(); it != edits.rend(); ++it)
    out.replace(it->first.first, it->first.second - it->first.first, it->second);
  return out;
}

std::string csvField(std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

DataProposal proposeData(const scenario::HARex& har, const Proposal& carried) {
  DataProposal p;
  if (har.Ex.Data.contains(p.source)) return p;
  std::set<std::string_view> delivered;
  for (const Carried& c : carried.values) delivered.insert(c.value);
  for (std::size_t i = 0; i < har.Log.Entries.size(); ++i) {
    forEachPlace(har.Log.Entries[i].Request, [&](InputPlace place, std::string_view text) {
      forEachInput(
          text, place,
          [&](const std::string& name, const std::string& value, std::size_t, std::size_t) {
            if (!namedLikeInput(name) || value.empty() || value.find("{{") != std::string::npos ||
                delivered.contains(value))
              return;
            auto* c = const_cast<DataCandidate*>(candidateFor(p, name, value));
            if (c == nullptr) {
              p.candidates.push_back({name, columnName(name, p.candidates), value, {}});
              c = &p.candidates.back();
            }
            if (c->uses.empty() || c->uses.back().entry != i || c->uses.back().place != place)
              c->uses.push_back({i, place});
          });
    });
  }
  return p;
}

std::string formatDataProposal(const DataProposal& p) {
  if (p.candidates.empty()) return {};
  std::string out = "Data candidates: " + std::to_string(p.candidates.size()) +
                    " (what the recording's user typed, which every user sends as recorded)\n";
  std::vector<std::array<std::string, 3>> rows{{"column", "value", "sent in entry"}};
  for (const DataCandidate& c : p.candidates) {
    std::string uses;
    for (const InputUse& u : c.uses)
      uses += (uses.empty() ? "" : ", ") + std::to_string(u.entry + 1) +
              (u.place == InputPlace::query ? " url" : " body");
    const std::string value = c.value.size() > 16 ? c.value.substr(0, 13) + "..." : c.value;
    rows.push_back({"{{" + p.source + "." + c.column + "}}", text::escapeControls(value), uses});
  }
  std::size_t w0 = 0, w1 = 0;
  for (const auto& r : rows) {
    w0 = std::max(w0, r[0].size());
    w1 = std::max(w1, r[1].size());
  }
  for (const auto& r : rows)
    out += "  " + r[0] + std::string(w0 - r[0].size() + 2, ' ') + r[1] +
           std::string(w1 - r[1].size() + 2, ' ') + r[2] + "\n";
  out += "write puts them in a one-row CSV of the data source \"" + p.source +
         "\" (per-user, wrapping): add a row per user and set \"exhausted\": \"stop\".\n";
  return out;
}

std::string candidateCsv(const DataProposal& p) {
  std::string header, row;
  for (const DataCandidate& c : p.candidates) {
    header += (header.empty() ? "" : ",") + csvField(c.column);
    row += (row.empty() ? "" : ",") + csvField(c.value);
  }
  return header + "\r\n" + row + "\r\n";
}

Result<std::string> writeDataProposal(std::string_view text, const DataProposal& p,
                                      const scenario::HARex& har, const std::string& csvFile) {
  std::vector<TextEdit> edits;
  const std::string member = text::jsonQuoted(p.source) +
                             ": {\"file\": " + text::jsonQuoted(csvFile) +
                             ", \"mode\": \"per-user\", \"exhausted\": \"wrap\"}";
  // A member added at the end of the object whose closing brace is at `brace`.
  auto append = [&](std::size_t brace, const std::string& m) {
    std::size_t at = brace;
    while (at > 0 && text::isJsonSpace(text[at - 1])) --at;
    edits.push_back({at, at, (text[at - 1] == '{' ? "" : ", ") + m});
  };
  bool sawData = false;
  const bool ok = walkJson(
      text,
      [&](JsonItem item, std::string_view pointer, std::string_view value, std::size_t begin,
          std::size_t end) {
        if (item == JsonItem::objectEnd && pointer == "/ex/data") {
          sawData = true;
          append(begin, member);
        } else if (item == JsonItem::objectEnd && pointer == "/ex" && !sawData) {
          append(begin, "\"data\": {" + member + "}");
        }
        constexpr std::string_view prefix = "/log/entries/";
        if (item != JsonItem::scalar || !pointer.starts_with(prefix)) return true;
        std::string_view rest = pointer.substr(prefix.size());
        std::size_t entry = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), entry);
        if (ec != std::errc() || entry >= har.Log.Entries.size()) return true;
        rest = rest.substr(static_cast<std::size_t>(ptr - rest.data()));
        const scenario::Request& r = har.Log.Entries[entry].Request;
        std::string now(value);
        if (rest == "/request/url") {
          now = replaced(value, InputPlace::query, p);
        } else if (rest == "/request/postdata/text") {
          forEachPlace(r, [&](InputPlace place, std::string_view) {
            if (place != InputPlace::query) now = replaced(value, place, p);
          });
        } else if (rest.starts_with("/request/postdata/params/") && rest.ends_with("/value")) {
          std::size_t k = 0;
          const std::string_view index = rest.substr(25);
          std::from_chars(index.data(), index.data() + index.size(), k);
          if (k < r.PostData.Params.size())
            if (const DataCandidate* c = candidateFor(p, r.PostData.Params[k].Name, value))
              now = "{{" + p.source + "." + c->column + "}}";
        }
        if (now != value) edits.push_back({begin, end, text::jsonQuoted(now)});
        return true;
      },
      true);
  if (!ok) return Failure::wrong("Wrong scenario  the file changed or does not decode");
  return applyEdits(text, std::move(edits));
}

Result<std::string> withDataProposal(std::string text, const DataProposal& p,
                                     const scenario::HARex& har, const std::string& name) {
  if (p.candidates.empty()) return text;
  const std::filesystem::path scenarioPath(name);
  const std::string csvFile = scenarioPath.stem().string() + "-" + p.source + ".csv";
  auto written = writeDataProposal(text, p, har, csvFile);
  if (!written) return written.error();
  // The file first: the scenario never names a file that is not there.
  const std::string csvPath = (scenarioPath.parent_path() / csvFile).string();
  // Recorded credentials: like the backup, never written through a link planted in its place,
  // and with the recording's own permission bits.
  if (auto r = writeBackup(csvPath, candidateCsv(p), name); !r)
    return Failure::fatal(r.error().text);
  return written;
}

}  // namespace kestrun::session
