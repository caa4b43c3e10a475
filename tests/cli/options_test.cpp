#include "cli/options.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "text/quote.h"

using namespace kestrun::cli;

namespace {

// The initialisers are the settings expected when the arguments leave a flag out, so a row spells
// out just what differs. Rows are filled by position: a new member belongs at the end, or the
// existing rows shift their values into the wrong members.
struct Case {
  std::vector<std::string> args;
  std::string error;  // empty: parse succeeds
  std::int64_t vusers = 1;
  std::string scenario = "";
  bool debug = false;
};

// Parses each case's arguments: a case with an error must fail with exactly that message, the
// others must parse and pass `check` on the settings.
template <class Cases, class Check>
void expectParses(const Cases& cases, Check check) {
  for (const auto& c : cases) {
    // A fresh Settings per case keeps values parsed for one row from hiding a missing assignment
    // in the next.
    Settings s;
    ParseOutcome r = parseArgs(c.args, s);
    const std::string label = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok) << label;
      EXPECT_EQ(r.error, c.error) << label;
      continue;
    }
    // A fatal failure leaves this helper, not the calling test: the remaining rows are skipped,
    // but the statements after expectParses still run.
    ASSERT_TRUE(r.ok) << label << " " << r.error;
    check(c, s, label);
  }
}

TEST(Options, ParsesTheFlagSyntax) {
  // Integers follow their prefix: 0x10 is 16, 010 is octal 8, and 09 fails because 9 is no octal
  // digit. Parsing ends at the first argument that is not a flag, so "stray", "--" and "-" all
  // leave the later -vu 5 unread. A boolean takes its value through "=" alone: in "-dbg false -vu
  // 7" the word false ends the parse, leaving debug on and vusers at 1. Errors name the flag with
  // one dash even when it was typed with two.
  const Case cases[] = {
      {{"-vu", "5"}, "", 5},
      {{"--vu=5"}, "", 5},
      {{"-vu", "0x10"}, "", 16},
      {{"-vu", "010"}, "", 8},
      {{"-vu", "-3"}, "", -3},
      {{"-vu", "+0X1f"}, "", 31},
      {{"-vu", "1", "-vu", "2"}, "", 2},
      {{"-sc", "-vu"}, "", 1, "-vu"},  // a value is taken whatever it looks like
      {{"-sc", "a.har", "stray", "-vu", "5"}, "", 1, "a.har"},
      {{"--", "-vu", "5"}, "", 1},
      {{"-", "-vu", "5"}, "", 1},
      {{"-dbg"}, "", 1, "", true},
      {{"-dbg=false"}, "", 1, "", false},
      {{"-dbg=T", "-vu=7"}, "", 7, "", true},
      {{"-dbg", "false", "-vu", "7"}, "", 1, "", true},
      {{"-vu", "abc"}, "invalid value \"abc\" for flag -vu: parsing \"abc\": invalid syntax"},
      {{"-vu=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -vu: parsing \"9223372036854775808\": "
       "value out of range"},
      {{"-vu=-9223372036854775808"}, "", INT64_MIN},
      {{"-vu", "0x"}, "invalid value \"0x\" for flag -vu: parsing \"0x\": invalid syntax"},
      {{"-vu", "09"}, "invalid value \"09\" for flag -vu: parsing \"09\": invalid syntax"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"---vu"}, "bad flag syntax: ---vu"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"-vu"}, "flag needs an argument: -vu"},
      {{"-pdf=yes"}, "invalid boolean value \"yes\" for -pdf: parsing \"yes\": invalid syntax"},
  };
  // All three settings are compared on every row, so a row also proves that the flags it omits
  // keep their defaults.
  expectParses(cases, [](const auto& c, const Settings& s, const std::string& label) {
    EXPECT_EQ(s.vusers, c.vusers) << label;
    EXPECT_EQ(s.scenario, c.scenario) << label;
    EXPECT_EQ(s.isDebug, c.debug) << label;
  });
}

