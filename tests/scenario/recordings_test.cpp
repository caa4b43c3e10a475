// Archives as real recorders write them: the small recordings in tests/fixtures (one or more
// recorder quirks each, listed in tests/fixtures/README.md), a large archive built here, and,
// when KESTRUN_HAR_CORPUS names a folder, every .har file in that folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scenario/scenario.h"
#include "support/temp_dir.h"

namespace kestrun::scenario {
namespace {

using testkit::fixturePath;
using testkit::readAll;
using testkit::TempDir;
using testkit::writeAll;

// Decodes HAR archives with the habits of different recorders and checks that the fields a replay
// depends on come out right. Fixtures go through load, which reads and decodes one by name; the
// large archive is built as text, written to a file and passed to loadScenario; a folder of
// outside recordings is decoded, copied and loaded again. Members that are null or missing must
// leave a field at its default, and unknown ones must not stop the decoding.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The decoder shows the mark's first byte, 0xEF, as the character U+00EF, which is C3 AF in UTF-8.
const std::string kBomError = "invalid character '\xC3\xAF' looking for beginning of value";

// Empty text stands for success, so one comparison covers both the outcome and the message.
std::string errorOf(const Result<void>& decoded) {
  return decoded ? "" : decoded.error().text;
}

// A function that returns a value cannot use ASSERT, so a failure is recorded and whatever was
// decoded is returned. Callers that index with at() then get an exception instead of reading past
// the end.
HARex load(const std::string& name) {
  std::string text = readAll(fixturePath(name));
  EXPECT_FALSE(text.empty()) << name;
  HARex har;
  auto decoded = decode(text, har);
  EXPECT_TRUE(decoded) << name << ": " << errorOf(decoded);
  return har;
}

// Keeps the recorded order, so a comparison also notices headers that were moved or dropped.
std::vector<std::string> headerNames(const std::vector<NVP>& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.Name);
  return names;
}

TEST(Recordings, EveryFixtureLoads) {
  struct Case {
    const char* file;
    std::size_t entries, pages;
  } cases[] = {
      {"browser-cached-entries.har", 3, 1},    {"devtools-h2-json-post.har", 1, 0},
      {"devtools-protocol-cookies.har", 5, 1}, {"headless-redirect.har", 2, 1},
      {"proxy-form-post.har", 2, 0},           {"proxy-no-pages.har", 1, 0},
  };
  std::size_t seen = 0;
  // The iterator does not enter subfolders, so recordings kept in one, such as retarget/shop.har,
  // are not counted.
  for (const auto& entry : std::filesystem::directory_iterator(fixturePath(""))) {
    if (entry.path().extension() == ".har") ++seen;
  }
  // Six cases and the byte-order mark file make seven; a fixture added without a row here fails
  // the count.
  EXPECT_EQ(seen, std::size(cases) + 1) << "a fixture without a case here";  // + the BOM file
  for (const auto& c : cases) {
    HARex har = load(c.file);
    EXPECT_EQ(har.Log.Entries.size(), c.entries) << c.file;
    EXPECT_EQ(har.Log.Pages.size(), c.pages) << c.file;
    for (const auto& e : har.Log.Entries) {
      EXPECT_FALSE(e.Request.Method.empty()) << c.file;
      EXPECT_EQ(e.Request.Url.rfind("http", 0), 0u) << c.file << ": " << e.Request.Url;
    }
  }
}

// The byte-order mark is refused like any other byte before the value; the rest of the file
// (one line, HAR 1.1, log members in an unusual order, CRLF at the end) reads fine.
TEST(Recordings, ByteOrderMarkOneLineCrlf) {
  std::string text = readAll(fixturePath("bom-crlf-one-line.har"));
  // Confirms that the fixture still has its quirks; an editor that removed the mark or changed the
  // line ends would leave the rest testing nothing.
  ASSERT_EQ(text.substr(0, 3), kBom);
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  HARex har;
  EXPECT_EQ(errorOf(decode(text, har)), kBomError);

  // The view skips the three bytes of the mark without copying. The line end after the closing
  // brace has to be accepted.
  ASSERT_TRUE(decode(std::string_view(text).substr(3), har));
  EXPECT_EQ(har.Log.Version, "1.1");
  EXPECT_EQ(har.Log.Creator.Name, "Composer Proxy");
  ASSERT_EQ(har.Log.Entries.size(), 1u);
  const Entry& e = har.Log.Entries[0];
  // Kept as the recorded text, with all seven fraction digits and the offset.
  EXPECT_EQ(e.StartedDateTime, "2025-03-04T09:15:42.1234567+03:00");
  EXPECT_EQ(e.Request.Method, "GET");
  EXPECT_EQ(e.Request.PostData.Text, "");
  EXPECT_EQ(e.Response.Content.Text,
            "<!doctype html>\n<title>Catalog</title>\n<p>Three items</p>\n");

  // Seven fraction digits and an offset also parse where the model keeps a time.
  HARex timed;
  ASSERT_TRUE(decode(R"({"ex":{"starttime":")" + e.StartedDateTime + R"("}})", timed));
  // 09:15:42 at +03:00 is 06:15:42 UTC, or 1741068942 seconds, and the fraction .1234567 adds
  // 123456700 nanoseconds. Reading only milliseconds or microseconds would lose the last digits.
  EXPECT_EQ(timed.Ex.StartTime.unixNanos, 1741068942123456700);
  // The instant is in UTC, so the recorded zone is kept separately: 10800 seconds.
  EXPECT_EQ(timed.Ex.StartTime.offsetSeconds, 3 * 3600);
}

TEST(Recordings, RecorderQuirksKeepTheFieldsThatMatter) {
  {
    SCOPED_TRACE("HTTP/2 pseudo-headers, JSON text body, underscore keys, long fractions");
    HARex har = load("devtools-h2-json-post.har");
    const Entry& e = har.Log.Entries.at(0);
    EXPECT_EQ(e.Request.Method, "POST");
    EXPECT_EQ(e.Request.HttpVersion, "http/2.0");
    // HTTP/2 pseudo-headers are ordinary list members here, with the leading colon as part of the
    // name.
    EXPECT_EQ(headerNames(e.Request.Headers),
              (std::vector<std::string>{":authority", ":method", ":path", ":scheme", "accept",
                                        "content-type", "sec-ch-ua"}));
    EXPECT_EQ(e.Request.PostData.MimeType, "text/plain;charset=UTF-8");
    // The body is itself JSON but was recorded as a string, so it must come out as one text with
    // its inner quotes unescaped.
    EXPECT_EQ(e.Request.PostData.Text,
              R"({"events":[{"name":"view","ms":118.5},{"name":"click","target":"#buy"}],)"
              R"("session":"a1b2"})");
    // The recorded size equals the length of the text above, 89 bytes.
    EXPECT_EQ(e.Request.BodySize, 89);
    // Time is a float, so a longer recorded fraction is rounded; the comparison allows a few units
    // in the last place.
    EXPECT_FLOAT_EQ(e.Time, 169.796f);
    EXPECT_EQ(e.Response.Status, 204);
    // HAR writes -1 for a size that is not known, so these fields have to be signed and must not
    // turn it into 0.
    EXPECT_EQ(e.Response.HeadersSize, -1);
    EXPECT_EQ(e.Response.BodySize, -1);
  }
  {
    SCOPED_TRACE("form POST with params, microsecond times");
    HARex har = load("proxy-form-post.har");
    const Entry& post = har.Log.Entries.at(1);
    EXPECT_EQ(post.Request.Method, "POST");
    // The recording has the body both as raw text and as split parameters, and both are kept.
    EXPECT_EQ(post.Request.PostData.Text, "town=Denver&seats=2");
    ASSERT_EQ(post.Request.PostData.Params.size(), 2u);
    EXPECT_EQ(post.Request.PostData.Params[1].Name, "seats");
    EXPECT_EQ(post.Request.PostData.Params[1].Value, "2");
    EXPECT_EQ(post.Response.Status, 201);
    EXPECT_EQ(post.StartedDateTime, "2025-03-04T10:58:26.105981+00:00");
    // HAR's "headersSize" is not the request's "headerSize"; "timings" is not "pageTimings".
    EXPECT_EQ(post.Request.HeaderSize, 0);
    EXPECT_EQ(post.PageTimings.Wait, 0);
  }
  {
    SCOPED_TRACE("literal non-ASCII, base64 body, cached entries with null and missing fields");
    HARex har = load("browser-cached-entries.har");
    EXPECT_EQ(har.Log.Browser.Name, "Firefox");
    // Two-, three- and four-byte UTF-8 sequences, which must pass through byte for byte.
    EXPECT_EQ(har.Log.Pages.at(0).Title,
              "Caf\xC3\xA9 \xE2\x80\x93 Startseite \xC2\xA9 2025 \xF0\x9F\x96\xBC "
              "\xE2\x9C\xA8\xEF\xB8\x8F \xE2\x9D\xA4\xEF\xB8\x8F");
    const Entry& page = har.Log.Entries.at(0);
    EXPECT_EQ(page.Request.HttpVersion, "HTTP/3");
    // Counts bytes, not characters.
    EXPECT_EQ(page.Response.Content.Text.size(), 84u);
    const Entry& icon = har.Log.Entries.at(1);
    EXPECT_EQ(icon.Response.Content.Encoding, "base64");
    EXPECT_EQ(icon.Response.Content.Text,  // kept as written, not decoded
              "AAABAAEAEBAAAAEAIABoBAAAFgAAAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJic"
              "oKQ==");
    // Null or missing members leave empty text, an empty list or zero, and are no error. An
    // unrecorded headersSize is therefore 0 here, unlike a recorded -1.
    const Entry& cached = har.Log.Entries.at(2);
    EXPECT_EQ(cached.Request.Url, "https://shop.example/logo.png");
    EXPECT_EQ(cached.Request.HttpVersion, "");
    EXPECT_EQ(cached.Response.HttpVersion, "");
    EXPECT_TRUE(cached.Response.Headers.empty());
    EXPECT_EQ(cached.Response.HeadersSize, 0);
    EXPECT_EQ(cached.Response.Content.Size, 0);
    EXPECT_EQ(cached.Response.Content.MimeType, "image/png");
    EXPECT_EQ(cached.Response.Content.Comment, "Response bodies are not included.");
    EXPECT_EQ(cached.Time, 0.0f);
    EXPECT_EQ(cached.ServerIPAddress, "");
  }
  {
    SCOPED_TRACE("no pages key, empty query pair, escaped slashes and \\u escapes");
    HARex har = load("proxy-no-pages.har");
    EXPECT_TRUE(har.Log.Pages.empty());
    const Entry& e = har.Log.Entries.at(0);
    EXPECT_EQ(e.Request.Url, "https://shop.example/?=");
    // The query "=" makes one pair with an empty name and an empty value, not an empty list.
    ASSERT_EQ(e.Request.QueryString.size(), 1u);
    EXPECT_EQ(e.Request.QueryString[0].Name, "");
    EXPECT_EQ(e.Request.QueryString[0].Value, "");
    EXPECT_EQ(e.Response.Content.Text,
              "<html><head><title>Shop \xE2\x80\x93 Home</title></head><body><p>\xC2\xA9 2025 "
              "\xF0\x9F\x96\xBC <a href=\"/cart/\">Cart</a></p></body></html>");
    EXPECT_EQ(e.Response.RedirectURL, "");  // null
  }
  {
    SCOPED_TRACE("POST without postData, redirect without body, null cache objects");
    HARex har = load("headless-redirect.har");
    const Entry& e = har.Log.Entries.at(0);
    EXPECT_EQ(e.Request.Method, "POST");
    EXPECT_EQ(e.Request.BodySize, 0);
    // The method is POST although nothing was recorded to send, so an empty body has to be
    // accepted with it.
    EXPECT_EQ(e.Request.PostData.Text, "");
    EXPECT_TRUE(e.Request.PostData.Params.empty());
    EXPECT_EQ(e.Response.Status, 301);
    EXPECT_EQ(e.Response.RedirectURL, "http://checkout.invalid/cart/");
    EXPECT_EQ(e.Response.Content.Size, -1);
    EXPECT_EQ(e.Response.Content.MimeType, "x-unknown");
    // The null object leaves the nested record at its defaults, so its members can still be read.
    EXPECT_EQ(e.Cache.BeforeRequest.ETag, "");
    // An entry refers to its page by id, so both sides must be decoded to the same text.
    EXPECT_EQ(e.Pageref, har.Log.Pages.at(0).Id);
    EXPECT_FLOAT_EQ(e.Time, 7.132f);
  }
  {
    SCOPED_TRACE("cookies, h2 and spdy, status header, beacon POST, JSON-string underscore key");
    HARex har = load("devtools-protocol-cookies.har");
    const Entry& doc = har.Log.Entries.at(0);
    ASSERT_EQ(doc.Request.Cookies.size(), 2u);
    EXPECT_TRUE(doc.Request.Cookies[0].HttpOnly);
    EXPECT_TRUE(doc.Request.Cookies[0].Secure);
    EXPECT_EQ(doc.Request.Cookies[0].Domain, ".news.example");
    EXPECT_EQ(doc.Request.Cookies[1].Expires, "");  // null
    EXPECT_FALSE(doc.Request.Cookies[1].HttpOnly);
    ASSERT_EQ(doc.Response.Cookies.size(), 2u);
    // Cookie dates stay text, just as they were recorded.
    EXPECT_EQ(doc.Response.Cookies[1].Expires, "2025-09-04T19:01:59.000Z");
    EXPECT_EQ(doc.Response.Cookies[1].Path, "/");
    EXPECT_EQ(doc.Response.Headers.at(0).Name, "status");
    EXPECT_EQ(doc.Response.Content.Compression, 39120);
    std::vector<std::int64_t> statuses;
    for (const auto& e : har.Log.Entries) statuses.push_back(e.Response.Status);
    // Collected in one list, so a missing, extra or reordered entry fails as well as a wrong
    // status.
    EXPECT_EQ(statuses, (std::vector<std::int64_t>{200, 206, 204, 302, 400}));
    EXPECT_EQ(har.Log.Entries.at(1).Request.HttpVersion, "spdy");
    EXPECT_EQ(har.Log.Entries.at(2).Request.QueryString.size(), 2u);
    // Percent-encoding is kept: %40 must not become an @ sign.
    EXPECT_EQ(har.Log.Entries.at(3).Request.PostData.Text, "email=a%40b.example&topic=science");
  }
}

// An old-style archive of several megabytes, compact, with bodies that write their line ends
// as \u000d\u000a escapes, read from a file the way the program reads it.
TEST(Recordings, LargeArchiveBuiltAtTestTime) {
  const int pages = 3, perPage = 60;
  // body and bodyJson grow side by side in the loop below and must stay in step, as the decoded
  // text is compared with body at the end.
  std::string line;
  for (int i = 0; i < 40; ++i) line += "var item" + std::to_string(i) + " = load(i);";
  std::string body;  // the decoded form of bodyJson
  std::string bodyJson;
  // One line has 830 characters. With its line end it takes 832 in body and 842 in bodyJson, so 80
  // of them make 66560 and 67360.
  for (int i = 0; i < 80; ++i) {
    body += line + "\r\n";
    bodyJson += line + "\\u000d\\u000a";
  }

  std::string text = R"({"log":{"version":"1.1","creator":{"name":"NetLog","version":"1.7"},)"
                     R"("browser":{"name":"Firefox","version":"3.6"},"pages":[)";
  // A comma goes in front of each page but the first. The page number is also the last digit of
  // the seconds, so the time is valid only for up to ten pages.
  for (int p = 0; p < pages; ++p) {
    text += (p ? "," : "") + std::string(R"({"startedDateTime":"2025-03-04T12:00:0)") +
            std::to_string(p) + R"(.000+01:00","id":"page_)" + std::to_string(p) +
            R"(","title":"Viewer @VERSION@","pageTimings":{"onContentLoad":120,"onLoad":340}})";
  }
  text += R"(],"entries":[)";
  for (int i = 0; i < pages * perPage; ++i) {
    std::string n = std::to_string(i);
    // Integer division shares the entries out: 0 to 59 go to page_0, 60 to 119 to page_1 and 120
    // to 179 to page_2.
    text +=
        (i ? "," : "") + std::string(R"({"pageref":"page_)") + std::to_string(i / perPage) +
        R"(","startedDateTime":"2025-03-04T12:00:01.000+01:00","time":)" + n +
        R"(,"request":{"method":"GET","url":"http://intranet.invalid/viewer/script)" + n +
        R"(.js","httpVersion":"HTTP/1.1","cookies":[{"name":"a","value":")" + n +
        R"("},{"name":"b","value":"x"}],"headers":[{"name":"Host","value":"intranet.invalid"}],)"
        R"("queryString":[],"headersSize":420,"bodySize":-1},"response":{"status":200,)"
        R"("statusText":"OK","httpVersion":"HTTP/1.1","cookies":[],"headers":[],"content":{)"
        R"("size":)" +
        std::to_string(body.size()) + R"(,"mimeType":"application/x-javascript","text":")" +
        bodyJson + R"("},"redirectURL":"","headersSize":210,"bodySize":)" +
        std::to_string(body.size()) +
        R"(},"cache":{},"timings":{"dns":0,"connect":1,"blocked":0,"send":0,"wait":12,)"
        R"("receive":3}})";
  }
  text += "]}}";
  // Guards the purpose of the test: 180 bodies of 67360 bytes come to about 12 MB, far above these
  // 2 MiB, and a change that shrank the archive would be noticed.
  ASSERT_GT(text.size(), 2u << 20);

  TempDir dir;
  writeAll(dir.file("large.har"), text);
  // The archive has no "ex" member, so this also covers adding the template to a large file.
  auto loaded = loadScenario(dir.file("large.har"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  const HARex& har = *loaded;
  EXPECT_EQ(har.Log.Version, "1.1");
  EXPECT_EQ(har.Log.Pages.size(), std::size_t(pages));
  ASSERT_EQ(har.Log.Entries.size(), std::size_t(pages * perPage));
  // The last of the 180 entries is number 179, so its values show that nothing was lost or shifted
  // on the way there.
  const Entry& last = har.Log.Entries.back();
  EXPECT_EQ(last.Pageref, "page_2");
  EXPECT_EQ(last.Request.Url, "http://intranet.invalid/viewer/script179.js");
  EXPECT_EQ(last.Request.BodySize, -1);
  EXPECT_EQ(last.Request.Cookies.at(0).Value, "179");
  EXPECT_EQ(last.Response.Content.Text, body);
  // Written without a fraction in the text and read into a float, which holds 179 exactly.
  EXPECT_EQ(last.Time, 179.0f);
}

// The real recordings are kept outside the repository; point KESTRUN_HAR_CORPUS at a folder
// of them to check that each loads, also after the template has been written into it.
TEST(RecordedCorpus, EveryArchiveInTheFolderLoads) {
  const char* folder = std::getenv("KESTRUN_HAR_CORPUS");
  if (!folder || !*folder) {
    // GTEST_SKIP returns from the test, so folder is not null below. An empty value counts as
    // unset.
    GTEST_SKIP() << "KESTRUN_HAR_CORPUS is not set: no folder of recorded HAR files to load";
  }
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << "KESTRUN_HAR_CORPUS=" << folder;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".har")
      files.push_back(entry.path());
  }
  // A directory is listed in no particular order; sorting makes runs and their output comparable.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no .har files in " << folder;

  TempDir dir;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    std::string text = readAll(path.string());
    HARex har;
    if (std::string_view(text).substr(0, 3) == kBom) {
      EXPECT_EQ(errorOf(decode(text, har)), kBomError);
      // The mark is cut from text itself, because the same text is written to the copy further
      // down.
      text.erase(0, 3);
    }
    auto decoded = decode(text, har);
    // A failing ASSERT ends the whole test, so later archives are not tried after the first bad
    // one.
    ASSERT_TRUE(decoded) << errorOf(decoded);
    EXPECT_FALSE(har.Log.Entries.empty());
    for (const auto& e : har.Log.Entries) {
      EXPECT_FALSE(e.Request.Method.empty());
      EXPECT_FALSE(e.Request.Url.empty());
    }

    // loadScenario writes the template into the file it loads, so it gets a copy and the
    // recordings stay unchanged. File names are unique within one folder, so copies do not
    // overwrite each other.
    std::string copy = dir.file(path.filename().string());
    writeAll(copy, text);
    ASSERT_TRUE(loadScenario(copy).ok());
    // A fresh object, so that nothing left from the first decoding can hide a missing member.
    HARex withTemplate;
    decoded = decode(readAll(copy), withTemplate);
    ASSERT_TRUE(decoded) << "after the template: " << errorOf(decoded);
    // An archive that brings its own title already has an "ex" member, which is left alone.
    if (har.Ex.Title.empty()) {
      EXPECT_EQ(withTemplate.Ex.Title, "My scenario title");
    }
    EXPECT_EQ(withTemplate.Log.Entries.size(), har.Log.Entries.size());
  }
}

}  // namespace
}  // namespace kestrun::scenario
