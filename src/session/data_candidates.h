// The recording's own input of its user, as candidates for a data source's columns.
// Such input is an e-mail address, a password, a card number: a replay with them as recorded signs
// every user in as the one person who recorded it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scenario/model.h"
#include "session/correlate.h"

namespace kestrun::session {

// Where a request sends a candidate's value.
enum class InputPlace { query, form, json };

struct InputUse {
  std::size_t entry = 0;
  InputPlace place = InputPlace::form;
};

struct DataCandidate {
  std::string field;   // the form field, query field or JSON member that sends it
  std::string column;  // its column in the proposed source
  std::string value;   // as the user typed it (decoded)
  std::vector<InputUse> uses;
};

struct DataProposal {
  std::string source = "accounts";  // the proposed source's name
  std::vector<DataCandidate> candidates;
};

// Form fields, query fields and JSON members of the requests named like user, login, email,
// password, account or card, with a value that no response delivered (carried values are the
// correlation's) and no {{...}} in it, each with every request that sends it. Nothing when the
// scenario already has a data source of that name.
DataProposal proposeData(const scenario::HARex& har, const Proposal& carried);

// The candidates as a section after the correlation's table; empty without candidates.
std::string formatDataProposal(const DataProposal& proposal);

// The one-row CSV of the recorded values: header and row.
std::string candidateCsv(const DataProposal& proposal);

// The scenario text with each candidate's value replaced by {{source.column}} and the source
// (`csvFile`, relative to the scenario) added to ex's "data", per-user and wrapping, so that
// the one recorded row serves every user as the recording did until rows are added. The
// text must have an ex section.
Result<std::string> writeDataProposal(std::string_view text, const DataProposal& proposal,
                                      const scenario::HARex& har, const std::string& csvFile);

// For -correlate write: with candidates, writes their CSV beside the scenario `name`
// (<stem>-<source>.csv, atomically) and returns `text` with the placeholders and the source;
// without, `text` as it was.
Result<std::string> withDataProposal(std::string text, const DataProposal& proposal,
                                     const scenario::HARex& har, const std::string& name);

}  // namespace kestrun::session
