// The recorded flows of the local apps: as recorded, the values they carry are stale and
// every user fails; once -correlate write or -correlate verify has found them, every user
// passes with values of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/run_binary.h"
#include "support/flow_apps.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::slurp;
using kestrun::testkit::FlowApps;
using ::testing::HasSubstr;
using ::testing::Not;

long countOf(const std::string& report, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(label + R"(:\s+(\d+))"))) return -1;
  return std::stol(m[1]);
}

TEST(Flows, EveryKindOfValuePassesForTwentyUsersOnceCorrelatedOrVerified) {
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  FlowApps apps;
  Scratch dir;
  for (const auto& flow : FlowApps::flows()) {
    SCOPED_TRACE(flow.name);
    const std::string har = apps.record(flow);
    ASSERT_FALSE(har.empty());
    const std::string sc = dir.write(flow.name + ".har", har).string();
    const long steps = static_cast<long>(flow.steps.size()) * 20;
    const std::size_t before = apps.accepted(flow.name);

    // As recorded: every user sends values the app already took back.
    Outcome recorded = dir.run({"-sc", sc, "-vu", "20"});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_GE(countOf(recorded.out, "Step failed"), 20) << recorded.out;
    EXPECT_EQ(apps.accepted(flow.name), before);

    Outcome written = dir.run({"-sc", sc, "-correlate", "write"});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_THAT(written.out, Not(HasSubstr("no stable anchor")));
    EXPECT_THAT(written.out, Not(HasSubstr("Sent but not found")));

    // Each user gets fresh values: a rule anchored on a recorded value would miss them.
    Outcome session = dir.run({"-sc", sc, "-vu", "20"});
    ASSERT_EQ(session.status, 0) << session.err;
    EXPECT_EQ(countOf(session.out, "Step failed"), 0) << written.out << session.out;
    EXPECT_EQ(countOf(session.out, "Step ok"), steps);
    EXPECT_GE(apps.accepted(flow.name), before + 20);

    // The same found by sending the recording once to the app, mapped onto itself.
    const std::string verified = dir.write(flow.name + "-verified.har", har).string();
    const std::string origin = "http://127.0.0.1:" + std::to_string(apps.port());
    Outcome verify =
        dir.run({"-sc", verified, "-correlate", "verify,write", "-host", origin + "=" + origin});
    ASSERT_EQ(verify.status, 0) << verify.err;
    EXPECT_THAT(verify.out, HasSubstr("Round 2: " + std::to_string(flow.steps.size()) + " of " +
                                      std::to_string(flow.steps.size()) + " steps pass\n"))
        << verify.out;
    Outcome again = dir.run({"-sc", verified, "-vu", "20"});
    EXPECT_EQ(countOf(again.out, "Step failed"), 0) << verify.out << again.out;
  }
}

}  // namespace
