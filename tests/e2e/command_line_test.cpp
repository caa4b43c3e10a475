// Whole-program runs that end before any load: the command line, the scenario file and the exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/version.h"
#include "e2e/run_binary.h"

namespace {
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::slurp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The listing names the program by the path it was started with, so the tests expect the full path
// of the binary.
const std::string usageHead = std::string("Usage of ") + KESTRUN_BINARY + ":\n  -crt int\n";

TEST(CommandLine, BadLinesAndHelpEndWithStatusTwo) {
  Scratch dir;
  struct Case {
    std::vector<std::string> args;
    std::string errorLine;  // empty: the listing alone
  } cases[] = {
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"-vu", "abc"}, "invalid value \"abc\" for flag -vu: parsing \"abc\": invalid syntax\n"},
      {{"--x"}, "flag provided but not defined: -x\n"},
      {{"-sc"}, "flag needs an argument: -sc\n"},
      {{"-rate", "10", "-t", "5", "-vu", "3"},
       "flags -rate and -vu exclude each other: -rate starts passes at a fixed rate, -vu keeps "
       "a fixed number of users running\n"},
  };
  for (const auto& c : cases) {
    Outcome o = dir.run(c.args);
    EXPECT_EQ(o.status, 2) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    // The error line and the listing must follow each other directly. For the help flags the error
    // line is empty, so standard error begins with the listing itself. A flag typed with two
    // dashes is reported with one.
    EXPECT_THAT(o.err, StartsWith(c.errorLine + usageHead)) << c.args[0];
  }
}

TEST(CommandLine, VersionIsPrintedOnStandardOutput) {
  Scratch dir;
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    Outcome o = dir.run({flag});
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(o.out, std::string("kestrun ") + kestrun::version + "\n") << flag;
    EXPECT_EQ(o.err, "") << flag;
  }
  // Not in the listing.
  Outcome help = dir.run({"-h"});
  EXPECT_THAT(help.err, ::testing::Not(HasSubstr("version")));
}

TEST(CommandLine, NoScenarioIsAUsageExit) {
  Scratch dir;
  Outcome o = dir.run({});
  EXPECT_EQ(o.status, 2);
  // The message goes to standard output and the listing to standard error, unlike a bad flag,
  // which leaves standard output empty.
  EXPECT_EQ(o.out, "[No scenario]\n");
  EXPECT_THAT(o.err, StartsWith(usageHead));
}

TEST(CommandLine, UnreadableScenarioIsOneClearLine) {
  Scratch dir;
  // A folder exists but cannot be read as a file, so it has to end like the missing name.
  std::filesystem::create_directory(dir.path("folder.har"));
  for (const std::string name : {"missing.har", "folder.har"}) {
    Outcome o = dir.run({"-sc", dir.path(name).string()});
    EXPECT_EQ(o.status, 2) << name;
    EXPECT_EQ(o.out, "") << name;
    // The reason after the path is left open here; only the path in front of it is fixed.
    EXPECT_THAT(o.err, StartsWith("kestrun: " + dir.path(name).string() + ": ")) << name;
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("Usage"))) << name;
  }
}

TEST(CommandLine, MalformedScenarioIsReportedInBrackets) {
  Scratch dir;
  // The first byte of the mark, 0xEF, is reported as the character U+00EF, which is written in
  // UTF-8 as the bytes C3 AF. The status is 1, where a file that cannot be read gives 2.
  auto bom = dir.write("bom.har", "\xEF\xBB\xBF{\"log\":{}}");
  Outcome o = dir.run({"-sc", bom.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            "[Wrong scenario  invalid character '\xC3\xAF' looking for beginning of value]\n");
}

TEST(CommandLine, PlainArchiveGetsTheTemplateAndLoadsInTheSameRun) {
  Scratch dir;
  // The uneven spacing shows what the rewrite keeps: everything from "log" on comes back byte for
  // byte, behind the new section.
  auto har = dir.write("plain.har", "\n\t{ \"log\": {\"entries\": []}}");
  // A mode narrower than the usual default, so that a rewrite which dropped the file's permissions
  // would show below.
  chmod(har.c_str(), 0600);
  Outcome o = dir.run({"-sc", har.string(), "-vu", "0"});
  // Loading got as far as the run: the template's intro names a script that is not there.
  EXPECT_EQ(o.out, "Lua/some.lua ::\n[No Lua file found: Lua/some.lua]\n");
  EXPECT_EQ(o.status, 1);
  std::string text = slurp(har);
  EXPECT_THAT(text, StartsWith("\n{\n\t\"ex\": {\n\t\t\"title\" : \"My scenario title\",\n"));
  EXPECT_THAT(text, HasSubstr("true},\n\n\t\"log\": {\"entries\": []}}"));
  struct stat st {};
  stat(har.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second start leaves the file alone.
  dir.run({"-sc", har.string(), "-vu", "0"});
  // The file now has its "ex" section, so the template must not be put in a second time.
  EXPECT_EQ(slurp(har), text);
}

}  // namespace
