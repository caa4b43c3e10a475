// The step executor: a request built, sent and judged, its outcome added to its pass.
#include "load/step.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "base/random.h"
#include "load/cause.h"
#include "scenario/scenario.h"
#include "text/quote.h"

namespace kestrun::load {
namespace asio = boost::asio;

namespace {

// A case-sensitive prefix test: "text/html; charset=utf-8" counts as text, "application/json" and
// "Text/html" do not.
bool isText(const std::string& mime) {
  return mime.size() >= 5 && mime.compare(0, 5, "text/") == 0;
}

// Hands the borrowed request/response back however the step ends.
struct Borrowed {
  net::ExchangePool& pool;
  std::unique_ptr<net::Exchange> exchange;
  ~Borrowed() { pool.give(std::move(exchange)); }
};

// Wall-clock seconds, for the cookie jar. Durations in this code use the steady clock instead,
// which a change of the system time cannot move.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Puts the pass's variables into the request. Returns the name of a variable the request
// needs and the pass has not set.
std::optional<std::string> applyVariables(net::Request& req, const session::SessionPlan& plan,
                                          const session::Pass& pass, session::Place bodyPlace) {
  if (!plan.substitutes()) return std::nullopt;
  std::string out;
  auto fill = [&](std::string& s, session::Place place) -> std::optional<std::string> {
    // Most texts use no variable ("{{" of a page's own templates included): left alone.
    if (!session::usesVariables(s, plan)) return std::nullopt;
    if (auto missing = session::substitute(s, plan, pass, out, place)) return missing;
    s.swap(out);
    return std::nullopt;
  };
  if (auto m = fill(req.url, session::Place::url)) return m;
  for (auto& h : req.headers)
    if (auto m = fill(h.second, session::Place::asIs)) return m;
  for (auto& c : req.cookies)
    if (auto m = fill(c.second, session::Place::asIs)) return m;
  return fill(req.body, bodyPlace);
}

// The jar's cookies for the request: each replaces a recorded cookie of the same name. False
// when the memory for them was refused.
bool sendJarCookies(net::Request& req, const session::CookieJar& jar,
                    const session::Origin& to) try {
  if (jar.empty()) return true;
  if (req.prepared != nullptr && !req.cookiesSet) {
    req.cookies = net::preparedCookies(*req.prepared);
    req.cookiesSet = true;
  }
  std::vector<std::pair<std::string, std::string>> jarCookies;
  jar.collect(to, unixNow(), jarCookies);
  std::erase_if(req.cookies, [&](const auto& c) {
    return std::any_of(jarCookies.begin(), jarCookies.end(),
                       [&](const auto& j) { return j.first == c.first; });
  });
  for (auto& c : jarCookies) req.cookies.push_back(std::move(c));
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

// False when the memory for the cookies was refused: the step fails, the run goes on.
bool storeCookies(const net::Response& resp, const session::Origin& from,
                  session::CookieJar& jar) try {
  const std::int64_t now = unixNow();
  session::forEachSetCookie(resp.headers,
                            [&](std::string_view line) { jar.store(line, from, now); });
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

// The expression's result on the body: on the check threads when there are some, else here.
// Empty when the check ran past its limit, which then keeps the body.
asio::awaitable<std::optional<xpath::CheckResult>> runCheck(const StepEnv& env, std::string& body,
                                                            const xpath::Path& path) {
  // The limit applies only on the check threads. Run here, the check has no limit and holds this
  // load thread until it ends.
  if (env.checks != nullptr) co_return co_await env.checks->check(body, path, env.checkLimit);
  co_return checkBody(body, path);
}

// Runs the entry's extract rules on the response. False when an XPath rule's check ran past
// its limit: the body stays with that check, so nothing after it can read the body.
asio::awaitable<bool> extractValues(const StepEnv& env, const std::vector<session::Rule>& rules,
                                    const net::Request& req, net::Response& resp,
                                    session::Pass& pass) {
  for (const session::Rule& rule : rules) {
    std::optional<std::string> value;
    if (rule.xpath) {
      const std::optional<xpath::CheckResult> check =
          co_await runCheck(env, resp.body, *rule.xpath);
      if (!check) {
        pass.missed(rule, session::Miss::timedOut);
        co_return false;
      }
      if (!check->error) value = session::refine(rule, check->value);
      if (!value)
        pass.missed(
            rule, check->error ? session::missOfCheck(check->error->Msg) : session::Miss::noMatch);
    } else {
      session::Miss miss = session::Miss::none;
      value = session::extractValue(rule, {req.url, resp.headers, resp.body}, &miss);
      if (!value) pass.missed(rule, miss);
    }
    if (value) pass.values[rule.variable] = std::move(*value);
  }
  co_return true;
}

void writeLine(std::FILE* out, std::string& line) {
  line += '\n';
  // The newline is already in the string, so one fwrite carries the whole line and lines from
  // several threads do not mix. The flush shows it at once.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// A step not sent, its cause in `facts`; `line()` makes its debug line.
template <class Line>
void countUnsent(const StepEnv& env, ScenarioResult& result, PassState& pass, std::size_t index,
                 const StepFacts& facts, Line&& line) {
  accountStep(result, facts, StepVerdict::networkFailed);
  const auto now = std::chrono::steady_clock::now();
  if (pass.due) *pass.due = now;
  if (result.Steps.kept()) {
    StepFacts ended = facts;
    ended.endNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    result.Steps.add(stepOutcome(index, ended, StepVerdict::networkFailed));
  }
  if (env.debugOut) {
    std::string text = line();
    writeLine(env.debugOut, text);
  }
}

// A step not sent: the server would only refuse the recorded value of variable `name`.
void failUnsent(const StepEnv& env, const scenario::Entry& e, ScenarioResult& result,
                PassState& pass, std::size_t index, std::string_view name,
                const session::SessionPlan& plan) {
  StepFacts facts;
  facts.transportError = true;
  // Why: the last rule that ran for the variable and what it met, if one ran.
  std::string why;
  const auto variable = plan.find(name);
  const auto& misses = pass.session->misses;
  if (variable && *variable < misses.size() && misses[*variable].miss != session::Miss::none) {
    const auto& m = misses[*variable];
    facts.cause = unsetCause(m.miss);
    why = plan.labels[m.label] + ": " + std::string(session::missText(m.miss));
  } else {
    facts.cause = results::Cause::variableUnset;
  }
  countUnsent(env, result, pass, index, facts, [&] { return unsetVariableLine(e, name, why); });
}

// A step not sent: the memory for its cookies was refused.
void failOutOfMemory(const StepEnv& env, const scenario::Entry& e, ScenarioResult& result,
                     PassState& pass, std::size_t index) {
  StepFacts facts;
  facts.transportError = true;
  facts.cause = results::Cause::outOfMemory;
  countUnsent(env, result, pass, index, facts,
              [&] { return stepDebugLine(e, facts, StepVerdict::networkFailed, 0, {}); });
}

}  // namespace

// Each call draws anew, so a step must draw once and keep the result. A sleep of 0 or below draws
// nothing.
std::int64_t thinkSeconds(std::int64_t sleep) {
  if (sleep <= 0) return 0;
  const scenario::SleepRange r = scenario::sleepRange(sleep);
  return RandInt(r.low, r.high);
}

// Shortest text that reads back as the same float: fixed from 1e-4 up to but not including 1e6,
// and for 0; scientific outside. So 250 gives "250" and 1500000 gives "1.5e+06".
std::string formatFloat32(float value) {
  char buf[64];
  auto fmt = std::fabs(value) >= 1e6f || (value != 0 && std::fabs(value) < 1e-4f)
                 ? std::chars_format::scientific
                 : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, fmt);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The order decides: a 200 whose probe failed is probeFailed, not ok. A 404 recorded as 404 is
// okAsRecorded, and a 500 where 200 was recorded is bad.
StepVerdict classifyStep(const StepFacts& f) {
  if (f.transportError) return StepVerdict::networkFailed;
  if (f.probeFailed) return StepVerdict::probeFailed;
  if (f.status == 200) return StepVerdict::ok;
  return f.status == f.recordedStatus ? StepVerdict::okAsRecorded : StepVerdict::bad;
}

// Each call adds one to Requests and one to either StepOk or StepBad, and the return value tells
// which. A network failure adds no time, since there was no response to measure.
bool accountStep(ScenarioResult& r, const StepFacts& f, StepVerdict verdict) {
  r.Requests++;
  if (verdict == StepVerdict::networkFailed) {
    r.NetworkFailed++;
    r.StepBad++;
    return false;
  }
  // Every response counts in the time sums, even one whose probe then fails.
  r.ResponseTime += f.nanos;
  // This split covers every response, so the two sums add up to ResponseTime. The split by content
  // below does not: a response with no recorded MIME type is in neither of its halves.
  if (f.withBody) {
    r.ResponseTimePost += f.nanos;
    r.ResponsePut++;
  } else {
    r.ResponseTimeGet += f.nanos;
    r.ResponseGet++;
  }
  if (f.content == ContentKind::text) {
    r.ResponseTimeHtml += f.nanos;
    r.ResponseHtml++;
  } else if (f.content == ContentKind::other) {
    r.ResponseTimeBinary += f.nanos;
    r.ResponseBinary++;
  }
  if (verdict == StepVerdict::probeFailed) {
    r.StepBad++;
    return false;
  }
  // A marker used twice in a pass keeps the later time. A bad status still records its marker; a
  // failed probe has returned above.
  if (f.marker != nullptr && !f.marker->empty()) r.Markers[*f.marker] = f.nanos;
  switch (verdict) {
    case StepVerdict::ok:
      r.Success++;
      r.StepOk++;
      return true;
    case StepVerdict::okAsRecorded:
      // Success counts only status 200. A recorded 404 answered by 404 therefore adds to BadFailed
      // and to StepOk, and the step still passes.
      r.BadFailed++;
      r.StepOk++;
      return true;
    default:
      r.BadFailed++;
      r.StepBad++;
      return false;
  }
}

results::StepOutcome stepOutcome(std::size_t index, const StepFacts& f, StepVerdict verdict) {
  results::StepOutcome o;
  o.step = static_cast<std::uint32_t>(index);
  if (verdict != StepVerdict::networkFailed) {
    o.micros = f.nanos / 1000;
    if (f.correctedNanos >= 0) o.correctedMicros = f.correctedNanos / 1000;
  }
  o.byStatus = verdict != StepVerdict::networkFailed && verdict != StepVerdict::probeFailed;
  o.status = f.status;
  o.cause = f.cause;
  o.endNs = f.endNs;
  o.failed = verdict == StepVerdict::networkFailed || verdict == StepVerdict::probeFailed ||
             verdict == StepVerdict::bad;
  o.http2 = f.http2 && verdict != StepVerdict::networkFailed;
  return o;
}

std::string stepDebugLine(const scenario::Entry& e, const StepFacts& f, StepVerdict verdict,
                          std::size_t bodySize, std::string_view probeError,
                          std::string_view sentUrl) {
  // Control bytes of the scenario's text would break the line or drive the terminal; they
  // are shown as %XX, the way the target receives them in a URL.
  const std::string url = text::escapeControls(sentUrl.empty() ? e.Request.Url : sentUrl);
  if (verdict == StepVerdict::networkFailed) return url + " net ERROR ,step BAD !";
  const std::int64_t ms = f.nanos / 1'000'000;
  std::string line = std::to_string(f.status) + " : " + text::escapeControls(e.Request.Method) +
                     " " + formatFloat32(static_cast<float>(ms)) + "ms " +
                     std::to_string(bodySize) + "b " +
                     text::escapeControls(e.Response.Content.MimeType) + " ";
  if (!e.Marker.empty()) line += "<<< " + text::escapeControls(e.Marker) + " >>> ";
  line += url + " ";
  if (verdict == StepVerdict::probeFailed) {
    line += " " + text::escapeControls(e.Xpath) + " ";
    line += probeError;
    line += ", step BAD !";
    return line;
  }
  if (!e.Xpath.empty()) line += " xpath ok: " + text::escapeControls(e.Xpath);
  switch (verdict) {
    case StepVerdict::ok:
      line += " , step ok";
      break;
    case StepVerdict::okAsRecorded:
      line += " , response found in scenario , step ok";
      break;
    default:
      line += " step BAD !";
      break;
  }
  return line;
}

std::string unsetVariableLine(const scenario::Entry& e, std::string_view name,
                              std::string_view why) {
  std::string line = text::escapeControls(e.Request.Url);
  line += " variable ";
  line += text::escapeControls(name);
  line += " not set";
  if (!why.empty()) line += " (" + text::escapeControls(why) + ")";
  line += " ,step BAD !";
  return line;
}

std::chrono::nanoseconds thinkTime(const PlannedStep& step) {
  const std::int64_t sleep = step.entry->Sleep;
  return sleep > 0 ? std::chrono::seconds(thinkSeconds(sleep)) : step.recordedWait;
}

asio::awaitable<void> waitThinkTime(asio::steady_timer& timer, std::chrono::nanoseconds think,
                                    std::chrono::steady_clock::time_point* due) {
  // The wait runs to a fixed moment, so lateness is not passed on. Due at 10.0 s with 2 s of
  // thinking, the step is due at 12.0 s: reached at 10.5 s, it waits 1.5 s; reached after 12.0 s,
  // it goes on at once.
  if (due != nullptr) {
    *due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(think);
    timer.expires_at(*due);
  } else {
    timer.expires_after(think);
  }
  // Not a coroutine itself, so `due` has moved by the time this returns. The timer is the caller's
  // and must live until the wait ends.
  return timer.async_wait(asio::use_awaitable);
}

// For callers that have not waited yet. Where PassRunner::run already waits the think time, the
// step runner must call sendStep, or the user would wait twice.
asio::awaitable<bool> doStep(const StepEnv& env, const PlannedStep& step,
                             const scenario::HARex& scenario, ScenarioResult& result,
                             PassState* pass, std::size_t index) {
  const std::chrono::nanoseconds think = thinkTime(step);
  if (think.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    co_await waitThinkTime(timer, think, pass != nullptr && pass->due ? &*pass->due : nullptr);
  }
  co_return co_await sendStep(env, step, scenario, result, pass, index);
}

namespace {

// Fills the borrowed request for `step`: from its prepared head when it has one.
void fillRequest(const StepEnv& env, const PlannedStep& step, const scenario::HARex& scenario,
                 net::Request& req) {
  const scenario::Entry& e = *step.entry;
  // Without prepared heads each send writes its head from the request.
  if (step.head != nullptr && env.client.tuning().preparedHeads) {
    req.prepared = step.head.get();
    if (step.session != nullptr) req.url = net::preparedUrl(*step.head);  // the session reads it
    if (step.bodyAsRecorded)
      req.body.assign(e.Request.PostData.Text);
    else
      fillBody(req, e, scenario.Ex);
  } else {
    buildRequest(req, e, scenario.Ex);
  }
  // Only a session, or someone comparing the responses, reads the response's headers.
  req.keepResponseHeaders = step.session != nullptr || env.observe != nullptr;
  req.http2 = step.http2;
}

// What the step's session needs around the send: its pass, and the request's origin when it
// keeps cookies (read once).
struct SessionUse {
  session::Pass* pass = nullptr;
  std::optional<session::Origin> origin;
};

// Puts the pass's variables and cookies into the request. False, the step accounted for as
// not sent, when a variable it needs is not set or its cookies find no memory.
bool useSession(const StepEnv& env, const PlannedStep& step, ScenarioResult& result,
                PassState* pass, std::size_t index, net::Request& req, SessionUse& use) {
  if (step.session == nullptr || pass == nullptr) return true;
  const scenario::Entry& e = *step.entry;
  if (!pass->session) {
    pass->session = std::make_unique<session::Pass>();
    pass->session->values.resize(step.session->names.size());
  }
  use.pass = pass->session.get();
  if (auto missing = applyVariables(req, *step.session, *use.pass, step.bodyPlace)) {
    failUnsent(env, e, result, *pass, index, *missing, *step.session);
    return false;
  }
  if (step.session->cookies) use.origin = session::originOf(req.url);
  // Cookies belong to the site as recorded, wherever the host map sends its requests.
  if (use.origin && !step.recordedHost.empty())
    use.origin->mappedHost = std::exchange(use.origin->host, step.recordedHost);
  if (use.origin && !sendJarCookies(req, use.pass->jar, *use.origin)) {
    failOutOfMemory(env, e, result, *pass, index);
    return false;
  }
  return true;
}

// The facts of a step whose send took from `t0` to `t1` and ended with `ec`.
StepFacts sendFacts(const scenario::Entry& e, std::chrono::steady_clock::time_point t0,
                    std::chrono::steady_clock::time_point t1,
                    std::chrono::steady_clock::time_point* due, boost::system::error_code ec,
                    const net::Response& resp) {
  StepFacts facts;
  facts.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  facts.endNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count();
  if (due != nullptr) {
    // Never below the time on the wire, should a step begin before it was due.
    facts.correctedNanos = std::max(
        facts.nanos, std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - *due).count());
    *due = t1;
  }
  facts.transportError = static_cast<bool>(ec);
  if (ec) facts.cause = transportCause(ec);
  facts.status = resp.statusOrOk();
  facts.recordedStatus = e.Response.Status;
  facts.withBody = !e.Request.PostData.Text.empty();
  const std::string& mime = e.Response.Content.MimeType;
  facts.content = mime.empty()   ? ContentKind::none
                  : isText(mime) ? ContentKind::text
                                 : ContentKind::other;
  facts.marker = &e.Marker;
  facts.http2 = resp.http2;
  return facts;
}

// The step's XPath probe on the response; its error, if it failed, is kept in `facts`.
asio::awaitable<std::string> probe(const StepEnv& env, const xpath::Path& path, bool bodyKept,
                                   net::Response& resp, StepFacts& facts) {
  // An extract rule's check that ran out of time kept the body: the probe cannot run either.
  std::optional<xpath::CheckResult> check;
  if (bodyKept) check = co_await runCheck(env, resp.body, path);
  if (!check) {
    facts.probeFailed = true;
    facts.cause = results::Cause::probeTimedOut;
    co_return std::string(checkTimedOut);
  }
  if (!check->error) co_return std::string();
  facts.probeFailed = true;
  facts.cause = results::Cause::probeFailed;
  co_return std::move(check->error->Msg);
}

}  // namespace

asio::awaitable<bool> sendStep(const StepEnv& env, const PlannedStep& step,
                               const scenario::HARex& scenario, ScenarioResult& result,
                               PassState* pass, std::size_t index) {
  const scenario::Entry& e = *step.entry;
  // Open workload: when this step was due to begin, its think time behind it.
  std::chrono::steady_clock::time_point* due = pass != nullptr && pass->due ? &*pass->due : nullptr;

  Borrowed held{env.exchanges, env.exchanges.take()};
  net::Request& req = held.exchange->request;  // the pool hands them out empty
  net::Response& resp = held.exchange->response;
  fillRequest(env, step, scenario, req);
  SessionUse session;
  if (!useSession(env, step, result, pass, index, req, session)) co_return false;

  // The client takes this reading for its own, and reads the clock once more as the answer
  // is whole: two readings a request.
  const auto t0 = std::chrono::steady_clock::now();
  req.begun = t0;
  boost::system::error_code ec =
      co_await env.client.send(req, resp, pass != nullptr ? pass->connections : nullptr);
  const auto t1 = resp.ended != std::chrono::steady_clock::time_point{}
                      ? resp.ended
                      : std::chrono::steady_clock::now();
  StepFacts facts = sendFacts(e, t0, t1, due, ec, resp);
  if (!env.offerSample(static_cast<double>(facts.nanos / 1'000'000)) && env.onFatal)
    env.onFatal(Failure::wrong(std::string(sampleQueueFull)));

  const std::size_t bodySize = resp.body.size();
  bool bodyKept = true;
  if (session.pass != nullptr && !ec) {
    if (session.origin && !storeCookies(resp, *session.origin, session.pass->jar)) {
      facts.transportError = true;
      facts.cause = results::Cause::outOfMemory;
    } else if (step.extract != nullptr) {
      bodyKept = co_await extractValues(env, *step.extract, req, resp, *session.pass);
    }
  }
  std::string probeError;
  if (!ec && step.xpath) probeError = co_await probe(env, *step.xpath, bodyKept, resp, facts);

  const StepVerdict verdict = classifyStep(facts);
  const bool ok = accountStep(result, facts, verdict);
  result.Steps.add(stepOutcome(index, facts, verdict));
  if (env.observe != nullptr && !ec) (*env.observe)(index, resp, ok);
  if (env.debugOut) {
    std::string line = stepDebugLine(e, facts, verdict, bodySize, probeError, req.url);
    if (env.debugProtocol && verdict != StepVerdict::networkFailed)
      line += facts.http2 ? " (HTTP/2)" : " (HTTP/1.1)";
    writeLine(env.debugOut, line);
  }
  co_return ok;
}

}  // namespace kestrun::load
