// Pointing a recording at another environment: host maps, entry choice, recorded think times
// and the plan, over a recording of a shop with an API host, a CDN, fonts and analytics.
#include "scenario/retarget.h"

#include <gtest/gtest.h>

#include "scenario/entry_choice.h"
#include "scenario/host_map.h"
#include "scenario/scenario.h"
#include "scenario/think_time.h"
#include "support/temp_dir.h"

namespace kestrun::scenario {
namespace {
using namespace std::chrono_literals;

// Tests the steps that point a recording at another environment, most of them over the recording
// loaded here. HostMap replaces origins, EntryChoice decides which entries run and recordedWaits
// works out the pauses between them; Retarget::make builds the whole from the scenario's EX and
// the command line's options. On a Retarget, survey and listing report on the log as recorded,
// while apply rewrites it, removes skipped entries and returns the waits. A survey therefore has
// to come before apply.
HARex shop() {
  HARex har;
  auto decoded = decode(testkit::readAll(testkit::fixturePath("retarget/shop.har")), har);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().text);
  return har;
}

Entry entry(std::string url, std::string mime = "text/html") {
  Entry e;
  e.Request.Method = "GET";
  e.Request.Url = std::move(url);
  e.Response.Content.MimeType = std::move(mime);
  return e;
}

std::vector<NVP> headers(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<NVP> out;
  for (const auto& [name, value] : pairs) out.push_back(NVP{name, value, {}});
  return out;
}

// A -host value, parsed as the command line does.
std::vector<text::OriginPair> origins(std::string_view option) {
  auto map = text::parseOriginMap(option);
  // ADD_FAILURE records the message but does not stop. The std::get below then throws, as the
  // variant holds the error text, and that ends the test.
  if (auto* e = std::get_if<std::string>(&map)) ADD_FAILURE() << *e;
  return std::get<std::vector<text::OriginPair>>(std::move(map));
}

// Merges the two sources as a run does: ex stands for the scenario's own map and option for the
// command line.
HostMap hostMap(const std::map<std::string, std::string>& ex, std::string_view option = {}) {
  auto m = HostMap::make(ex, origins(option));
  if (auto* e = std::get_if<std::string>(&m)) ADD_FAILURE() << *e;
  return std::get<HostMap>(std::move(m));
}

TEST(HostMap, ExactOriginsWinOverWildcardsAndTheLongestWildcardWins) {
  // Several keys can fit one URL. api.shop.example.com fits both wildcards and an exact key, and
  // the exact one wins with port 4; cdn.shop.example.com fits both wildcards, and the longer one
  // wins with port 3; fonts.example.com fits only the shorter one and goes to port 2.
  HostMap map = hostMap({{"https://shop.example.com", "http://127.0.0.1:1"},
                         {"https://*.example.com", "http://127.0.0.1:2"},
                         {"https://*.shop.example.com", "http://127.0.0.1:3"},
                         {"https://api.shop.example.com", "https://localhost:4"}});
  // Origins are compared by scheme, host and port, ignoring case and taking :443 as the default
  // for https. Plain http or port 8443 is therefore another origin, and a wildcard does not cover
  // the bare example.com. User and password are dropped from the mapped URL, while path, query and
  // fragment stay.
  struct Case {
    const char* url;
    const char* mapped;  // nullptr: sent as recorded
  } cases[] = {
      {"https://shop.example.com/a?b=1#c", "http://127.0.0.1:1/a?b=1#c"},
      {"HTTPS://Shop.Example.COM:443/", "http://127.0.0.1:1/"},
      {"https://u:p@shop.example.com?q", "http://127.0.0.1:1?q"},
      {"https://api.shop.example.com/v1", "https://localhost:4/v1"},
      {"https://cdn.shop.example.com/x.png", "http://127.0.0.1:3/x.png"},
      {"https://fonts.example.com/f.woff", "http://127.0.0.1:2/f.woff"},
      {"https://example.com/", nullptr},
      {"http://shop.example.com/", nullptr},
      {"https://shop.example.com:8443/", nullptr},
      {"https://analytics.example.org/c", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = map.mapUrl(c.url);
    if (c.mapped == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      EXPECT_EQ(got.value_or("(not mapped)"), c.mapped);
    }
  }
}

TEST(HostMap, TheCommandLineAddsToTheScenarioMapAndOverridesIt) {
  // The command line's key differs in case and spells out the default port, yet it is the same
  // origin, so port 9 replaces port 1. The API host, which the command line does not mention,
  // keeps its scenario mapping.
  HostMap map =
      hostMap({{"https://shop.example.com", "http://127.0.0.1:1"},
               {"https://api.shop.example.com", "http://127.0.0.1:2"}},
              "https://SHOP.example.com:443=http://127.0.0.1:9,https://b.example=http://h");
  EXPECT_EQ(map.mapUrl("https://shop.example.com/").value_or(""), "http://127.0.0.1:9/");
  EXPECT_EQ(map.mapUrl("https://api.shop.example.com/").value_or(""), "http://127.0.0.1:2/");
  EXPECT_EQ(map.mapUrl("https://b.example/").value_or(""), "http://h/");

  // One origin named twice within the scenario's map is an error, even in two spellings, while the
  // same origin on the command line is an override.
  struct Bad {
    std::map<std::string, std::string> ex;
    const char* error;
  } bad[] = {
      {{{"shop", "http://x"}}, "ex.hosts: \"shop\" is not an origin: not scheme://"},
      {{{"https://a.example", "http://x/api"}}, "ex.hosts: \"http://x/api\" is not an origin"},
      {{{"https://a.example", "http://x"}, {"https://A.example:443", "http://y"}},
       "ex.hosts: https://a.example is mapped twice"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    auto m = HostMap::make(b.ex, {});
    ASSERT_TRUE(std::holds_alternative<std::string>(m));
    // Compares only the beginning, since some messages go on with more detail.
    EXPECT_EQ(std::get<std::string>(m).rfind(b.error, 0), 0u) << std::get<std::string>(m);
  }
}

TEST(HostMap, HostOriginAndRefererFollowTheMap) {
  HostMap map = hostMap({{"https://shop.example.com", "http://127.0.0.1:8080"},
                         {"https://api.shop.example.com", "http://127.0.0.1:8081"}});
  Entry e = entry("https://api.shop.example.com/v1/cart");
  // Host and :authority take the new URL's host and port. Origin and Referer are mapped by their
  // own value, so they go to port 8080 while the request goes to 8081. Header names match in any
  // case, and Accept is left alone although its value looks like a mapped URL.
  e.Request.Headers = headers({{"Host", "api.shop.example.com"},
                               {":authority", "api.shop.example.com"},
                               {"origin", "https://shop.example.com"},
                               {"Referer", "https://shop.example.com/cart?id=3"},
                               {"Accept", "https://shop.example.com/"}});
  EXPECT_TRUE(map.rewrite(e));
  EXPECT_EQ(e.Request.Url, "http://127.0.0.1:8081/v1/cart");
  std::vector<std::string> values;
  for (const auto& h : e.Request.Headers) values.push_back(h.Value);
  EXPECT_EQ(values, (std::vector<std::string>{
                        "127.0.0.1:8081", "127.0.0.1:8081", "http://127.0.0.1:8080",
                        "http://127.0.0.1:8080/cart?id=3", "https://shop.example.com/"}));

  // A third party keeps its own URL and Host; a Referer on a mapped origin still follows.
  Entry other = entry("https://analytics.example.org/c");
  other.Request.Headers = headers({{"Host", "analytics.example.org"},
                                   {"Referer", "https://shop.example.com/"},
                                   {"Origin", "null"}});
  // The result tells only whether the request's own URL was mapped; it is false here although the
  // Referer below does change.
  EXPECT_FALSE(map.rewrite(other));
  EXPECT_EQ(other.Request.Url, "https://analytics.example.org/c");
  EXPECT_EQ(other.Request.Headers[0].Value, "analytics.example.org");
  EXPECT_EQ(other.Request.Headers[1].Value, "http://127.0.0.1:8080/");
  // Browsers send the word null as an Origin; it is no URL and passes through unchanged.
  EXPECT_EQ(other.Request.Headers[2].Value, "null");
}

TEST(EntryChoice, StaticAssetsByExtensionOrRecordedType) {
  // Either sign is enough: the extension of the path, or the recorded type without its parameters,
  // both in any case. app.css counts although it was recorded as text/html. An extension in the
  // query or the host name does not count, and JSON is not static, so API answers stay in.
  struct Case {
    const char* url;
    const char* mime;
    bool isStatic;
  } cases[] = {
      {"https://a.example/logo.PNG?v=2", "", true},
      {"https://a.example/f/roboto.woff2", "", true},
      {"https://a.example/app.css#x", "text/html", true},
      {"https://a.example/bundle.min.js", "", true},
      {"https://a.example/bundle.js.map", "application/json", true},
      {"https://a.example/clip.mp4", "", true},
      {"https://a.example/image", "image/webp", true},
      {"https://a.example/font", "application/font-woff", true},
      {"https://a.example/s", "Text/CSS; charset=utf-8", true},
      {"https://a.example/s", "application/javascript", true},
      {"https://a.example/api/items.json", "application/json", false},
      {"https://a.example/page.html", "text/html", false},
      {"https://a.example/png", "text/html", false},
      {"https://a.example/?file=x.png", "text/html", false},
      {"https://a.example.png", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isStaticAsset(entry(c.url, c.mime)), c.isStatic);
  }
}

TEST(EntryChoice, TheFirstRuleThatDropsAnEntryIsNamed) {
  auto made =
      EntryChoice::make({"shop\\.example", "@static"}, {"@static", "/admin/", "^http:"}, true);
  ASSERT_TRUE(std::holds_alternative<EntryChoice>(made)) << std::get<std::string>(made);
  const EntryChoice& choice = std::get<EntryChoice>(made);
  struct Case {
    const char* url;
    const char* mime;
    bool mapped;
    // Empty when the entry runs.
    const char* reason;
  } cases[] = {
      {"https://shop.example.com/", "text/html", true, ""},
      {"https://other.example/x.png", "", true, "exclude @static"},
      {"https://other.example/", "text/html", true, "include: no pattern matches"},
      {"https://shop.example.com/admin/", "text/html", true, "exclude \"/admin/\""},
      {"http://shop.example.com/", "text/html", true, "exclude \"^http:\""},
      {"https://shop.example.com/", "text/html", false, "-only-mapped: origin not mapped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Patterns are searched for anywhere in the URL unless anchored: "^http:" drops the http page
    // but not the https ones, where an s comes before the colon.
    EXPECT_EQ(choice.skipReason(entry(c.url, c.mime), c.mapped), c.reason);
  }

  // A pattern that does not compile and an unknown preset are both refused when the choice is
  // made, with the list's name and the offending text.
  for (auto [include, exclude, error] :
       {std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>{
            {"(open"}, {}, "ex.include: \"(open\": missing )"},
        {{}, {"@images"}, "ex.exclude: unknown preset \"@images\""}}) {
    auto bad = EntryChoice::make(include, exclude, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(bad));
    EXPECT_EQ(std::get<std::string>(bad).rfind(error, 0), 0u) << std::get<std::string>(bad);
  }
}

TEST(ThinkTime, GapsFromThePreviousEndBoundedByZeroAndTheCap) {
  auto at = [](const char* start, float ms) {
    Entry e;
    e.StartedDateTime = start;
    e.Time = ms;
    return e;
  };
  // A wait is the entry's start minus the previous entry's start and duration, held between zero
  // and the cap. 12:00:03.750 at +02:00 is 10:00:03.750 UTC, 2 s after 1.75. That entry ends at
  // 3.850, so the one starting at 3.800 would give -0.05 s and gets 0.
  std::vector<Entry> entries = {
      at("2026-03-02T10:00:00.000Z", 500),       // ends at 0.5
      at("2026-03-02T10:00:01.500Z", 250),       // 1.0 after it; ends at 1.75
      at("2026-03-02T12:00:03.750+02:00", 100),  // 2.0 (another zone, the same instant line)
      at("2026-03-02T10:00:03.800Z", 10),        // started before the previous ended: 0
      at("yesterday", 10),                       // no date: no wait, nor for the next
      at("2026-03-02T10:00:09.000Z", 0),
      at("2026-03-02T10:01:09.000Z", 0),  // a minute later: the cap
  };
  std::vector<const Entry*> steps;
  // Points into entries, which must therefore not grow or be destroyed while steps is in use.
  for (const auto& e : entries) steps.push_back(&e);
  auto waits = recordedWaits(steps, 30s);
  // One wait for each step, with 0 for the first, which has nothing before it. The last gap of 60
  // s is cut to 30.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{0s, 1s, 2s, 0s, 0s, 0s, 30s}));
  auto capped = recordedWaits(steps, 250ms);
  // The cap is a ceiling and does not scale the gaps: 1 s and 2 s both become 250 ms.
  EXPECT_EQ(capped[1], 250ms);
  EXPECT_EQ(capped[2], 250ms);
}

Retarget retarget(const EX& ex, RetargetOptions options = {}) {
  auto r = Retarget::make(ex, options);
  if (!r) ADD_FAILURE() << r.error().text;
  return std::move(r).value();
}

// Maps only the shop's main origin. The API, CDN, font and analytics hosts stay as recorded unless
// a test adds them.
EX shopToLoopback() {
  EX ex;
  ex.Hosts = {{"https://shop.example.com", "http://127.0.0.1:8080"}};
  ex.Exclude = {"@static"};
  ex.Thinktime = "recorded";
  return ex;
}

TEST(Retarget, WithoutMembersOrOptionsEveryEntryRunsAsRecorded) {
  HARex har = shop();
  // apply changes the log in place, so a copy is needed to compare with.
  const HARex before = har;
  Retarget r = retarget(har.Ex);
  for (const auto& f : r.survey(har.Log)) {
    EXPECT_TRUE(f.runs());
    EXPECT_FALSE(f.mapped);
  }
  auto waits = r.apply(har.Log);
  // Without recorded think times there is still one wait for each entry, all zero.
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>(before.Log.Entries.size(), 0ns));
  ASSERT_EQ(har.Log.Entries.size(), before.Log.Entries.size());
  for (std::size_t i = 0; i < har.Log.Entries.size(); ++i) {
    EXPECT_EQ(har.Log.Entries[i].Request.Url, before.Log.Entries[i].Request.Url);
    EXPECT_EQ(har.Log.Entries[i].Request.Headers.size(),
              before.Log.Entries[i].Request.Headers.size());
  }
}

TEST(Retarget, OneSwitchKeepsThePageAndApiRequestsOfTheShop) {
  HARex har = shop();
  har.Ex = shopToLoopback();
  Retarget r = retarget(
      har.Ex,
      {.hosts = origins("https://api.shop.example.com=http://127.0.0.1:8080"), .onlyMapped = true});
  std::vector<std::string> reasons;
  for (const auto& f : r.survey(har.Log)) reasons.push_back(f.skippedBy);
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"", "exclude @static", "exclude @static", "exclude @static",
                                      "exclude @static", "", "-only-mapped: origin not mapped", "",
                                      "", "exclude @static"}));