// Options beyond the listing take the same syntax; their values are checked at once.
TEST(Options, RetargetingOptions) {
  // The same object goes through both parses: the first sets plan and onlyMapped, which gives
  // -plan=false and --only-mapped=0 something to undo.
  Settings s;
  // The first "=" in --host=... ends the flag name; the second one separates the two origins and
  // belongs to the value.
  ASSERT_TRUE(parseArgs({"--host=https://a.example=http://127.0.0.1:1", "-only-mapped", "-plan",
                         "-thinktime", "recorded", "-host", "https://*.b.example=http://x:2"},
                        s)
                  .ok);
  // This has to be fatal, since the next lines index hosts[0], which an empty vector does not
  // have.
  ASSERT_EQ(s.hosts.size(), 1u);  // the last -host wins, parsed
  EXPECT_EQ(s.hosts[0].from.text(), "https://*.b.example");
  EXPECT_EQ(s.hosts[0].to.text(), "http://x:2");
  EXPECT_TRUE(s.onlyMapped);
  EXPECT_TRUE(s.plan);
  EXPECT_EQ(s.thinkTime, "recorded");
  // "Sleep" with a capital is accepted although the error text spells the word in lower case.
  ASSERT_TRUE(parseArgs({"-plan=false", "--only-mapped=0", "-thinktime=Sleep"}, s).ok);
  EXPECT_FALSE(s.plan);
  EXPECT_FALSE(s.onlyMapped);

  // Naming an origin twice inside one comma-separated -host value is an error, whereas repeating
  // the whole flag, as above, simply replaces the earlier mapping.
  struct Bad {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"-host", "shop.example=http://x"},
       "invalid value \"shop.example=http://x\" for flag -host: \"shop.example\" is not an "
       "origin: not scheme://host[:port]"},
      {{"-host=https://a.example=http://x,https://a.example=http://y"},
       "invalid value \"https://a.example=http://x,https://a.example=http://y\" for flag -host: "
       "https://a.example is mapped twice"},
      {{"-thinktime", "random"},
       "invalid value \"random\" for flag -thinktime: neither \"recorded\" nor \"sleep\""},
      {{"-host"}, "flag needs an argument: -host"},
      {{"-plan=maybe"},
       "invalid boolean value \"maybe\" for -plan: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& b : bad) {
    Settings t;
    ParseOutcome r = parseArgs(b.args, t);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, b.error);
  }
}

