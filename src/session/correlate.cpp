// The discovery: tokens of responses found again in later requests, and the rules they get.
#include "session/correlate.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "scenario/scenario.h"
#include "session/json_walk.h"
#include "session/session.h"
#include "session/tokens.h"
#include "text/ascii.h"

namespace kestrun::session {
namespace {

// Being the largest index, it loses to a real entry in std::min and can stand for "not yet seen"
// in comparisons.
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// A value that holds separators and is still one value: a JWT (base64url parts joined by
// dots) or a base64 blob. Its parts alone would be cut out of it.
bool compoundToken(std::string_view s) {
  if (s.size() < 16) return false;
  const auto dots = static_cast<std::size_t>(std::count(s.begin(), s.end(), '.'));
  const bool base64 = s.find_first_of("+/=") != std::string_view::npos;
  if (dots > 0) {
    if (base64 || dots < 2 || dots > 4) return false;
    // Every part but the signature token-like: host names and versions are not values.
    std::size_t start = 0;
    for (std::size_t part = 0; part < dots; ++part) {
      const std::size_t end = s.find('.', start);
      if (!tokenLike(s.substr(start, end - start))) return false;
      start = end + 1;
    }
    return true;
  }
  if (!base64 || s.front() == '/') return false;
  std::size_t digits = 0, upper = 0, lowerCase = 0;
  for (char c : s) {
    digits += text::isDigit(c);
    upper += c >= 'A' && c <= 'Z';
    lowerCase += c >= 'a' && c <= 'z';
  }
  return digits > 0 && upper > 0 && lowerCase > 0;
}

bool isCompoundChar(char c) {
  return isTokenChar(c) || c == '.' || c == '+' || c == '/';
}

// The compound token starting at `start`, or "".
std::string_view compoundAt(std::string_view s, std::size_t start) {
  if (start > 0 && isCompoundChar(s[start - 1])) return {};
  std::size_t end = start;
  while (end < s.size() && isCompoundChar(s[end])) ++end;
  while (end > start && (s[end - 1] == '.' || s[end - 1] == '/' || s[end - 1] == '+')) --end;
  for (int pad = 0; pad < 2 && end < s.size() && s[end] == '='; ++pad) ++end;
  const std::string_view t = s.substr(start, end - start);
  return compoundToken(t) ? t : std::string_view{};
}

// Calls f(token, offset) for each token-like run of token characters, and for each compound
// token (which comes before its parts).
template <class F>
void forEachToken(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !isTokenChar(s[i])) i += isEscape(s, i) ? 3 : 1;
    i = std::min(i, s.size());
    const std::size_t start = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    if (i == start) continue;
    if (i < s.size() && isCompoundChar(s[i]))
      if (const std::string_view whole = compoundAt(s, start); !whole.empty()) f(whole, start);
    if (tokenLike(s.substr(start, i - start))) f(s.substr(start, i - start), start);
  }
}

// Request headers whose values are the browser's own, never a server's.
bool skippedRequestHeader(std::string_view name) {
  // Cookie is not in this list because collectUses handles that header before it asks here.
  static constexpr std::string_view skipped[] = {"host",
                                                 "user-agent",
                                                 "accept",
                                                 "accept-language",
                                                 "accept-encoding",
                                                 "referer",
                                                 "origin",
                                                 "content-type",
                                                 "content-length",
                                                 "connection",
                                                 "cache-control",
                                                 "pragma",
                                                 "if-none-match",
                                                 "if-modified-since",
                                                 "dnt",
                                                 "upgrade-insecure-requests",
                                                 "te",
                                                 "priority"};
  // HTTP/2 pseudo-headers such as :path begin with a colon. The empty test has to come first, as
  // the next one reads the first character.
  if (name.empty() || name[0] == ':') return true;
  if (text::istartsWith(name, "sec-")) return true;
  return std::any_of(std::begin(skipped), std::end(skipped),
                     [&](std::string_view s) { return text::iequals(name, s); });
}

// Response headers that carry dates and framing, never a session's values.
bool skippedResponseHeader(std::string_view name) {
  static constexpr std::string_view skipped[] = {
      "date", "expires", "last-modified", "content-length", "content-type", "age", "etag"};
  return std::any_of(std::begin(skipped), std::end(skipped),
                     [&](std::string_view s) { return text::iequals(name, s); });
}

