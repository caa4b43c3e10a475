// A step's verdict and what it adds to its pass's record, without a network.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

#include "load/cause.h"
#include "load/registry.h"
#include "load/step.h"
#include "net/errors.h"

namespace kestrun::load {
namespace {

// Each row goes through classifyStep and then accountStep on a fresh ScenarioResult, so the
// counters compared are what that single step added.
TEST(StepAccounting, VerdictAndCountsPerOutcome) {
  const std::string marker = "m";
  struct Case {
    const char* name;
    StepFacts facts;
    StepVerdict verdict;
    bool passed;
    // Requests, Success, NetworkFailed, BadFailed, StepOk, StepBad, timed, marked
    std::uint64_t counts[6];
    // timed means the step's time and its html response were booked; marked means its marker got
    // an entry. The two differ for a failed probe, which is timed but leaves no marker entry.
    bool timed, marked;
  };
  auto facts = [&](bool transport, int status, std::int64_t recorded, bool probeFailed) {
    StepFacts f;
    f.transportError = transport;
    f.status = status;
    f.recordedStatus = recorded;
    f.probeFailed = probeFailed;
    f.nanos = 7'000'000;
    f.content = ContentKind::text;
    // Only the address is kept, so marker has to outlive every row built here.
    f.marker = &marker;
    return f;
  };
  // The rows set conflicting facts to pin down precedence. "refused" carries status 200, yet the
  // transport error decides. "200" was recorded as 500 and still passes, while "recorded" passes
  // because 302 equals the recorded 302 and nevertheless counts in BadFailed. A failed probe adds
  // to Requests and StepBad but to neither of the failure counters.
  const Case cases[] = {
      {"refused",
       facts(true, 200, 200, false),
       StepVerdict::networkFailed,
       false,
       {1, 0, 1, 0, 0, 1},
       false,
       false},
      {"probe",
       facts(false, 200, 200, true),
       StepVerdict::probeFailed,
       false,
       {1, 0, 0, 0, 0, 1},
       true,
       false},
      {"200", facts(false, 200, 500, false), StepVerdict::ok, true, {1, 1, 0, 0, 1, 0}, true, true},
      {"recorded",
       facts(false, 302, 302, false),
       StepVerdict::okAsRecorded,
       true,
       {1, 0, 0, 1, 1, 0},
       true,
       true},
      {"other",
       facts(false, 404, 200, false),
       StepVerdict::bad,
       false,
       {1, 0, 0, 1, 0, 1},
       true,
       true},
      // A probe failure outranks the status.
      {"probe on 404",
       facts(false, 404, 200, true),
       StepVerdict::probeFailed,
       false,
       {1, 0, 0, 0, 0, 1},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StepVerdict v = classifyStep(c.facts);
    EXPECT_EQ(v, c.verdict);
    ScenarioResult r;
    // The call both books the step into r and returns whether it passed, so it must run before the
    // counters are read.
    EXPECT_EQ(accountStep(r, c.facts, v), c.passed);
    // Same order as the counts column; the loop compares the two by index.
    const std::uint64_t got[] = {r.Requests,  r.Success, r.NetworkFailed,
                                 r.BadFailed, r.StepOk,  r.StepBad};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], c.counts[i]) << "counter " << i;
    EXPECT_EQ(r.ResponseTime, c.timed ? 7'000'000 : 0);
    // These facts leave the request kind at its default, under which the whole time lands in the
    // Get sum.
    EXPECT_EQ(r.ResponseTimeGet, r.ResponseTime);
    EXPECT_EQ(r.ResponseHtml, c.timed ? 1 : 0);
    // count() rather than at(): an unmarked step must leave no entry at all, not one holding zero.
    EXPECT_EQ(r.Markers.count("m"), c.marked ? 1u : 0u);
  }
}

// The slower step first: a marker's time summed over its steps would not be the last one's.
TEST(StepAccounting, TwoStepsUnderOneMarker) {
  const std::string marker = "m";
  ScenarioResult r;
  // Both steps are booked into the same r: ResponseTime adds up to 7 + 3 = 10 million, while the
  // marker's entry is replaced and ends at 3 million.
  for (std::int64_t nanos : {7'000'000, 3'000'000}) {
    StepFacts f;
    f.status = 200;
    f.recordedStatus = 200;
    f.nanos = nanos;
    f.content = ContentKind::text;
    f.marker = &marker;
    EXPECT_TRUE(accountStep(r, f, classifyStep(f)));
  }
  EXPECT_EQ(r.ResponseTime, 10'000'000);
  EXPECT_EQ(r.Markers.at("m"), 3'000'000);
}

// One entry and one set of facts are changed step by step, so each expected line depends on the
// assignments above it and the blocks can't be reordered.
TEST(StepAccounting, DebugLines) {
  scenario::Entry e;
  e.Request.Method = "GET";
  e.Request.Url = "http://h/p";
  e.Response.Content.MimeType = "text/html";
  e.Marker = "home";
  StepFacts f;
  // 12.9 ms has to print as 12ms: the time is cut to whole milliseconds, not rounded.
  f.nanos = 12'900'000;
  f.status = 200;
  EXPECT_EQ(stepDebugLine(e, f, StepVerdict::ok, 5, ""),
            "200 : GET 12ms 5b text/html <<< home >>> http://h/p  , step ok");
  f.status = 302;
  EXPECT_EQ(stepDebugLine(e, f, StepVerdict::okAsRecorded, 0, ""),
            "302 : GET 12ms 0b text/html <<< home >>> http://h/p  , response found in scenario "
            ", step ok");
  // With an expression set, it and the last argument, the probe's error, follow the URL.
  e.Xpath = "//p";
  EXPECT_EQ(stepDebugLine(e, f, StepVerdict::probeFailed, 0, "not found"),
            "302 : GET 12ms 0b text/html <<< home >>> http://h/p  //p not found, step BAD !");
  // A transport failure has no response to describe, so status, time, size and marker are dropped,
  // and so is the expression still set on the entry.
  EXPECT_EQ(stepDebugLine(e, f, StepVerdict::networkFailed, 0, ""),
            "http://h/p net ERROR ,step BAD !");
  // Control bytes of the URL stay on the line.
  e.Request.Url = "http://h/p?a\r\nb\x7f";
  EXPECT_EQ(stepDebugLine(e, f, StepVerdict::networkFailed, 0, ""),
            "http://h/p?a%0D%0Ab%7F net ERROR ,step BAD !");
  e.Xpath.clear();
  EXPECT_EQ(stepDebugLine(e, f, StepVerdict::bad, 0, ""),
            "302 : GET 12ms 0b text/html <<< home >>> http://h/p?a%0D%0Ab%7F  step BAD !");
}

// Each counter and sum gets its own value, so a field the fold forgets shows up.
TEST(StepAccounting, FoldAddsEveryField) {
  ScenarioResult one;
  // n runs on from the counters into the sums, so no two fields share a value, and one added into
  // the wrong field shows as well.
  std::uint64_t n = 1;
  for (auto field : resultCounters) one.*field = n++;
  for (auto field : resultSums) one.*field = static_cast<std::int64_t>(n++);
  ScenarioResult total;
  // Added twice so that a field assigned instead of added is caught: it would hold n, not 2n.
  addCounters(total, one);
  addCounters(total, one);
  // Restarted so that the same walk over both lists yields each field's original value again; the
  // first counter was 1 and must now be 2.
  n = 1;
  for (auto field : resultCounters) EXPECT_EQ(total.*field, 2 * n++);
  for (auto field : resultSums) EXPECT_EQ(total.*field, static_cast<std::int64_t>(2 * n++));
}

}  // namespace
}  // namespace kestrun::load