TEST(Options, SourceAddresses) {
  Settings s;
  ASSERT_TRUE(parseArgs({"-source-addr", "10.0.0.1", "--source-addr=127.0.0.2,::1"}, s).ok);
  EXPECT_EQ(s.sourceAddrs, (std::vector<std::string>{"127.0.0.2", "::1"}));
  // The bad values are an octet above 255, an empty entry between two commas, a host name, and an
  // address with a leading space, which is not trimmed. One bad entry rejects the whole value.
  for (const char* bad : {"127.0.0.256", "127.0.0.2,,127.0.0.3", "localhost", " 127.0.0.2"}) {
    Settings t;
    ParseOutcome r = parseArgs({"-source-addr", bad}, t);
    EXPECT_FALSE(r.ok) << bad;
    // The two fragments are common to all four messages; the part that quotes the value differs
    // and is left unchecked.
    EXPECT_NE(r.error.find("for flag -source-addr: "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("is not an IP address"), std::string::npos) << r.error;
  }
}

TEST(Options, Correlate) {
  Settings s;
  ASSERT_TRUE(parseArgs({"-correlate", "write", "--correlate=show"}, s).ok);
  EXPECT_EQ(s.correlate, "show");
  ParseOutcome r = parseArgs({"-correlate", "fix"}, s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "invalid value \"fix\" for flag -correlate: none of \"show\", \"write\", \"verify\" "
            "and \"verify,write\"");
  EXPECT_FALSE(parseArgs({"-correlate"}, s).ok);
}

// Help is a third outcome beside success and failure: ok is false, yet error is empty. A caller
// has to look at help before it treats a false ok as a bad command line.
TEST(Options, HelpIsNotAnError) {
  for (const char* h : {"-h", "--help", "-help", "--h"}) {
    Settings s;
    ParseOutcome r = parseArgs({h}, s);
    EXPECT_TRUE(r.help) << h;
    EXPECT_FALSE(r.ok) << h;
    EXPECT_TRUE(r.error.empty()) << h;
  }
}

TEST(Options, UsageListing) {
  // The full text is compared, so a changed word, tab or default shows up here. Flags are listed
  // alphabetically, switches carry no type, and a default is printed for -crt, -t, -tr, -tw and
  // -vu but not for -fi or -sc.
  EXPECT_EQ(usageText("./kestrun"),
            "Usage of ./kestrun:\n"
            "  -crt int\n    \tCritical response AVG time (in milliseconds) (default 1500)\n"
            "  -dbg\n    \tRun in debug mode\n"
            "  -fi int\n    \tFadein time (in seconds)\n"
            "  -pdf\n    \tResult in pdf format\n"
            "  -sc string\n    \tScenario HAR file name\n"
            "  -t int\n    \tTest time (in seconds) (default -1)\n"
            "  -tr int\n    \tRead timeout (in seconds) (default 10)\n"
            "  -tw int\n    \tWrite timeout (in seconds) (default 10)\n"
            "  -vu int\n    \tNumber of concurrent users (default 1)\n");
}

TEST(Options, DebugOverridesWinOverTheCommandLine) {
  Settings s;
  ASSERT_TRUE(parseArgs({"-dbg", "-vu", "50", "-t", "60", "-fi", "10", "-pdf"}, s).ok);
  applyDebugOverrides(s);
  EXPECT_EQ(s.vusers, 1);
  EXPECT_EQ(s.period, std::chrono::seconds(-1));
  EXPECT_EQ(s.fadeInTime, std::chrono::seconds(0));
  EXPECT_FALSE(s.isPdf);
}

TEST(Options, OpenWorkload) {
  struct OpenCase {
    std::vector<std::string> args;
    std::string error;  // empty: parse succeeds
    double rate = 0;
    std::int64_t maxVusers = 0;
  };
  // Without -maxvu the limit is ten times the rate, rounded up and at least 100: 200 gives 2000,
  // 12.34 gives 123.4 and so 124, and 2.5 gives 25, raised to 100. An explicit -maxvu may go below
  // that, as 7 does. Giving -vu 1 beside -rate is refused although 1 is the default, so what
  // counts is whether the flag was given, not its value. A test time of 0 is treated like a
  // missing one.
  const OpenCase cases[] = {
      {{"-t", "5"}, "", 0, 0},
      {{"-rate", "200", "-t", "5"}, "", 200, 2000},
      {{"--rate=2.5", "-t=5"}, "", 2.5, 100},  // never fewer than 100 by default
      {{"-rate", "12.34", "-t", "5"}, "", 12.34, 124},
      {{"-rate", "1e3", "-t", "5", "-maxvu", "7"}, "", 1000, 7},
      {{"-rate", "5", "-rate", "7", "-t", "5"}, "", 7, 100},
      {{"-rate", "abc", "-t", "5"},
       "invalid value \"abc\" for flag -rate: parsing \"abc\": invalid syntax"},
      {{"-rate", "5x", "-t", "5"},
       "invalid value \"5x\" for flag -rate: parsing \"5x\": invalid syntax"},
      {{"-rate", "nan", "-t", "5"},
       "invalid value \"nan\" for flag -rate: parsing \"nan\": invalid syntax"},
      {{"-rate", "0", "-t", "5"},
       "invalid value \"0\" for flag -rate: must be above 0 and at most 1000000"},
      {{"-rate", "-3", "-t", "5"},
       "invalid value \"-3\" for flag -rate: must be above 0 and at most 1000000"},
      {{"-rate", "2e6", "-t", "5"},
       "invalid value \"2e6\" for flag -rate: must be above 0 and at most 1000000"},
      {{"-rate", "10"}, "flag -rate needs a test time: give -t in seconds"},
      {{"-rate", "10", "-t", "0"}, "flag -rate needs a test time: give -t in seconds"},
      {{"-rate", "10", "-t", "5", "-vu", "3"},
       "flags -rate and -vu exclude each other: -rate starts passes at a fixed rate, -vu keeps "
       "a fixed number of users running"},
      {{"-vu", "1", "-rate", "10", "-t", "5"},
       "flags -rate and -vu exclude each other: -rate starts passes at a fixed rate, -vu keeps "
       "a fixed number of users running"},
      {{"-maxvu", "10", "-t", "5"}, "flag -maxvu needs -rate"},
      {{"-rate", "10", "-t", "5", "-maxvu", "0"},
       "invalid value 0 for flag -maxvu: must be at least 1"},
  };
  // The rate is compared exactly, so parsing "12.34" has to produce the same double as the literal
  // 12.34.
  expectParses(cases, [](const auto& c, const Settings& s, const std::string& label) {
    EXPECT_EQ(s.rate, c.rate) << label;
    EXPECT_EQ(s.maxVusers, c.maxVusers) << label;
  });
  // The new options stay out of the listing.
  EXPECT_EQ(usageText("k").find("rate"), std::string::npos);
  // Debug mode runs one user once, also with a rate.
  Settings s;
  // -t is needed even in debug mode, because the check of -rate runs in the parse, before the
  // overrides are applied.
  ASSERT_TRUE(parseArgs({"-dbg", "-rate", "10", "-t", "5"}, s).ok);
  applyDebugOverrides(s);
  // Zero is also what a parse without -rate leaves, as the first row of the table shows.
  EXPECT_EQ(s.rate, 0);
}

TEST(Quote, EscapesLikeTheErrorLinesNeed) {
  EXPECT_EQ(kestrun::text::quoteText("abc"), "\"abc\"");
  EXPECT_EQ(kestrun::text::quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Newline and tab have short escapes; other control bytes are written as \x and two hex digits.
  EXPECT_EQ(kestrun::text::quoteText("\n\t\x01"), "\"\\n\\t\\x01\"");
  EXPECT_EQ(kestrun::text::quoteText("é"), "\"é\"");
  // 0xff cannot occur in UTF-8, so it is escaped as a raw byte, while the valid é above passes
  // through unchanged.
  EXPECT_EQ(kestrun::text::quoteText("\xff"), "\"\\xff\"");
  // These two bytes are valid UTF-8 for U+0085, a control character, so the escape names the code
  // point instead of the bytes.
  EXPECT_EQ(kestrun::text::quoteText("\xc2\x85"), "\"\\u0085\"");
}

TEST(Random, RandIntStaysInItsRangeAndCoversIt) {
  // A fixed seed makes the counts below the same on each run.
  kestrun::seedRandom(42);
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) {
    // The upper bound is exclusive: the possible results are 2, 3 and 4.
    auto v = kestrun::RandInt(2, 5);
    ASSERT_GE(v, 2);
    ASSERT_LT(v, 5);
    // The fatal checks above keep v - 2 within 0..2, the bounds of the array.
    ++seen[v - 2];
  }
  // An even spread would give about 1000 hits per value; 800 leaves room for chance but catches a
  // value that is missing or rare.
  for (int n : seen) EXPECT_GT(n, 800);
}

}  // namespace