// Together with std::equal_to<> this lets deliver look up a string_view without building a string
// for each run of a response, most of which no request needs to have sent.
struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Where the value was first handed out; entry stays none until deliver finds such a place. For a
// cookie the offset counts within the cookie's trimmed value, not within the Set-Cookie line.
struct Delivery {
  std::size_t entry = none;
  Field field = Field::body;
  std::string name;        // header or cookie name
  std::size_t offset = 0;  // in the body or the header's value
  bool whole = false;      // the token is the cookie's or the header's whole value
};

// What is known of one value: the requests that send it, the earliest of them, the delivery before
// that, and how many responses hold it. lastResponse only keeps that count right.
struct Token {
  std::vector<Use> uses;
  std::size_t firstUse = none;
  Delivery delivery;
  std::size_t responses = 0;
  std::size_t lastResponse = none;
};

using TokenMap = std::unordered_map<std::string, Token, Hash, std::equal_to<>>;

void addUse(TokenMap& tokens, std::string_view token, std::size_t entry, Field field,
            std::string_view name) {
  // Only requests create tokens here, so the map is bounded by what the requests send, and a token
  // in it has at least one use.
  Token& t = tokens[std::string(token)];
  if (!t.uses.empty()) {
    const Use& last = t.uses.back();
    // A value repeated within one header or body is one use, since replaceToken later replaces all
    // its whole occurrences there. Only the use added last is compared.
    if (last.entry == entry && last.field == field && last.name == name) return;
  }
  t.uses.push_back({entry, field, std::string(name)});
  t.firstUse = std::min(t.firstUse, entry);
}

void collectUses(const scenario::Entry& e, std::size_t j, TokenMap& tokens) {
  std::string_view url = e.Request.Url;
  const auto scheme = url.find("://");
  std::size_t pathStart = scheme == std::string_view::npos ? 0 : url.find('/', scheme + 3);
  if (pathStart == std::string_view::npos) pathStart = url.size();
  const std::size_t query = std::min(url.find('?'), url.size());
  // Path segments that name files (app.3f9a8b.js) are the deployment's, the same for everyone.
  std::string_view path = url.substr(pathStart, query > pathStart ? query - pathStart : 0);
  while (!path.empty()) {
    // The search starts at 1 because the segment keeps its leading slash: "/shop/app.3f9a8b.js"
    // splits into "/shop" and "/app.3f9a8b.js", and the second is passed over for its dot.
    const auto slash = path.find('/', 1);
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    if (segment.find('.') != std::string_view::npos) continue;
    forEachToken(segment,
                 [&](std::string_view t, std::size_t) { addUse(tokens, t, j, Field::url, {}); });
  }
  if (query < url.size())
    forEachToken(url.substr(query),
                 [&](std::string_view t, std::size_t) { addUse(tokens, t, j, Field::url, {}); });
  for (const auto& h : e.Request.Headers) {
    // Cookies are split into pairs so that each use records its cookie's name. By that name
    // discover tells a cookie the jar will send back from a value copied into some other cookie.
    if (text::iequals(h.Name, "cookie")) {
      std::string_view rest = h.Value;
      while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view pair = text::trimBlanks(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = text::trimBlanks(pair.substr(0, eq));
        forEachToken(pair.substr(eq + 1), [&](std::string_view t, std::size_t) {
          addUse(tokens, t, j, Field::cookie, name);
        });
      }
      continue;
    }
    if (skippedRequestHeader(h.Name)) continue;
    forEachToken(h.Value, [&](std::string_view t, std::size_t) {
      addUse(tokens, t, j, Field::header, h.Name);
    });
  }
  forEachToken(e.Request.PostData.Text,
               [&](std::string_view t, std::size_t) { addUse(tokens, t, j, Field::body, {}); });
}

// Notes that response i holds the token. A token no request sends is dropped at once, and the
// first fitting delivery stays, so the order in which the caller visits entries and fields decides
// which one wins.
void deliver(TokenMap& tokens, std::string_view token, std::size_t i, Field field,
             std::string_view name, std::size_t offset, bool whole) {
  auto it = tokens.find(token);
  if (it == tokens.end()) return;
  Token& t = it->second;
  // Counts responses, not occurrences: a token found five times in one response adds one. The
  // filter in discover compares this count with the number of entries.
  if (t.lastResponse != i) {
    t.lastResponse = i;
    ++t.responses;
  }
  // Only a response before the first request that sent it introduced the value.
  if (t.delivery.entry == none && i < t.firstUse)
    t.delivery = {i, field, std::string(name), offset, whole};
}

