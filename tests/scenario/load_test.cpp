// Loading the named scenario, and the failures loading hands back.
#include <gtest/gtest.h>

#include "scenario/scenario.h"
#include "support/temp_dir.h"

namespace kestrun::scenario {
namespace {

using testkit::TempDir;
using testkit::writeAll;

TEST(ScenarioConfiguration, LoadsTheNamedFile) {
  TempDir dir;
  writeAll(dir.file("s.har"), R"({"ex":{"title":"T"},"log":{"entries":[{},{}]}})");
  auto cfg = ScenarioConfiguration(dir.file("s.har"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Ex.Title, "T");
  EXPECT_EQ(cfg->Log.Entries.size(), 2u);
}

TEST(ScenarioConfiguration, Failures) {
  TempDir dir;
  writeAll(dir.file("bom.har"), "\xEF\xBB\xBF{}");
  writeAll(dir.file("kind.har"), R"({"log":{"entries":[{"sleep":2.5}]}})");
  const struct {
    std::string name;
    Failure failure;
  } cases[] = {
      {"", Failure::usage("No scenario")},
      {dir.file("bom.har"),
       Failure::wrong(
           "Wrong scenario  invalid character '\xC3\xAF' looking for beginning of value")},
      {dir.file("kind.har"),
       Failure::wrong("Wrong scenario  json: cannot unmarshal number 2.5 into field Entry.Sleep "
                      "of type int64")},
      // Unreadable files: the file and the system's reason.
      {dir.file("missing.har"),
       Failure::fatal(dir.file("missing.har") + ": No such file or directory")},
      {dir.path().string(), Failure::fatal(dir.path().string() + ": Is a directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ScenarioConfiguration(c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.failure);
  }
}

TEST(ScenarioConfiguration, EmptyFileIsUnexpectedEnd) {
  TempDir dir;
  writeAll(dir.file("empty.har"), "");
  HARex out;
  EXPECT_EQ(decode(testkit::readAll(dir.file("empty.har")), out), "unexpected end of JSON input");
}

}  // namespace
}  // namespace kestrun::scenario