namespace {

TEST(Options, ShardStartTimeAndScripts) {
  struct DistCase {
    std::vector<std::string> args;
    std::string error;  // empty: parse succeeds
    Shard shard{};
    std::optional<std::int64_t> startAt{};
    bool scriptsEverywhere = false;
  };
  const std::int64_t sec = 1'000'000'000;
  const DistCase cases[] = {
      {{"-vu", "8", "-shard", "3/4"}, "", {3, 4}},
      {{"--shard=0/1"}, "", {0, 1}},
      {{"-vu", "2", "-shard", "0/4"}, "-shard 0/4: 4 shards need at least as many users (-vu 2)"},
      {{"-shard", "4/4"},
       "invalid value \"4/4\" for flag -shard: the shard index must be below the shard count"},
      {{"-shard", "0/0"},
       "invalid value \"0/0\" for flag -shard: the shard count must be at least 1"},
      {{"-shard", "-1/2"}, "invalid value \"-1/2\" for flag -shard: not of the form I/N"},
      {{"-shard", "1"}, "invalid value \"1\" for flag -shard: not of the form I/N"},
      {{"-start-at", "1765800000"}, "", {}, 1765800000 * sec},
      {{"-start-at=1765800000.25"}, "", {}, 1765800000 * sec + sec / 4},
      {{"-start-at", "2025-12-15T12:00:00Z"}, "", {}, 1765800000 * sec},
      {{"-start-at", "2025-12-15t13:30:00.5+01:30"}, "", {}, 1765800000 * sec + sec / 2},
      {{"-start-at", "2025-12-15 11:00:00-01:00"}, "", {}, 1765800000 * sec},
      {{"-start-at", "2025-12-15T12:00:00"},
       "invalid value \"2025-12-15T12:00:00\" for flag -start-at: not a Unix time or an RFC 3339 "
       "date and time (the offset, Z or +HH:MM, is needed)"},
      {{"-start-at", "2025-02-29T12:00:00Z"},
       "invalid value \"2025-02-29T12:00:00Z\" for flag -start-at: no such date or time"},
      {{"-start-at", "soon"}, "invalid value \"soon\" for flag -start-at: not a time"},
      {{"-start-at", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -start-at: time out of range"},
      {{"-scripts", "all"}, "", {}, {}, true},
      {{"-scripts", "all", "-scripts", "first"}, "", {}, {}, false},
      {{"-scripts", "some"}, "invalid value \"some\" for flag -scripts: use all or first"},
  };
  expectParses(cases, [](const auto& c, const Settings& s, const std::string& label) {
    EXPECT_EQ(s.shard, c.shard) << label;
    std::optional<std::int64_t> unixNanos;
    if (s.startAt) unixNanos = s.startAt->time_since_epoch().count();
    EXPECT_EQ(unixNanos, c.startAt) << label;
    EXPECT_EQ(s.scriptsEverywhere, c.scriptsEverywhere) << label;
  });
}

TEST(Options, MergeOptionsStayOutOfTheListing) {
  Settings s;
  ASSERT_TRUE(parseArgs({"-merge", "out/shard-*.json", "-merge-partial"}, s).ok);
  // The pattern is stored as typed; parsing does not expand the asterisk.
  EXPECT_EQ(s.merge, "out/shard-*.json");
  EXPECT_TRUE(s.mergePartial);
  // The search is for the bare word, so a description in the listing that happened to contain
  // "merge" or "scripts" would fail too.
  for (const char* name : {"merge", "shard", "start-at", "scripts"})
    EXPECT_EQ(usageText("k").find(name), std::string::npos) << name;
}

}  // namespace
