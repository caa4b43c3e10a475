// Loading the scenario named by the settings, and how loading ends the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "cli/settings.h"
#include "scenario/scenario.h"
#include "support/temp_dir.h"

namespace kestrun::scenario {
namespace {

using testkit::TempDir;
using testkit::writeAll;

// Death tests match standard error only; the exits print on standard output.
void stdoutToStderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

TEST(ScenarioConfiguration, LoadsTheNamedFile) {
  TempDir dir;
  writeAll(dir.file("s.har"), R"({"ex":{"title":"T"},"log":{"entries":[{},{}]}})");
  cli::settings.scenario = dir.file("s.har");
  HARex cfg = ScenarioConfiguration();
  EXPECT_EQ(cfg.Ex.Title, "T");
  EXPECT_EQ(cfg.Log.Entries.size(), 2u);
}

TEST(ScenarioConfigurationDeathTest, EndsTheProcessOnFailure) {
  TempDir dir;
  writeAll(dir.file("bom.har"), "\xEF\xBB\xBF{}");
  writeAll(dir.file("kind.har"), R"({"log":{"entries":[{"sleep":2.5}]}})");

  cli::settings.scenario = "";
  EXPECT_EXIT((stdoutToStderr(), ScenarioConfiguration()), ::testing::ExitedWithCode(2),
              "^\\[No scenario\\]\nUsage of ");
  cli::settings.scenario = dir.file("bom.har");
  EXPECT_EXIT((stdoutToStderr(), ScenarioConfiguration()), ::testing::ExitedWithCode(1),
              "^\\[Wrong scenario  invalid character '\xC3\xAF' looking for beginning of "
              "value\\]\n$");
  cli::settings.scenario = dir.file("kind.har");
  EXPECT_EXIT((stdoutToStderr(), ScenarioConfiguration()), ::testing::ExitedWithCode(1),
              "^\\[Wrong scenario  json: cannot unmarshal number 2.5 into field Entry.Sleep of "
              "type int64\\]\n$");
  // Unreadable files: one line naming the file and the reason, status 2.
  cli::settings.scenario = dir.file("missing.har");
  EXPECT_EXIT(ScenarioConfiguration(), ::testing::ExitedWithCode(2),
              "^kestrun: " + dir.file("missing.har") + ": No such file or directory\n$");
  cli::settings.scenario = dir.path().string();
  EXPECT_EXIT(ScenarioConfiguration(), ::testing::ExitedWithCode(2),
              "^kestrun: " + dir.path().string() + ": Is a directory\n$");
}

TEST(ScenarioConfiguration, EmptyFileIsUnexpectedEnd) {
  TempDir dir;
  writeAll(dir.file("empty.har"), "");
  HARex out;
  EXPECT_EQ(decode(testkit::readAll(dir.file("empty.har")), out), "unexpected end of JSON input");
}

}  // namespace
}  // namespace kestrun::scenario
