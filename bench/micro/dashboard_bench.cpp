// The cost of one refresh (draw the five widgets, write the changed cells to a 200x60
// terminal) with 10 and with 10 million samples taken so far, each tick bringing 1,000 new
// samples whose values move every point of the chart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include "dashboard/board.h"
#include "dashboard/terminal.h"

namespace {
using namespace kestrun::dashboard;

// A 200x60 pseudo-terminal whose output a thread reads and drops, as a terminal would.
class NullScreen {
 public:
  NullScreen() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    winsize ws{};
    ws.ws_row = 60;
    ws.ws_col = 200;
    ioctl(slave_, TIOCSWINSZ, &ws);
    reader_ = std::thread([this] {
      char buf[65536];
      while (!done_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && read(master_, buf, sizeof buf) <= 0) break;
      }
    });
  }
  ~NullScreen() {
    done_ = true;
    reader_.join();
    close(slave_);
    close(master_);
  }
  int fd() const { return slave_; }

 private:
  int master_ = -1, slave_ = -1;
  std::thread reader_;
  std::atomic<bool> done_{false};
};

void BM_Refresh(benchmark::State& state) {
  const auto sofar = static_cast<std::size_t>(state.range(0));
  NullScreen screen;
  auto opened = Terminal::open({screen.fd(), screen.fd(), "xterm-256color"});
  if (!opened) {
    state.SkipWithError(opened.error().text.c_str());
    return;
  }
  auto term = std::move(*opened);
  SampleBuffer samples;
  for (std::size_t done = 0; done < sofar;) {
    std::size_t n = std::min<std::size_t>(1'000'000, sofar - done);
    samples.append(std::vector<double>(n, 120));
    samples.takeNew();  // drawn by earlier refreshes
    done += n;
  }
  Dashboard board(DashboardSources{.cpuText = "2",
                                   .title = "Bench shop",
                                   .vusers = 50,
                                   .period = std::chrono::seconds(600),
                                   .critRespTime = std::chrono::milliseconds(1500),
                                   .runningVusers = [] { return 37; },
                                   .logText = [] { return std::string("full load"); },
                                   .samples = &samples});
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> ms(1, 900);
  std::vector<double> batch(1000);
  std::int64_t tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (double& v : batch) v = std::floor(ms(rng));
    samples.append(batch);  // the reader's work, not the refresh's
    state.ResumeTiming();
    board.tick(++tick);
    term->show(board.buffer());
  }
  term.reset();
}
BENCHMARK(BM_Refresh)->Arg(10)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