// Reads cookies, then other headers, then the body. As deliver keeps the first place, a value in
// both a cookie and the page of the same response counts as delivered by the cookie.
void collectDeliveries(const scenario::Entry& e, std::size_t i, TokenMap& tokens) {
  auto cookie = [&](std::string_view name, std::string_view value) {
    forEachToken(value, [&](std::string_view t, std::size_t at) {
      // The token is a piece of the value, so equal lengths mean that it is the whole value and
      // needs no regex.
      deliver(tokens, t, i, Field::cookie, name, at, t.size() == value.size());
    });
  };
  for (const auto& h : e.Response.Headers) {
    if (text::iequals(h.Name, "set-cookie")) {
      std::string_view pair = h.Value;
      pair = pair.substr(0, pair.find(';'));
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos)
        cookie(text::trimBlanks(pair.substr(0, eq)), text::trimBlanks(pair.substr(eq + 1)));
    }
  }
  // The recording's own cookie list comes after the Set-Cookie headers, so it only supplies what
  // those did not deliver.
  for (const auto& c : e.Response.Cookies) cookie(c.Name, c.Value);
  for (const auto& h : e.Response.Headers) {
    if (text::iequals(h.Name, "set-cookie") || skippedResponseHeader(h.Name)) continue;
    forEachToken(h.Value, [&](std::string_view t, std::size_t at) {
      deliver(tokens, t, i, Field::header, h.Name, at, t.size() == h.Value.size());
    });
  }
  // Base64 text is an encoding of the body, and its runs of letters and digits are not values the
  // server handed out.
  if (!text::iequals(e.Response.Content.Encoding, "base64"))
    forEachToken(e.Response.Content.Text, [&](std::string_view t, std::size_t at) {
      deliver(tokens, t, i, Field::body, {}, at, false);
    });
}

// The value of attribute `name` in the tag text, or "".
std::string attribute(std::string_view tag, std::string_view name) {
  // Names are searched in the lower-case copy while the value is cut from the tag itself, so both
  // must keep the same offsets.
  const std::string low = text::lowerCase(tag);
  std::size_t at = 0;
  while ((at = low.find(name, at)) != std::string::npos) {
    // A blank must come before the name; otherwise "name" would be found inside data-name.
    const bool starts =
        at > 0 && (low[at - 1] == ' ' || low[at - 1] == '\t' || low[at - 1] == '\n');
    std::size_t p = at + name.size();
    // Moved on before the checks, so that each continue resumes behind this occurrence instead of
    // finding it again.
    at = p;
    if (!starts) continue;
    while (p < tag.size() && tag[p] == ' ') ++p;
    if (p >= tag.size() || tag[p] != '=') continue;
    ++p;
    while (p < tag.size() && tag[p] == ' ') ++p;
    if (p >= tag.size()) return {};
    const char q = tag[p];
    if (q == '"' || q == '\'') {
      const auto end = tag.find(q, p + 1);
      return end == std::string_view::npos ? std::string()
                                           : std::string(tag.substr(p + 1, end - p - 1));
    }
    const auto end = tag.find_first_of(" \t\n>", p);
    return std::string(tag.substr(p, end == std::string_view::npos ? end : end - p));
  }
  return {};
}

// An XPath for a form field or a meta tag whose attribute holds the token, or "".
std::string xpathFor(std::string_view body, std::size_t offset, std::string_view token,
                     std::string& name) {
  // Looks back for the nearest tag start and forward for its end. If the tag closes before the
  // token, the token is page text and no attribute holds it; the limit of 2000 characters keeps a
  // stray < far away from counting.
  const auto lt = body.rfind('<', offset);
  if (lt == std::string_view::npos || offset - lt > 2000) return {};
  const auto gt = body.find('>', lt);
  if (gt == std::string_view::npos || gt < offset) return {};
  const std::string_view tag = body.substr(lt, gt - lt + 1);
  const std::string low = text::lowerCase(tag.substr(0, 6));
  std::string element, valueAttr;
  if (low.starts_with("<input")) {
    element = "input", valueAttr = "value";
  } else if (low.starts_with("<meta")) {
    element = "meta", valueAttr = "content";
  } else {
    return {};
  }
  // The attribute must equal the token. When the token is only a part, the XPath would extract
  // more than the request sends, and the caller goes on to the next extractor.
  if (attribute(tag, valueAttr) != token) return {};
  std::string field = attribute(tag, "name");
  // The name stands between single quotes in the XPath, so one that contains such a quote would
  // end the literal early.
  if (field.empty() || field.find('\'') != std::string::npos) return {};
  name = field;
  // For <input name="csrf" value="abc123"> this gives //input[@name='csrf']/@value, with csrf as
  // the suggested variable name.
  return "//" + element + "[@name='" + field + "']/@" + valueAttr;
}

