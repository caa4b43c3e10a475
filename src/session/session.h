// Sessions that survive replay: extract rules, variables, cookies and {{name}} substitution.
// session carries what one user's pass learns from step to step: the scenario's extract rules
// compiled once, the variables and cookie jar of one pass, the {{name}} substitution of requests,
// the data sources, and the discovery of carried values in a recording.
// May use: base, scenario, text, xpath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "scenario/model.h"
#include "session/cookie_jar.h"
#include "session/data.h"
#include "text/ascii.h"
#include "xpath/xpath.h"

namespace re2 {
class RE2;
}

namespace kestrun::session {

enum class Source { body, url, header, cookie };

// Why a rule that ran left its variable without a value.
enum class Miss : std::uint8_t { none, noMatch, pageTooLarge, overBudget, tooDeep, timedOut };

// "no match", "page too large"...
std::string_view missText(Miss miss);

// One extract rule, ready to run.
struct Rule {
  std::size_t variable = 0;  // index into SessionPlan::names
  Source source = Source::body;
  std::string sourceName;  // the header's or the cookie's name
  std::shared_ptr<const re2::RE2> regex;
  std::optional<xpath::Path> xpath;
  std::string pointer;  // a JSON pointer; empty when the rule has none
  bool json = false;
  std::size_t label = 0;  // index into SessionPlan::labels
};

struct SessionPlan {
  bool cookies = false;                  // a cookie jar per pass
  std::vector<std::string> names;        // every variable some rule defines
  std::vector<std::vector<Rule>> rules;  // per entry
  const DataSet* data = nullptr;         // the data sources, when there are some
  // Per rule, what names it: "csrf: entry 1 extract rule 1 (body xpath //input...)".
  std::vector<std::string> labels;

  // False when the scenario uses none of it: steps then run as recorded.
  bool active() const { return cookies || substitutes(); }
  // Whether {{...}} in requests can be filled: by variables or from data sources.
  bool substitutes() const { return !names.empty() || data != nullptr; }
  std::optional<std::size_t> find(std::string_view name) const;
};

// Compiles the rules of every entry. A bad rule or a bad "cookies" value fails with
// "Wrong scenario  entry <n>: extract rule <k>: <reason>" (counting from 1). With data
// sources, a request that names a column a source lacks ({{accounts.emial}}) fails with a
// line naming the file and the column.
Result<SessionPlan> makeSessionPlan(const scenario::HARex& scenario, const DataSet* data = nullptr);

// What one pass carries from step to step.
struct Pass {
  CookieJar jar;
  std::vector<std::optional<std::string>> values;  // per variable; unset until extracted
  std::vector<std::uint32_t> rows;                 // per data source, the pass's row
  // Per variable still unset, the last rule that ran for it and why it found nothing.
  struct Unset {
    std::size_t label = SIZE_MAX;
    Miss miss = Miss::none;
  };
  std::vector<Unset> misses;

  // Notes that `rule` ran and set nothing (`miss`).
  void missed(const Rule& rule, Miss miss);
};

// The labels of the rules that set the variables `entry`'s request uses, for a report that
// names them when a step went unsent.
std::vector<std::string> rulesUsedBy(const scenario::Entry& entry, const SessionPlan& plan);

// Where a text goes in the request, which says how a data value is written into it: as it
// stands, or percent-encoded (all but letters, digits and -._~) in a form body and, in a
// URL, after the "?". Variables are always put in as they stand.
enum class Place { asIs, url, form };
// The place of a body of this MIME type.
Place bodyPlace(std::string_view mimeType);
// The value percent-encoded as Place::form writes it.
void appendEncoded(std::string& out, std::string_view value);

// `text` with every {{name}} of a defined variable replaced by its value and every
// {{source.column}} by the pass's row's value, into `out`. Other {{...}} text stays. Returns
// the name of a defined variable not set yet (out is then incomplete).
std::optional<std::string> substitute(std::string_view text, const SessionPlan& plan,
                                      const Pass& pass, std::string& out,
                                      Place place = Place::asIs);

// True when `text` holds {{name}} of some defined variable or {{source.column}} of a source.
bool usesVariables(std::string_view text, const SessionPlan& plan);

// What a response offers the rules.
struct Exchange {
  std::string_view url;  // as sent
  const std::vector<std::pair<std::string, std::string>>& headers;
  std::string_view body;
};

// The value of a rule without XPath, or nothing when the source lacks it or the rule does not
// match; `miss` then says why.
std::optional<std::string> extractValue(const Rule& rule, const Exchange& exchange,
                                        Miss* miss = nullptr);

// Why an XPath check that failed with `error` set nothing.
Miss missOfCheck(std::string_view error);

// The value an XPath rule's regex (if any) takes from the node's text.
std::optional<std::string> refine(const Rule& rule, std::string_view text);

// Calls f with each Set-Cookie header value of a response, in order.
template <class F>
void forEachSetCookie(const std::vector<std::pair<std::string, std::string>>& headers, F&& f) {
  for (const auto& [name, value] : headers)
    if (text::iequals(name, "set-cookie")) f(value);
}

}  // namespace kestrun::session
