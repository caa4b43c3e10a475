// Extract rules compiled and applied, and the {{...}} placeholders of a request filled.
#include "session/session.h"

#include <re2/re2.h>

#include "session/json_walk.h"
#include "text/ascii.h"

namespace kestrun::session {
namespace {

// Braces are excluded, so a name can never contain the marks that delimit its use.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(text::isAlnum(c) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// The value of the rule's first group, or the whole match when it has none.
std::optional<std::string> applyRegex(const RE2& re, std::string_view text) {
  // Slot 0 receives the whole match and slot 1 the first group, so n both limits what is filled
  // and, less one, selects the result.
  re2::StringPiece groups[2];
  const int n = re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups,
                n))
    return std::nullopt;
  const re2::StringPiece& g = groups[n - 1];
  return std::string(g.data(), g.size());
}

Result<Rule> compileRule(const scenario::ExtractRule& r, SessionPlan& plan) {
  if (!validName(r.Name))
    return Failure::fatal("name \"" + r.Name + "\" is not made of letters, digits, _ - .");
  Rule rule;
  std::string_view from = r.From;
  if (from == "body") {
    rule.source = Source::body;
  } else if (from == "url") {
    // Both prefixes below are seven characters long; a bare "header:" or "cookie:" names nothing
    // and falls through to the error.
    rule.source = Source::url;
  } else if (text::istartsWith(from, "header:") && from.size() > 7) {
    rule.source = Source::header;
    rule.sourceName = from.substr(7);
  } else if (text::istartsWith(from, "cookie:") && from.size() > 7) {
    rule.source = Source::cookie;
    rule.sourceName = from.substr(7);
  } else {
    return Failure::fatal("from \"" + r.From + "\" is none of body, url, header:NAME, cookie:NAME");
  }
  // Counts the extraction methods given. Two are accepted only as regex with xpath, where the
  // regex works on the text of the node.
  const int ways = !r.Regex.empty() + !r.Xpath.empty() + !r.Json.empty();
  if (ways > 1 && !(ways == 2 && !r.Regex.empty() && !r.Xpath.empty()))
    return Failure::fatal("one of regex, xpath and json only (regex may refine an xpath)");
  if ((!r.Xpath.empty() || !r.Json.empty()) && rule.source != Source::body)
    return Failure::fatal("xpath and json read the body only");
  // A url, header or cookie rule may have no method at all: its whole value is then taken.
  if (ways == 0 && rule.source == Source::body)
    return Failure::fatal("a body rule needs a regex, an xpath or a json pointer");
  if (!r.Regex.empty()) {
    RE2::Options options;
    // A bad pattern is reported through the Failure below, so RE2 need not log it too.
    options.set_log_errors(false);
    auto re = std::make_shared<RE2>(r.Regex, options);
    if (!re->ok()) return Failure::fatal("regex: " + re->error());
    if (re->NumberOfCapturingGroups() > 1)
      return Failure::fatal("regex: at most one capturing group");
    rule.regex = std::move(re);
  }
  if (!r.Xpath.empty()) {
    xpath::CompileResult c = xpath::compile(r.Xpath);
    if (!c.path) return Failure::fatal(c.error);
    rule.xpath = std::move(c.path);
  }
  if (!r.Json.empty()) {
    if (r.Json[0] != '/') return Failure::fatal("json: a pointer starts with /");
    rule.pointer = r.Json;
    rule.json = true;
  }
  // Rules with the same name share one variable, so several entries can set it. This comes last so
  // that a rejected rule adds no name.
  auto known = plan.find(r.Name);
  if (known) {
    rule.variable = *known;
  } else {
    rule.variable = plan.names.size();
    plan.names.push_back(r.Name);
  }
  return rule;
}

}  // namespace