// A JSON pointer whose value is the token, or "".
std::string pointerFor(std::string_view body, std::string_view token, std::string& name) {
  std::string found;
  walkJson(body, [&](JsonItem item, std::string_view pointer, std::string_view value, std::size_t,
                     std::size_t) {
    // Returning true continues the walk and false ends it, so the first scalar equal to the whole
    // token is taken.
    if (item != JsonItem::scalar || value != token) return true;
    found = pointer;
    return false;
  });
  if (!found.empty()) {
    std::string_view last = found;
    last = last.substr(last.rfind('/') + 1);
    // A last step made of digits is an array index and says nothing about the value: /user/token
    // suggests the name token, /items/0 suggests none.
    if (!last.empty() && !std::all_of(last.begin(), last.end(), text::isDigit)) name = last;
  }
  return found;
}

// The characters of values like `token`, as a regex class.
std::string valueClass(std::string_view token) {
  if (token.find_first_of("+/=") != std::string_view::npos) return "[A-Za-z0-9+/=_-]";
  if (token.find('.') != std::string_view::npos) return "[A-Za-z0-9_.-]";
  return "[A-Za-z0-9_-]";
}

// A run of token characters that holds a value rather than a name: it changes with the
// session, so a rule must not spell it out.
bool valueLike(std::string_view run) {
  return tokenLike(run) || std::count_if(run.begin(), run.end(), text::isDigit) >= 3;
}

// True when the first match of `prefix` and the capture in `text` captures at `offset`.
bool firstMatchAt(std::string_view text, const std::string& pattern, std::size_t offset) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  re2::StringPiece group[2];
  if (!re.ok() || !re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                            RE2::UNANCHORED, group, 2))
    return false;
  return group[1].data() == text.data() + offset;
}

// A regex that finds the token at `offset` of `text` first, anchored on what does not change
// with the session: the name of the query field or JSON member before it, else the literal
// text before it (8 characters at least, whole words), with any other value in it matched by
// its class. "" when no such anchor finds this occurrence first.
std::string regexFor(std::string_view text, std::size_t offset, std::string_view token,
                     std::string* anchorName = nullptr) {
  const std::string capture = "(" + valueClass(token) + "+)";
  auto quote = [](std::string_view s) {
    return RE2::QuoteMeta(re2::StringPiece(s.data(), s.size()));
  };
  auto nameBefore = [&](std::size_t end) {
    std::size_t b = end;
    while (b > 0 && (isTokenChar(text[b - 1]) || text[b - 1] == '.' || text[b - 1] == '[' ||
                     text[b - 1] == ']'))
      --b;
    return b;
  };
  // A query or form field: [?&;]name=value.
  if (offset > 0 && text[offset - 1] == '=') {
    const std::size_t b = nameBefore(offset - 1);
    const std::string_view name = text.substr(b, offset - 1 - b);
    if (!name.empty() && !valueLike(name) && (b == 0 || std::strchr("?&;", text[b - 1]))) {
      const std::string re = std::string(b == 0 ? "(?:^|[?&;])" : "[?&;]") + quote(name) + "=";
      if (firstMatchAt(text, re + capture, offset)) {
        if (anchorName != nullptr) *anchorName = name;
        return re + capture;
      }
    }
  }
  // A JSON member's whole string: "name": "value".
  if (offset > 0 && text[offset - 1] == '"' && offset + token.size() < text.size() &&
      text[offset + token.size()] == '"') {
    std::size_t p = offset - 1;
    while (p > 0 && text::isJsonSpace(text[p - 1])) --p;
    if (p > 0 && text[p - 1] == ':') {
      --p;
      while (p > 0 && text::isJsonSpace(text[p - 1])) --p;
      if (p > 1 && text[p - 1] == '"') {
        const auto open = text.rfind('"', p - 2);
        const std::string_view name = open == std::string_view::npos
                                          ? std::string_view{}
                                          : text.substr(open + 1, p - 2 - open);
        if (!name.empty() && name.size() <= 64 && name.find('\\') == std::string_view::npos &&
            !valueLike(name)) {
          const std::string re = "\"" + quote(name) + "\"\\s*:\\s*\"";
          if (firstMatchAt(text, re + capture, offset)) {
            if (anchorName != nullptr) *anchorName = name;
            return re + capture;
          }
        }
      }
    }
  }
  // The text before it, unit by unit: a run of token characters or one other character.
  std::string prefix;
  std::size_t literal = 0;
  bool named = false;
  std::size_t at = offset;
  for (int units = 0; units < 32 && at > 0 && text[at - 1] != '\n'; ++units) {
    if (isTokenChar(text[at - 1])) {
      std::size_t b = at;
      while (b > 0 && isTokenChar(text[b - 1])) --b;
      const std::string_view run = text.substr(b, at - b);
      if (valueLike(run)) {
        prefix.insert(0, "[A-Za-z0-9_-]+");
      } else {
        prefix.insert(0, quote(run));
        literal += run.size();
        named = named || std::any_of(run.begin(), run.end(), text::isAlpha);
      }
      at = b;
    } else {
      prefix.insert(0, quote(text.substr(at - 1, 1)));
      ++literal;
      --at;
    }
    if (named && literal >= 8 && firstMatchAt(text, prefix + capture, offset))
      return prefix + capture;
  }
  if (at == 0) prefix.insert(0, "^");
  if ((named && literal >= 3) || at == 0)
    if (firstMatchAt(text, prefix + capture, offset)) return prefix + capture;
  return {};
}

