// The one pass run on a loop of its own, each step's request and response kept.
#include "load/replay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "load/step.h"

namespace kestrun::load {
namespace asio = boost::asio;

std::vector<ReplayedStep> replayOnce(const Plan& plan, std::chrono::seconds readTimeout,
                                     std::chrono::seconds writeTimeout) {
  std::vector<ReplayedStep> out(plan.steps.size());
  asio::io_context ioc(1);
  net::Client client(ioc.get_executor(),
                     net::ClientSettings{.readTimeout = readTimeout, .writeTimeout = writeTimeout});
  net::ExchangePool exchanges;
  const StepObserver observe = [&](std::size_t i, const net::Response& resp, bool passed) {
    if (i >= out.size()) return;
    out[i] = {.sent = true,
              .passed = passed,
              .status = resp.statusOrOk(),
              .headers = resp.headers,
              .body = resp.body};
  };
  StepEnv env{.client = client,
              .exchanges = exchanges,
              .offerSample = [](double) { return true; },
              .observe = &observe};
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        PassState pass;
        ScenarioResult result;
        for (std::size_t i = 0; i < plan.steps.size(); ++i)
          co_await sendStep(env, plan.steps[i], *plan.cfg, result, &pass, i);
        client.stop();
      },
      asio::detached);
  ioc.run();
  return out;
}

}  // namespace kestrun::load
