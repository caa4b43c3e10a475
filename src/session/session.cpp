/*
 * Turns the scenario's extract rules into a plan, then applies it: values are taken from responses
 * and put into later texts in place of {{name}}. Variables are indexes into the plan's names, and
 * the same index selects the value in a pass, so a pass belongs to the plan it was filled for.
 * Compiling rejects bad rules up front, which lets extraction and substitution work without
 * reporting rule errors.
 */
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

Result<SessionPlan> makeSessionPlan(const scenario::HARex& scenario) {
  SessionPlan plan;
  const std::string& mode = scenario.Ex.Cookies;
  if (mode == "session")
    plan.cookies = true;
  else if (!mode.empty() && mode != "recorded")
    return Failure::fatal("Wrong scenario  cookies \"" + mode +
                          "\" is neither recorded nor session");
  const auto& entries = scenario.Log.Entries;
  // One slot per entry, even for entries without rules, keeps the indexes of rules and entries
  // aligned.
  plan.rules.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t k = 0; k < entries[i].Extract.size(); ++k) {
      auto rule = compileRule(entries[i].Extract[k], plan);
      if (!rule)
        return Failure::fatal("Wrong scenario  entry " + std::to_string(i + 1) + ": extract rule " +
                              std::to_string(k + 1) + ": " + rule.error().text);
      plan.rules[i].push_back(std::move(*rule));
    }
  }
  // An inactive plan has no slots at all, so check active() before indexing rules by entry.
  if (plan.names.empty() && !plan.cookies) plan.rules.clear();
  return plan;
}

namespace {

// Calls f(name, start, end) for each {{name}} of a defined variable, in order.
template <class F>
void forEachUse(std::string_view text, const SessionPlan& plan, F&& f) {
  std::size_t at = 0;
  while ((at = text.find("{{", at)) != std::string_view::npos) {
    const std::size_t close = text.find("}}", at + 2);
    // With no closing mark from here on, no later use can be complete either.
    if (close == std::string_view::npos) return;
    const std::string_view name = text.substr(at + 2, close - at - 2);
    if (auto v = plan.find(name)) {
      if (!f(*v, at, close + 2)) return;
      at = close + 2;
    } else {
      // Moves past the opening marks only, so a use inside unknown text is still found: in
      // "{{x{{id}}" the name "x{{id" is unknown, and the search resumes at 2 and finds {{id}} at
      // 3.
      at += 2;
    }
  }
}

}  // namespace

bool usesVariables(std::string_view text, const SessionPlan& plan) {
  bool any = false;
  // Returning false ends the scan at the first use.
  forEachUse(text, plan, [&](std::size_t, std::size_t, std::size_t) {
    any = true;
    return false;
  });
  return any;
}

std::optional<std::string> substitute(std::string_view text, const SessionPlan& plan,
                                      const Pass& pass, std::string& out) {
  // `text` must not view `out`, which is emptied before `text` is read.
  out.clear();
  std::size_t copied = 0;
  std::optional<std::string> missing;
  forEachUse(text, plan, [&](std::size_t var, std::size_t start, std::size_t end) {
    // A pass whose values are shorter than the plan's names counts the rest as not set.
    if (var >= pass.values.size() || !pass.values[var]) {
      missing = plan.names[var];
      return false;
    }
    // In "a={{id}}&b" with id 7, this adds "a=", then the value follows, and copied becomes 8 so
    // that the tail "&b" is added at the end. Inserted values are not scanned again for uses.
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

std::optional<std::string> extractValue(const Rule& rule, const Exchange& x) {
  switch (rule.source) {
    case Source::body:
      // compileRule never sets both json and regex, so the order of these two tests does not
      // matter.
      if (rule.json) return jsonAt(x.body, rule.pointer);
      if (rule.regex) return applyRegex(*rule.regex, x.body);
      return std::nullopt;
    case Source::url:
      return refine(rule, x.url);
    case Source::header:
      // The first header of that name decides: if the regex fails on it, later ones are not tried.
      for (const auto& [name, value] : x.headers)
        if (text::iequals(name, rule.sourceName)) return refine(rule, value);
      return std::nullopt;
    case Source::cookie: {
      std::optional<std::string> found;
      forEachSetCookie(x.headers, [&](std::string_view line) {
        // Attributes after the first semicolon are cut off and the rest splits at its first equals
        // sign: "id=a=b; Path=/" gives id and "a=b".
        const auto pair = line.substr(0, line.find(';'));
        const auto eq = pair.find('=');
        if (found || eq == std::string_view::npos) return;
        // Unlike header names, cookie names match by exact case. If the regex fails on one cookie,
        // found stays unset and a later one of the same name is tried.
        if (text::trimBlanks(pair.substr(0, eq)) == rule.sourceName)
          found = refine(rule, text::trimBlanks(pair.substr(eq + 1)));
      });
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace kestrun::session