// The name of the form or query field the first use sends the value in, or "".
std::string fieldNameAtUse(const scenario::Entry& e, const Use& use, std::string_view value) {
  std::string_view s = use.field == Field::url    ? std::string_view(e.Request.Url)
                       : use.field == Field::body ? std::string_view(e.Request.PostData.Text)
                                                  : std::string_view{};
  const auto at = s.find(value);
  // In "a=1&csrf=abc123" the value is at 9 with = before it, the last separator is at 3, and the
  // name is the four characters from 4: csrf. A header or cookie use leaves the text empty and
  // ends here without a name.
  if (at == std::string_view::npos || at == 0 || s[at - 1] != '=') return {};
  const auto start = s.find_last_of("?&;", at - 1);
  const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
  return std::string(s.substr(from, at - 1 - from));
}

std::string cleanName(std::string_view s) {
  std::string out;
  // The name is written between double braces in the requests, so other characters become an
  // underscore. The cut to 40 comes before discover adds a suffix, which may make the final name
  // longer.
  for (char c : s) out += text::isAlnum(c) || c == '_' || c == '-' || c == '.' ? c : '_';
  return out.substr(0, 40);
}

}  // namespace

bool tokenLike(std::string_view s) {
  if (s.size() < 6 || s.size() > 4096) return false;
  std::size_t digits = 0, upper = 0, lowerCase = 0;
  for (char c : s) {
    if (text::isDigit(c))
      ++digits;
    else if (c >= 'A' && c <= 'Z')
      ++upper;
    else if (c >= 'a' && c <= 'z')
      ++lowerCase;
  }
  // A run of digits alone needs 8, so 123456 is refused while abc123 passes below. A date such as
  // 2024-01-15 has neither letters nor digits alone and fails all three tests.
  if (digits == s.size()) return s.size() >= 8;
  if (digits > 0 && upper + lowerCase > 0) return true;
  return s.size() >= 16 && upper > 0 && lowerCase > 0;
}

bool dynamicLooking(std::string_view s) {
  if (compoundToken(s)) return true;
  if (s.size() < 12) return false;
  // Random text changes between lower case, upper case and digits often; a name made of
  // words (tdv2-applet-content) seldom.
  auto kind = [](char c) { return text::isDigit(c) ? 1 : c >= 'A' && c <= 'Z' ? 2 : 3; };
  std::size_t changes = 0, digits = 0, letters = 0;
  int last = 0;
  for (char c : s) {
    if (!text::isAlnum(c)) continue;
    digits += text::isDigit(c);
    letters += text::isAlpha(c);
    if (last != 0 && kind(c) != last) ++changes;
    last = kind(c);
  }
  return digits > 0 && letters > 0 && changes >= std::max<std::size_t>(3, s.size() / 6);
}