namespace {
TEST(TransportCause, EachErrorHasItsCause) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using kestrun::results::Cause;
  struct Case {
    boost::system::error_code ec;
    Cause cause;
  };
  // Several errors may share a cause: a reset, an end of stream and a partial message all count as
  // connectionReset. Timeouts stay apart, with asio's own timed_out standing for the read and
  // separate net codes for connect and write. ERR_PACK builds an OpenSSL code from library and
  // reason, and the reason alone separates tlsVerify from tlsOther.
  const Case cases[] = {
      {asio::error::connection_refused, Cause::connectionRefused},
      {asio::error::connection_reset, Cause::connectionReset},
      {asio::error::eof, Cause::connectionReset},
      {http::error::partial_message, Cause::connectionReset},
      {kestrun::net::Errc::connectTimedOut, Cause::connectTimeout},
      {asio::error::timed_out, Cause::readTimeout},
      {kestrun::net::Errc::writeTimedOut, Cause::writeTimeout},
      {asio::error::host_not_found, Cause::nameResolution},
      {http::error::body_limit, Cause::bodyTooLarge},
      {http::error::bad_status, Cause::malformedResponse},
      {kestrun::net::Errc::malformedResponse, Cause::malformedResponse},
      {kestrun::net::Errc::badHeader, Cause::requestRefused},
      {kestrun::net::Errc::noFreeConnection, Cause::otherNetwork},
      {kestrun::net::Errc::sourceNotLocal, Cause::sourceAddressNotLocal},
      {kestrun::net::Errc::streamReset, Cause::streamReset},
      {kestrun::net::Errc::protocolError, Cause::protocolError},
      {{static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
        asio::error::get_ssl_category()},
       Cause::tlsVerify},
      {{static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)),
        asio::error::get_ssl_category()},
       Cause::tlsOther},
      {asio::error::no_descriptors, Cause::otherNetwork},
      {{EADDRNOTAVAIL, boost::system::system_category()}, Cause::localPortsExhausted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kestrun::load::transportCause(c.ec), c.cause) << c.ec.message();
}
}  // namespace