std::optional<std::size_t> SessionPlan::find(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

namespace {

// A {{...}} the plan fills: a variable, or a column of a data source.
struct Ref {
  bool data = false;
  std::size_t index = 0;  // the variable, or the source
  std::size_t column = 0;
};

std::optional<Ref> resolve(std::string_view name, const SessionPlan& plan) {
  if (auto v = plan.find(name)) return Ref{false, *v, 0};
  if (plan.data == nullptr) return std::nullopt;
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto source = plan.data->find(name.substr(0, dot));
  if (!source) return std::nullopt;
  const auto column = plan.data->sources()[*source].table.column(name.substr(dot + 1));
  if (!column) return std::nullopt;
  return Ref{true, *source, *column};
}

// Calls f(name, start, end) for each {{name}} in order.
template <class F>
void forEachName(std::string_view text, F&& f) {
  std::size_t at = 0;
  while ((at = text.find("{{", at)) != std::string_view::npos) {
    const std::size_t close = text.find("}}", at + 2);
    if (close == std::string_view::npos) return;
    if (f(text.substr(at + 2, close - at - 2), at, close + 2))
      at = close + 2;
    else
      at += 2;
  }
}

// The first {{source.column}} of a source that lacks the column, as the failure it is.
std::optional<Failure> missingColumn(std::string_view text, const DataSet& data,
                                     std::size_t entry) {
  std::optional<Failure> found;
  forEachName(text, [&](std::string_view name, std::size_t, std::size_t) {
    const std::size_t dot = name.find('.');
    if (found || dot == std::string_view::npos) return false;
    const auto source = data.find(name.substr(0, dot));
    if (!source) return false;
    const DataSource& s = data.sources()[*source];
    if (s.table.column(name.substr(dot + 1))) return true;
    std::string columns;
    for (const std::string& c : s.table.columns) columns += (columns.empty() ? "" : ", ") + c;
    found = Failure::fatal(s.file + ": no column \"" + std::string(name.substr(dot + 1)) +
                           "\" (entry " + std::to_string(entry + 1) + " names {{" +
                           std::string(name) + "}}; the columns are " + columns + ")");
    return false;
  });
  return found;
}

}  // namespace

Result<SessionPlan> makeSessionPlan(const scenario::HARex& scenario, const DataSet* data) {
  SessionPlan plan;
  const std::string& mode = scenario.Ex.Cookies;
  if (mode == "session")
    plan.cookies = true;
  else if (!mode.empty() && mode != "recorded")
    return Failure::fatal("Wrong scenario  cookies \"" + mode +
                          "\" is neither recorded nor session");
  if (data != nullptr && !data->sources().empty()) plan.data = data;
  const auto& entries = scenario.Log.Entries;
  plan.rules.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t k = 0; k < entries[i].Extract.size(); ++k) {
      auto rule = compileRule(entries[i].Extract[k], plan);
      if (!rule)
        return Failure::fatal("Wrong scenario  entry " + std::to_string(i + 1) + ": extract rule " +
                              std::to_string(k + 1) + ": " + rule.error().text);
      const scenario::ExtractRule& r = entries[i].Extract[k];
      std::string how = r.From;
      if (!r.Xpath.empty()) how += " xpath " + r.Xpath;
      if (!r.Json.empty()) how += " json " + r.Json;
      if (!r.Regex.empty()) how += " regex " + r.Regex;
      rule->label = plan.labels.size();
      plan.labels.push_back(r.Name + ": entry " + std::to_string(i + 1) + " extract rule " +
                            std::to_string(k + 1) + " (" + how + ")");
      plan.rules[i].push_back(std::move(*rule));
    }
  }
  if (plan.data != nullptr) {
    for (const std::string& name : plan.names) {
      const std::size_t dot = name.find('.');
      if (dot != std::string::npos && data->find(std::string_view(name).substr(0, dot)))
        return Failure::fatal("Wrong scenario  variable " + name +
                              ": its name is taken by the data source " + name.substr(0, dot));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const scenario::Request& r = entries[i].Request;
      if (auto f = missingColumn(r.Url, *data, i)) return *f;
      for (const auto& h : r.Headers)
        if (auto f = missingColumn(h.Value, *data, i)) return *f;
      if (auto f = missingColumn(r.PostData.Text, *data, i)) return *f;
    }
  }
  if (!plan.active()) plan.rules.clear();
  return plan;
}

namespace {

// Calls f(ref, start, end) for each {{name}} the plan fills, in order; f returns false to stop.
template <class F>
void forEachUse(std::string_view text, const SessionPlan& plan, F&& f) {
  bool going = true;
  forEachName(text, [&](std::string_view name, std::size_t start, std::size_t end) {
    if (!going) return false;
    const auto ref = resolve(name, plan);
    if (!ref) return false;
    going = f(*ref, start, end);
    return true;
  });
}

}  // namespace

Place bodyPlace(std::string_view mimeType) {
  return text::istartsWith(text::trimBlanks(mimeType), "application/x-www-form-urlencoded")
             ? Place::form
             : Place::asIs;
}

void appendEncoded(std::string& out, std::string_view value) {
  for (char c : value) {
    if (text::isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Upper-case digits, as RFC 3986 recommends.
      static constexpr char digits[] = "0123456789ABCDEF";
      out += '%';
      out += digits[static_cast<unsigned char>(c) >> 4];
      out += digits[static_cast<unsigned char>(c) & 15];
    }
  }
}