  std::vector<std::string> recorded;
  auto waits = r.apply(har.Log, &recorded);
  std::vector<std::string> urls;
  for (const auto& e : har.Log.Entries) urls.push_back(e.Request.Method + " " + e.Request.Url);
  // What the cookie jar scopes by: each entry that runs, as recorded.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_TRUE(recorded[1].starts_with("https://api.shop.example.com/v1/cart")) << recorded[1];
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "GET http://127.0.0.1:8080/", "GET http://127.0.0.1:8080/v1/cart",
                      "POST http://127.0.0.1:8080/v1/orders", "GET http://127.0.0.1:8080/thanks"}));
  // Gaps to the previous entry that runs: the page ends at 0.120 s, the cart starts at 1.620.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{0ms, 1500ms, 2000ms, 110ms}));
  EXPECT_EQ(har.Log.Entries[0].Marker, "home");
  EXPECT_EQ(har.Log.Entries[2].Request.PostData.Text, R"({"item":"tea","seats":2})");
}

TEST(Retarget, ThePlanListsEveryEntryThenTheOrigins) {
  HARex har = shop();
  har.Ex = shopToLoopback();
  // The cap acts in the plan too. Only the first and ninth entries run, and the long gap between
  // them is listed as 1.25 s.
  har.Ex.Thinktimecap = 1.25f;
  // Numbers are positions in the recording, counted from 1 and including skipped entries. A
  // skipped entry on a mapped origin is shown with its new URL. Origins follow in order of first
  // appearance, and their skipped counts, 3, 1, 1, 2 and 1, add up to the 8 of the heading.
  const std::string plan = retarget(har.Ex, {.onlyMapped = true}).listing(har);
  EXPECT_EQ(plan,
            "Plan: 10 entries, 2 run, 8 skipped; think times as recorded\n"
            "   1  run  GET  http://127.0.0.1:8080/  think 0 s (recorded)  marker home  xpath "
            "//title\n"
            "   2  skipped (exclude @static)  GET  http://127.0.0.1:8080/assets/app.css\n"
            "   3  skipped (exclude @static)  GET  http://127.0.0.1:8080/assets/app.js?v=7\n"
            "   4  skipped (exclude @static)  GET  https://cdn.shop.example.com/img/hero.jpg\n"
            "   5  skipped (exclude @static)  GET  https://fonts.example-cdn.net/s/roboto.woff2\n"
            "   6  skipped (-only-mapped: origin not mapped)  GET  "
            "https://api.shop.example.com/v1/cart\n"
            "   7  skipped (-only-mapped: origin not mapped)  POST  "
            "https://www.analytics.example.org/collect\n"
            "   8  skipped (-only-mapped: origin not mapped)  POST  "
            "https://api.shop.example.com/v1/orders\n"
            "   9  run  GET  http://127.0.0.1:8080/thanks  think 1.25 s (recorded)\n"
            "  10  skipped (exclude @static)  GET  http://127.0.0.1:8080/favicon.ico\n"
            "Origins:\n"
            "  https://shop.example.com -> http://127.0.0.1:8080: 2 run, 3 skipped\n"
            "  https://cdn.shop.example.com (as recorded): 0 run, 1 skipped\n"
            "  https://fonts.example-cdn.net (as recorded): 0 run, 1 skipped\n"
            "  https://api.shop.example.com (as recorded): 0 run, 2 skipped\n"
            "  https://www.analytics.example.org (as recorded): 0 run, 1 skipped\n");

  // An entry's own sleep wins, shown as the range of whole seconds it draws from.
  har.Log.Entries[0].Sleep = 1;
  har.Log.Entries[8].Sleep = 3;
  const std::string sleeps = retarget(har.Ex, {.onlyMapped = true}).listing(har);
  EXPECT_NE(sleeps.find("   1  run  GET  http://127.0.0.1:8080/  think 0 s (sleep 1)  marker"),
            std::string::npos)
      << sleeps;
  EXPECT_NE(sleeps.find("   9  run  GET  http://127.0.0.1:8080/thanks  think 2-4 s (sleep 3)\n"),
            std::string::npos)
      << sleeps;
}