namespace {

// Values sent that no earlier response delivered, with a hint at their origin.
void collectUnfound(const std::vector<scenario::Entry>& entries, const TokenMap& tokens,
                    bool noBodies, std::vector<Unfound>& out, std::vector<Unfound>& numbers) {
  for (const auto& [value, t] : tokens) {
    if (t.delivery.entry != none || t.uses.empty()) continue;
    if (std::all_of(value.begin(), value.end(), text::isDigit)) {
      numbers.push_back({value, t.uses, {}});
      continue;
    }
    if (!dynamicLooking(value)) continue;
    Unfound u{value, t.uses, {}};
    const bool cookie = std::any_of(t.uses.begin(), t.uses.end(),
                                    [](const Use& use) { return use.field == Field::cookie; });
    // The last response before the first use whose body the recorder left out.
    std::size_t dropped = none;
    for (std::size_t i = 0; i < t.firstUse && i < entries.size(); ++i)
      if (entries[i].Response.Content.Text.empty() && entries[i].Response.Content.Size > 0)
        dropped = i;
    u.hint = cookie            ? "a cookie from before the recording or a script: an intro script"
             : noBodies        ? "a recording with bodies"
             : dropped != none ? "the body of entry " + std::to_string(dropped + 1) +
                                     ", left out of the recording"
                               : "made by a page script or typed in: a script or a data column";
    out.push_back(std::move(u));
  }
  // A compound value's parts are not listed beside it.
  std::erase_if(out, [&](const Unfound& u) {
    return std::any_of(out.begin(), out.end(), [&](const Unfound& o) {
      return o.value.size() > u.value.size() && compoundToken(o.value) &&
             o.value.find(u.value) != std::string::npos;
    });
  });
  std::sort(out.begin(), out.end(), [](const Unfound& a, const Unfound& b) {
    return a.uses.front().entry != b.uses.front().entry
               ? a.uses.front().entry < b.uses.front().entry
               : a.value < b.value;
  });
}

// True when no response has a body though some should: the recorder left them out.
bool withoutBodies(const std::vector<scenario::Entry>& entries) {
  bool expected = false;
  for (const auto& e : entries) {
    if (!e.Response.Content.Text.empty()) return false;
    expected = expected || e.Response.Content.Size > 0;
  }
  return expected;
}

}  // namespace

