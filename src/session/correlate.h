// Discovery of carried values in a recording, with an extract rule and substitutions for each.
// A carried value is a token-like value that a response delivered and a later request sent back; it
// gets an extract rule on the first response that delivered it and {{name}} substitutions in the
// requests that used it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scenario/model.h"

namespace kestrun::session {

enum class Field { url, header, cookie, body };

// Where a later request sends a value back.
struct Use {
  std::size_t entry = 0;
  Field field = Field::url;
  std::string name;  // the header's or the cookie's name
};

struct Carried {
  std::string value;     // as recorded
  std::size_t from = 0;  // the entry whose response delivered it first
  // Name is the variable's; empty when the cookie jar carries the value alone.
  scenario::ExtractRule rule;
  std::string cookie;                // the Set-Cookie name, when a cookie delivered it
  std::vector<Use> uses;             // the substitutions: later requests outside the jar's cookies
  std::vector<std::size_t> jarUses;  // later requests whose Cookie the jar now fills
  bool ruleExists = false;           // the entry already has this rule
  // False when nothing stable in the response finds the value (only the recorded text of
  // other values does): no rule is proposed, nothing is written.
  bool anchored = true;
};

// A dynamic-looking value that requests send and no earlier response of the recording
// delivered: a script made it, the user typed it, or the recorder left the body out.
struct Unfound {
  std::string value;
  std::vector<Use> uses;
  std::string hint;  // where it may come from instead
};

struct Proposal {
  std::vector<Carried> values;
  bool sessionCookies = false;  // some carried value is a cookie: "cookies": "session"
  std::vector<Unfound> unfound;
  // Numbers sent and delivered by no response (not listed: most are the site's constants); a
  // replay tells the ones that change.
  std::vector<Unfound> numbers;
  bool noBodies = false;  // no response of the recording has a body
};

// Reads the recording only; sends nothing.
Proposal discover(const scenario::HARex& har);

// What one entry got back when the scenario was sent once.
struct Replayed {
  bool sent = false;    // a response came
  bool passed = false;  // and its step passed: a refusal may lack what the page gives
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  std::string_view body;
};

// Whether `rule` finds a value in the replayed response.
bool ruleFinds(const scenario::ExtractRule& rule, const Replayed& response);

// Rules for the values the proposal could not carry (sent and delivered by no response of
// the recording, numbers among them, or delivered without a stable anchor), found by the name
// they are sent under in the responses of a replay (one per entry) before their first use,
// where the replay gave another value than the recorded one. Their rules sit on the replayed
// entries; the substitutions replace the recorded values.
std::vector<Carried> findInReplay(const scenario::HARex& har, const Proposal& proposal,
                                  const std::vector<Replayed>& replay);

// "3 POST /signin": the entry's number (from 1), method and path, cut short.
std::string entryLabel(const scenario::HARex& har, std::size_t entry);

// The proposal as a table for the terminal, `source` naming the file.
std::string formatProposal(const Proposal& proposal, const scenario::HARex& har,
                           std::string_view source);

// The listing's last section alone: the values sent but not found; "" without any.
std::string formatUnfound(const Proposal& proposal);

// The scenario text with the proposal written in: the extract rules on their entries, the
// substitutions in the requests and "cookies": "session" when a cookie was carried. A plain HAR
// gets the template `ex` section first.
Result<std::string> writeProposal(std::string_view text, const Proposal& proposal,
                                  const scenario::HARex& har);

// The -correlate mode on a scenario file: prints the proposal's table to `out` and, with
// `write`, writes it into the file (atomically, the original kept as <name>.bak). Reads and
// decodes as loading does; sends nothing.
Result<void> correlateFile(const std::string& name, bool write, std::FILE* out);

// Writes `text` over the scenario file `name`, whose content was `original`: atomically, the
// original kept as <name>.bak; "Nothing to write." when they are the same.
Result<void> writeBack(const std::string& name, std::string_view original, const std::string& text,
                       std::FILE* out);

// Token-like: at least 6 characters of letters, digits, _ and -, with digits and letters, or
// at least 8 digits, or at least 16 letters of both cases. Words and short numbers are not.
bool tokenLike(std::string_view s);

// Looks made by a machine for one session: a compound token (a JWT, a base64 blob), or at
// least 12 characters of letters and digits that change between cases and digits often.
bool dynamicLooking(std::string_view s);

}  // namespace kestrun::session
