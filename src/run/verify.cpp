// The rounds of -correlate verify, and the scenario file rewritten with the rules they found.
#include "run/verify.h"

#include "load/plan.h"
#include "load/replay.h"
#include "scenario/file_io.h"
#include "scenario/retarget.h"
#include "scenario/scenario.h"
#include "session/correlate.h"

namespace kestrun::run {
namespace {

// Replays the scenario, works out rules from what failed, applies them and replays again, until
// every step passes, nothing new turns up or the rounds run out. The state carried between rounds
// is the pair text and har: rules are written into text, and har is decoded from it anew, so the
// two must change together. The text first read stays untouched beside them and goes to writeBack
// with the final one.
constexpr int maxRounds = 4;

// The proposal's values that change the scenario: new rules, and the jar once it is needed.
session::Proposal newOnly(const session::Proposal& p, const scenario::HARex& har) {
  session::Proposal out;
  // A value without a rule name gets through here only while the scenario's cookies are not yet in
  // session mode.
  for (const session::Carried& c : p.values)
    if (c.anchored && !c.ruleExists && (!c.rule.Name.empty() || har.Ex.Cookies != "session"))
      out.values.push_back(c);
  out.sessionCookies = p.sessionCookies && har.Ex.Cookies != "session";
  // Nameless values count only together with the switch to session cookies; without it there is no
  // rule to write for them.
  if (!out.sessionCookies)
    std::erase_if(out.values, [](const session::Carried& c) { return c.rule.Name.empty(); });
  return out;
}

}  // namespace

Result<void> verifyCorrelation(const cli::Settings& s, bool write, std::FILE* out) {
  if (s.scenario.empty()) return Failure::usage("No scenario");
  auto file = scenario::readScenarioFile(s.scenario);
  if (!file) return file.error();
  const std::string original(file->view());
  std::string text = original;
  scenario::HARex har;
  if (auto decoded = scenario::decode(text, har); !decoded)
    return Failure::wrong("Wrong scenario  " + decoded.error().text);
  // It sends requests: only to a test environment the map names, never to the recorded site.
  if (s.hosts.empty() && har.Ex.Hosts.empty())
    return Failure::fatal(
        "-correlate verify sends the scenario: map it to a test environment with -host "
        "FROM=TO (or the ex member \"hosts\")");

  // Lives outside the loop because the leftovers are printed after it; it stays empty when the
  // first round passes.
  session::Proposal unresolved;
  for (int round = 1;; ++round) {
    auto retarget = scenario::Retarget::make(
        har.Ex, {.hosts = s.hosts, .onlyMapped = true, .thinkTime = s.thinkTime});
    if (!retarget) return retarget.error();
    const std::vector<scenario::EntryFate> fates = retarget->survey(har.Log);
    // Retargeting and planning work on a copy, so the discovery below sees har just as text
    // decodes to.
    scenario::HARex sent = har;
    auto plan = load::makePlan(sent, retarget->apply(sent.Log));
    if (!plan) return plan.error();
    const std::vector<load::ReplayedStep> steps =
        load::replayOnce(*plan, s.readTimeout, s.writeTimeout);

    // Back to the recording's entries: the plan holds only those that run.
    std::vector<session::Replayed> replay(har.Log.Entries.size());
    std::size_t passing = 0, failed = 0;
    std::string failing;
    // k moves only on entries that run: with fates runs, skipped, runs, steps[1] lands in
    // replay[2] and replay[1] keeps its defaults. The replay points at the headers inside steps,
    // so steps must outlive it.
    for (std::size_t i = 0, k = 0; i < fates.size() && k < steps.size(); ++i) {
      if (!fates[i].runs()) continue;
      const load::ReplayedStep& step = steps[k++];
      replay[i] = {
          .sent = step.sent, .passed = step.passed, .headers = &step.headers, .body = step.body};
      if (step.passed) {
        ++passing;
        continue;
      }
      // Only the first eight failures are labelled: eleven give eight labels and "and 3 more".
      if (++failed <= 8)
        failing += (failing.empty() ? "" : ", ") + session::entryLabel(har, i) + " (" +
                   (step.sent ? std::to_string(step.status) : std::string("not sent")) + ")";
    }
    if (failed > 8) failing += " and " + std::to_string(failed - 8) + " more";
    std::fprintf(out, "Round %d: %zu of %zu steps pass\n", round, passing, steps.size());
    if (!failing.empty()) std::fprintf(out, "  failing: %s\n", failing.c_str());
    std::fflush(out);
    // A plan without steps also ends here, as 0 equals 0.
    if (passing == steps.size()) break;
    // Tested after the replay and before discovery, so four rounds apply at most three sets of
    // rules, and no set is left unreplayed.
    if (round == maxRounds) {
      std::fputs("Rounds used up: some steps still fail.\n", out);
      break;
    }
    session::Proposal found = session::discover(har);
    // A rule the recording gives that finds nothing in the replay would leave its variable
    // unset: the value is looked up by name instead.
    for (session::Carried& c : found.values)
      if (c.anchored && !c.ruleExists && !c.rule.Name.empty() && c.from < replay.size() &&
          replay[c.from].passed && !session::ruleFinds(c.rule, replay[c.from])) {
        std::fprintf(out, "  %s finds nothing in the replay of entry %zu\n", c.rule.Name.c_str(),
                     c.from + 1);
        // Clearing this makes newOnly drop the rule, while found still hands the value to
        // findInReplay.
        c.anchored = false;
      }
    // Replaced each round, not added to, so the final list reflects the latest discovery.
    unresolved.unfound = found.unfound;
    session::Proposal add = newOnly(found, har);
    for (session::Carried& c : session::findInReplay(har, found, replay))
      add.values.push_back(std::move(c));
    std::erase_if(unresolved.unfound, [&](const session::Unfound& u) {
      return std::any_of(add.values.begin(), add.values.end(),
                         [&](const session::Carried& c) { return c.value == u.value; });
    });
    // Another round would send the same text again.
    if (add.values.empty() && !add.sessionCookies) {
      std::fputs("No new rule helps: some steps still fail.\n", out);
      break;
    }
    std::fputs("Rules found:\n", out);
    const std::string table = session::formatProposal(add, har, s.scenario);
    std::fwrite(table.data(), 1, table.size(), out);
    auto next = session::writeProposal(text, add, har);
    if (!next) return next.error();
    text = std::move(*next);
    har = scenario::HARex{};
    if (auto decoded = scenario::decode(text, har); !decoded)
      return Failure::wrong("Wrong scenario  " + decoded.error().text);
  }
  const std::string rest = session::formatUnfound(unresolved);
  std::fwrite(rest.data(), 1, rest.size(), out);
  // Also reached when the rounds ran out or no rule helped, so rules found so far are written even
  // if some steps still fail.
  if (!write) return {};
  if (!file->regular()) return Failure::fatal(s.scenario + ": not a regular file to write back to");
  return session::writeBack(s.scenario, original, text, out);
}

}  // namespace kestrun::run