TEST(Retarget, BadMembersAndOptionsAreRefusedByName) {
  struct Case {
    // Changes one member of an otherwise empty EX, so the error can have only one cause. A lambda
    // without captures converts to this pointer.
    void (*edit)(EX&);
    RetargetOptions options;
    // The beginning of the message, naming where the bad value came from: "ex." for the scenario's
    // member, a dash for the option. onlyMapped without any host map is refused as well, since it
    // would skip every entry.
    const char* error;
  } cases[] = {
      {[](EX& ex) { ex.Thinktime = "random"; }, {}, "ex.thinktime: \"random\" is neither"},
      {[](EX&) {}, {.thinkTime = "slow"}, "-thinktime: \"slow\" is neither"},
      {[](EX& ex) { ex.Thinktimecap = -1; }, {}, "ex.thinktimecap: below 0 seconds"},
      {[](EX& ex) { ex.Exclude = {"[z-a]"}; }, {}, "ex.exclude: \"[z-a]\": "},
      {[](EX& ex) {
         ex.Hosts = {{"https://a.example", "ftp://x"}};
       },
       {},
       "ex.hosts: "},
      {[](EX&) {}, {.onlyMapped = true}, "-only-mapped: no host map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh EX for each case, so that one bad member does not carry over into the next.
    EX ex;
    c.edit(ex);
    auto r = Retarget::make(ex, c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Failure::Kind::fatal);
    EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << r.error().text;
  }
  // The command line's "sleep" turns recorded think times off again.
  EX ex = shopToLoopback();
  // The option wins over the scenario's "recorded".
  EXPECT_FALSE(retarget(ex, {.thinkTime = "sleep"}).recordedThinkTimes());
  // The option also works alone, with an empty EX, and is read in any case.
  EXPECT_TRUE(retarget(EX{}, {.thinkTime = "Recorded"}).recordedThinkTimes());
}

}  // namespace
}  // namespace kestrun::scenario