bool usesVariables(std::string_view text, const SessionPlan& plan) {
  bool any = false;
  forEachUse(text, plan, [&](const Ref&, std::size_t, std::size_t) {
    any = true;
    return false;
  });
  return any;
}

std::optional<std::string> substitute(std::string_view text, const SessionPlan& plan,
                                      const Pass& pass, std::string& out, Place place) {
  out.clear();
  std::size_t copied = 0;
  std::optional<std::string> missing;
  const std::size_t query = place == Place::url ? text.find('?') : std::string_view::npos;
  forEachUse(text, plan, [&](const Ref& ref, std::size_t start, std::size_t end) {
    if (ref.data) {
      out.append(text.substr(copied, start - copied));
      const DataSource& s = plan.data->sources()[ref.index];
      const std::string_view value =
          ref.index < pass.rows.size() ? s.table.field(pass.rows[ref.index], ref.column) : "";
      if (place == Place::form || (query != std::string_view::npos && start > query))
        appendEncoded(out, value);
      else
        out.append(value);
      copied = end;
      return true;
    }
    const std::size_t var = ref.index;
    if (var >= pass.values.size() || !pass.values[var]) {
      missing = plan.names[var];
      return false;
    }
    out.append(text.substr(copied, start - copied));
    out += *pass.values[var];
    copied = end;
    return true;
  });
  if (missing) return missing;
  out.append(text.substr(copied));
  return std::nullopt;
}

std::optional<std::string> refine(const Rule& rule, std::string_view text) {
  if (!rule.regex) return std::string(text);
  return applyRegex(*rule.regex, text);
}

std::string_view missText(Miss miss) {
  switch (miss) {
    case Miss::none:
      return "not run";
    case Miss::noMatch:
      return "no match";
    case Miss::pageTooLarge:
      return "page too large";
    case Miss::overBudget:
      return "over budget";
    case Miss::tooDeep:
      return "too deep";
    case Miss::timedOut:
      return "timed out";
  }
  return "";
}

Miss missOfCheck(std::string_view error) {
  if (error.find("memory") != std::string_view::npos) return Miss::overBudget;
  if (error.find("too large") != std::string_view::npos) return Miss::pageTooLarge;
  if (error.find("deep") != std::string_view::npos) return Miss::tooDeep;
  return Miss::noMatch;
}

void Pass::missed(const Rule& rule, Miss miss) {
  if (misses.size() < values.size()) misses.resize(values.size());
  if (rule.variable < misses.size() && !values[rule.variable])
    misses[rule.variable] = {rule.label, miss};
}

std::vector<std::string> rulesUsedBy(const scenario::Entry& e, const SessionPlan& plan) {
  std::vector<std::string> out;
  if (plan.names.empty()) return out;
  std::vector<bool> used(plan.names.size());
  auto scan = [&](std::string_view text) {
    forEachUse(text, plan, [&](const Ref& ref, std::size_t, std::size_t) {
      if (!ref.data) used[ref.index] = true;
      return true;
    });
  };
  scan(e.Request.Url);
  for (const auto& h : e.Request.Headers) scan(h.Value);
  scan(e.Request.PostData.Text);
  for (const auto& entryRules : plan.rules)
    for (const Rule& r : entryRules)
      if (used[r.variable]) out.push_back(plan.labels[r.label]);
  return out;
}

std::optional<std::string> extractValue(const Rule& rule, const Exchange& x, Miss* miss) {
  if (miss != nullptr) *miss = Miss::noMatch;
  switch (rule.source) {
    case Source::body:
      if (rule.json) {
        bool deep = false;
        auto v = jsonAt(x.body, rule.pointer, &deep);
        if (deep && miss != nullptr) *miss = Miss::tooDeep;
        return v;
      }
      if (rule.regex) return applyRegex(*rule.regex, x.body);
      return std::nullopt;
    case Source::url:
      return refine(rule, x.url);
    case Source::header:
      for (const auto& [name, value] : x.headers)
        if (text::iequals(name, rule.sourceName)) return refine(rule, value);
      return std::nullopt;
    case Source::cookie: {
      std::optional<std::string> found;
      forEachSetCookie(x.headers, [&](std::string_view line) {
        const auto pair = line.substr(0, line.find(';'));
        const auto eq = pair.find('=');
        if (found || eq == std::string_view::npos) return;
        if (text::trimBlanks(pair.substr(0, eq)) == rule.sourceName)
          found = refine(rule, text::trimBlanks(pair.substr(eq + 1)));
      });
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace kestrun::session