Proposal discover(const scenario::HARex& har) {
  const auto& entries = har.Log.Entries;
  TokenMap tokens;
  for (std::size_t j = 0; j < entries.size(); ++j) collectUses(entries[j], j, tokens);
  for (std::size_t i = 0; i < entries.size(); ++i) collectDeliveries(entries[i], i, tokens);

  struct Found {
    const std::string* value;
    Token* token;
  };
  std::vector<Found> found;
  for (auto& [value, t] : tokens) {
    if (t.delivery.entry == none) continue;
    // A value every response carries is the site's, not the session's.
    if (entries.size() >= 2 && t.responses == entries.size()) continue;
    found.push_back({&value, &t});
  }
  // The longest delivered value wins over its parts: a JWT is one value, not three.
  std::vector<const std::string*> compounds;
  for (const Found& f : found)
    if (compoundToken(*f.value)) compounds.push_back(f.value);
  if (!compounds.empty())
    std::erase_if(found, [&](const Found& f) {
      return std::any_of(compounds.begin(), compounds.end(), [&](const std::string* c) {
        return c->size() > f.value->size() && c->find(*f.value) != std::string::npos;
      });
    });
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.token->delivery.entry != b.token->delivery.entry)
      return a.token->delivery.entry < b.token->delivery.entry;
    auto rank = [](Field f) { return f == Field::cookie ? 0 : f == Field::header ? 1 : 2; };
    if (a.token->delivery.field != b.token->delivery.field)
      return rank(a.token->delivery.field) < rank(b.token->delivery.field);
    return a.token->delivery.offset < b.token->delivery.offset;
  });

  Proposal proposal;
  proposal.noBodies = withoutBodies(entries);
  collectUnfound(entries, tokens, proposal.noBodies, proposal.unfound, proposal.numbers);
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, int> nextSuffix;
  for (const auto& e : entries)
    for (const auto& r : e.Extract) names.insert(r.Name);
  for (const Found& f : found) {
    const Token& t = *f.token;
    const Delivery& d = t.delivery;
    Carried c;
    c.value = *f.value;
    c.from = d.entry;
    for (const Use& u : t.uses) {
      if (u.entry <= d.entry) continue;
      if (d.field == Field::cookie && u.field == Field::cookie && u.name == d.name)
        c.jarUses.push_back(u.entry);
      else
        c.uses.push_back(u);
    }
    if (d.field == Field::cookie) {
      c.cookie = d.name;
      if (!c.jarUses.empty()) proposal.sessionCookies = true;
    }
    if (c.uses.empty()) {
      // One row per cookie the jar carries, however many token-like parts its value has.
      const bool seen =
          std::any_of(proposal.values.begin(), proposal.values.end(), [&](const Carried& o) {
            return o.rule.Name.empty() && o.from == c.from && o.cookie == c.cookie;
          });
      if (!seen) proposal.values.push_back(std::move(c));
      continue;
    }
    const scenario::Entry& e = entries[d.entry];
    std::string name;
    scenario::ExtractRule& r = c.rule;
    auto sameRule = [&](const scenario::ExtractRule& o) {
      return o.From == r.From && o.Regex == r.Regex && o.Xpath == r.Xpath && o.Json == r.Json;
    };
    switch (d.field) {
      case Field::cookie:
        r.From = "cookie:" + d.name;
        name = d.name;
        // Part of the cookie's value: the narrowest regex within it.
        if (!d.whole)
          for (const auto& h : e.Response.Headers) {
            if (!text::iequals(h.Name, "set-cookie")) continue;
            std::string_view v = h.Value;
            v = v.substr(0, v.find(';'));
            const auto eq = v.find('=');
            if (eq == std::string_view::npos || text::trimBlanks(v.substr(0, eq)) != d.name)
              continue;
            r.Regex = regexFor(text::trimBlanks(v.substr(eq + 1)), d.offset, *f.value);
            c.anchored = !r.Regex.empty();
            break;
          }
        break;
      case Field::header: {
        r.From = "header:" + d.name;
        if (!d.whole)
          for (const auto& h : e.Response.Headers)
            if (h.Name == d.name) {
              r.Regex = regexFor(h.Value, d.offset, *f.value);
              c.anchored = !r.Regex.empty();
              break;
            }
        break;
      }
      case Field::body:
      case Field::url: {
        r.From = "body";
        const std::string_view body = e.Response.Content.Text;
        r.Xpath = xpathFor(body, d.offset, *f.value, name);
        if (r.Xpath.empty()) r.Json = pointerFor(body, *f.value, name);
        if (r.Xpath.empty() && r.Json.empty()) {
          r.Regex = regexFor(body, d.offset, *f.value, &name);
          c.anchored = !r.Regex.empty();
        }
        break;
      }
    }
    // A rule the entry already has keeps its name and is not written again.
    auto known = std::find_if(e.Extract.begin(), e.Extract.end(), sameRule);
    if (known != e.Extract.end()) {
      r.Name = known->Name;
      c.ruleExists = true;
      proposal.values.push_back(std::move(c));
      continue;
    }
    for (const Use& u : c.uses) {
      if (!name.empty()) break;
      name = fieldNameAtUse(entries[u.entry], u, *f.value);
    }
    if (name.empty() && d.field == Field::header) name = text::lowerCase(d.name);
    name = cleanName(name.empty() ? "value" : name);
    std::string unique = name;
    for (int& n = nextSuffix.try_emplace(name, 2).first->second; names.count(unique); ++n)
      unique = name + "_" + std::to_string(n);
    names.insert(unique);
    r.Name = unique;
    proposal.values.push_back(std::move(c));
  }
  return proposal;
}

namespace {

// The names a use sends `value` under: the query or form field, the JSON member, the header
// (and the header without its X- prefix), the cookie.
std::vector<std::string> namesAtUse(const scenario::Entry& e, const Use& u,
                                    std::string_view value) {
  std::vector<std::string> names;
  if (std::string field = fieldNameAtUse(e, u, value); !field.empty()) names.push_back(field);
  if (u.field == Field::body) {
    std::string member;
    pointerFor(e.Request.PostData.Text, value, member);
    if (!member.empty()) names.push_back(member);
  }
  if (u.field == Field::header || u.field == Field::cookie) names.push_back(u.name);
  if (u.field == Field::header && text::istartsWith(u.name, "x-"))
    names.push_back(text::lowerCase(u.name.substr(2)));
  return names;
}

// Where the response's body gives a value under `name`: its offset and text.
std::optional<std::pair<std::size_t, std::string>> valueByName(std::string_view body,
                                                               const std::string& name) {
  const std::string n = RE2::QuoteMeta(name);
  const std::string patterns[] = {
      "(?i)<input[^>]*\\bname=[\"']" + n + "[\"'][^>]*\\bvalue=[\"']([^\"']+)",
      "(?i)<input[^>]*\\bvalue=[\"']([^\"']+)[\"'][^>]*\\bname=[\"']" + n + "[\"']",
      "(?i)<meta[^>]*\\bname=[\"']" + n + "[\"'][^>]*\\bcontent=[\"']([^\"']+)",
      "(?i)<meta[^>]*\\bcontent=[\"']([^\"']+)[\"'][^>]*\\bname=[\"']" + n + "[\"']",
      "\"" + n + "\"\\s*:\\s*\"([^\"]+)\"",
      "[?&;]" + n + "=([A-Za-z0-9_.+/=-]+)",
  };
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& pattern : patterns) {
    const RE2 re(pattern, options);
    re2::StringPiece group[2];
    if (re.ok() && re.Match(re2::StringPiece(body.data(), body.size()), 0, body.size(),
                            RE2::UNANCHORED, group, 2))
      return std::make_pair(static_cast<std::size_t>(group[1].data() - body.data()),
                            std::string(group[1].data(), group[1].size()));
  }
  return std::nullopt;
}

}  // namespace

