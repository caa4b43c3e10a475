#include "load/step.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>

#include "cli/random.h"
#include "scenario/scenario.h"

namespace kestrun::load {
namespace asio = boost::asio;

namespace {

// Beyond this a think time is forever anyway, and the arithmetic below stays in range.
constexpr std::int64_t maxSleepSeconds = 1'000'000'000;

bool isText(const std::string& mime) {
  return mime.size() >= 5 && mime.compare(0, 5, "text/") == 0;
}

// Hands the borrowed request/response back however the step ends.
struct Borrowed {
  net::ExchangePool& pool;
  std::unique_ptr<net::Exchange> exchange;
  ~Borrowed() { pool.give(std::move(exchange)); }
};

void buildRequest(net::Request& req, const scenario::Entry& e, const scenario::EX& ex) {
  req.url = e.Request.Url;
  req.method = e.Request.Method;
  for (const auto& h : e.Request.Headers) req.setHeader(h.Name, h.Value);
  if (!ex.Connection.empty()) req.setHeader("Connection", ex.Connection);
  if (!ex.Useragent.empty()) req.setHeader("User-Agent", ex.Useragent);
  // The client writes Content-Length from the body it sends.
  if (!e.Request.PostData.Text.empty())
    req.setBody(scenario::ParseForDict(e.Request.PostData.Text, ex));
}

void writeLine(std::FILE* out, std::string& line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

std::int64_t thinkSeconds(std::int64_t sleep) {
  if (sleep <= 0) return 0;
  sleep = std::min(sleep, maxSleepSeconds);
  auto d = static_cast<std::int64_t>(static_cast<float>(sleep) / 1.5f);
  return cli::RandInt(d, sleep + d);
}

std::string formatFloat32(float value) {
  char buf[64];
  auto fmt = std::fabs(value) >= 1e6f || (value != 0 && std::fabs(value) < 1e-4f)
                 ? std::chars_format::scientific
                 : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, fmt);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

asio::awaitable<bool> doStep(const StepEnv& env, const PlannedStep& step,
                             const scenario::HARex& scenario, ScenarioResult& result) {
  const scenario::Entry& e = *step.entry;

  if (std::int64_t secs = thinkSeconds(e.Sleep); secs > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(secs));
    co_await timer.async_wait(asio::use_awaitable);
  }

  Borrowed held{env.exchanges, env.exchanges.take()};
  net::Request& req = held.exchange->request;  // the pool hands them out empty
  net::Response& resp = held.exchange->response;
  buildRequest(req, e, scenario.Ex);
  const bool withBody = !e.Request.PostData.Text.empty();

  auto t0 = std::chrono::steady_clock::now();
  boost::system::error_code ec = co_await env.client.send(req, resp);
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  const std::int64_t ms = nanos / 1'000'000;

  if (!env.offerSample(static_cast<double>(ms)) && env.onFatal)
    env.onFatal(Failure::wrong(" bufferUI results is full !!!"));
  result.Requests++;

  if (ec) {
    result.NetworkFailed++;
    result.StepBad++;
    if (env.debugOut) {
      std::string line = e.Request.Url + " net ERROR ,step BAD !";
      writeLine(env.debugOut, line);
    }
    co_return false;
  }

  const int status = resp.statusOrOk();

  result.ResponseTime += nanos;
  if (withBody) {
    result.ResponseTimePost += nanos;
    result.ResponsePut++;
  } else {
    result.ResponseTimeGet += nanos;
    result.ResponseGet++;
  }
  const std::string& mime = e.Response.Content.MimeType;
  if (!mime.empty()) {
    if (isText(mime)) {
      result.ResponseTimeHtml += nanos;
      result.ResponseHtml++;
    } else {
      result.ResponseTimeBinary += nanos;
      result.ResponseBinary++;
    }
  }

  std::string line;
  if (env.debugOut) {
    line = std::to_string(status) + " : " + e.Request.Method + " " +
           formatFloat32(static_cast<float>(ms)) + "ms " + std::to_string(resp.body.size()) + "b " +
           mime + " ";
    if (!e.Marker.empty()) line += "<<< " + e.Marker + " >>> ";
    line += e.Request.Url + " ";
  }

  if (step.xpath) {
    xpath::CheckResult check = xpath::GetByXpath(resp.body, *step.xpath);
    if (check.error) {
      result.StepBad++;
      if (env.debugOut) {
        line += " " + e.Xpath + " " + check.error->Msg + ", step BAD !";
        writeLine(env.debugOut, line);
      }
      co_return false;
    }
    if (env.debugOut) line += " xpath ok: " + e.Xpath;
  }

  if (!e.Marker.empty()) result.Markers[e.Marker] = nanos;

  bool ok;
  if (status == 200) {
    result.Success++;
    result.StepOk++;
    ok = true;
    if (env.debugOut) line += " , step ok";
  } else {
    result.BadFailed++;
    ok = status == e.Response.Status;
    if (ok) {
      result.StepOk++;
      if (env.debugOut) line += " , response found in scenario , step ok";
    } else {
      result.StepBad++;
      if (env.debugOut) line += " step BAD !";
    }
  }
  if (env.debugOut) writeLine(env.debugOut, line);
  co_return ok;
}

}  // namespace kestrun::load