bool ruleFinds(const scenario::ExtractRule& rule, const Replayed& response) {
  if (!response.sent) return false;
  scenario::HARex one;
  one.Log.Entries.resize(1);
  one.Log.Entries[0].Extract = {rule};
  auto plan = makeSessionPlan(one);
  if (!plan || plan->rules.empty() || plan->rules[0].empty()) return false;
  const Rule& r = plan->rules[0][0];
  if (r.xpath) {
    const xpath::CheckResult check = xpath::GetByXpath(response.body, *r.xpath);
    return !check.error && refine(r, check.value).has_value();
  }
  static const std::vector<std::pair<std::string, std::string>> none;
  return extractValue(r, {"", response.headers ? *response.headers : none, response.body})
      .has_value();
}

std::vector<Carried> findInReplay(const scenario::HARex& har, const Proposal& p,
                                  const std::vector<Replayed>& replay) {
  const auto& entries = har.Log.Entries;
  struct Wanted {
    const std::string* value;
    const std::vector<Use>* uses;
  };
  std::vector<Wanted> wanted;
  for (const Unfound& u : p.unfound) wanted.push_back({&u.value, &u.uses});
  for (const Unfound& u : p.numbers) wanted.push_back({&u.value, &u.uses});
  for (const Carried& c : p.values)
    if (!c.anchored) wanted.push_back({&c.value, &c.uses});
  std::unordered_set<std::string> names;
  for (const auto& e : entries)
    for (const auto& r : e.Extract) names.insert(r.Name);
  for (const Carried& c : p.values)
    if (c.anchored) names.insert(c.rule.Name);

  std::vector<Carried> found;
  for (const Wanted& w : wanted) {
    if (w.uses->empty()) continue;
    const std::size_t firstUse = w.uses->front().entry;
    std::vector<std::string> sentAs;
    for (const Use& u : *w.uses)
      if (u.entry < entries.size())
        for (std::string& n : namesAtUse(entries[u.entry], u, *w.value)) sentAs.push_back(n);
    Carried c;
    // The latest response before the first use that gives a value under one of the names.
    for (std::size_t k = std::min(firstUse, replay.size()); k-- > 0 && c.rule.From.empty();) {
      if (!replay[k].sent) continue;
      const std::string_view body = replay[k].body;
      for (const std::string& name : sentAs) {
        if (replay[k].headers != nullptr)
          for (const auto& [h, v] : *replay[k].headers)
            if (text::iequals(h, name) && !v.empty() && v != *w.value) c.rule.From = "header:" + h;
        if (c.rule.From.empty()) {
          // The same value live as recorded is the site's, not the session's.
          auto at = valueByName(body, name);
          if (!at || at->second == *w.value) continue;
          std::string ruleName;
          scenario::ExtractRule& r = c.rule;
          r.Xpath = xpathFor(body, at->first, at->second, ruleName);
          if (r.Xpath.empty()) r.Json = pointerFor(body, at->second, ruleName);
          if (r.Xpath.empty() && r.Json.empty()) r.Regex = regexFor(body, at->first, at->second);
          if (r.Xpath.empty() && r.Json.empty() && r.Regex.empty()) continue;
          r.From = "body";
        }
        c.rule.Name = cleanName(name);
        c.from = k;
        break;
      }
    }
    if (c.rule.From.empty()) continue;
    c.value = *w.value;
    for (const Use& u : *w.uses)
      if (u.entry > c.from) c.uses.push_back(u);
    std::string unique = c.rule.Name;
    for (int n = 2; names.count(unique); ++n) unique = c.rule.Name + "_" + std::to_string(n);
    names.insert(unique);
    c.rule.Name = unique;
    found.push_back(std::move(c));
  }
  return found;
}

}  // namespace kestrun::session
