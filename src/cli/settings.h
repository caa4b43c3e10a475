// Settings from the command line.
// The process's one instance lives in run/process.h and is written only during start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/distributed.h"
#include "results/thresholds.h"
#include "text/origin.h"

namespace kestrun::cli {

struct Settings {
  std::int64_t vusers = 1;                       // -vu
  std::string scenario;                          // -sc
  std::chrono::seconds fadeInTime{0};            // -fi
  std::chrono::milliseconds critRespTime{1500};  // -crt
  std::chrono::seconds writeTimeout{10};         // -tw
  std::chrono::seconds readTimeout{10};          // -tr
  std::chrono::seconds period{-1};               // -t; below 1 s: every user runs once
  bool isDebug = false;                          // -dbg
  bool isPdf = false;                            // -pdf
  // Pointing a recording at another environment.
  std::vector<text::OriginPair> hosts;  // -host "FROM=TO,...", origins
  bool onlyMapped = false;              // -only-mapped
  std::string thinkTime;                // -thinktime "recorded" or "sleep"
  std::string http;                     // -http "1.1", "2", "recorded" or "2c"
  std::string concurrency;              // -concurrency "recorded" or "none"
  bool plan = false;                    // -plan: print the plan, send nothing
  // -source-addr "A,B,...": local addresses new connections are made from, in turn (each
  // has its own ~28,000 ports toward one server); empty: the system's choice.
  std::vector<std::string> sourceAddrs;
  // -data "NAME=FILE,...": the files of the scenario's data sources, given or replaced.
  std::vector<std::pair<std::string, std::string>> dataFiles;

  // Beyond the listing: runs spread over several processes.
  Shard shard;                      // -shard I/N
  std::optional<WallTime> startAt;  // -start-at
  bool scriptsEverywhere = false;   // -scripts all: intro and outro in every shard
  std::string merge;                // -merge: shard summaries to merge instead of a run
  bool mergePartial = false;        // -merge-partial: a missing shard is no error
  // Sessions: -correlate "show" or "write" finds the recording's carried values, sends nothing;
  // "verify" (or "verify,write") sends the scenario once per round to the mapped origins.
  std::string correlate;
  // Results beyond the report.
  std::string json;   // -json FILE: the summary as JSON
  std::string html;   // -html FILE: the report as one HTML page
  std::string junit;  // -junit FILE: the thresholds' verdicts and failed steps as JUnit XML
  std::chrono::milliseconds interval{1000};  // -interval SECONDS: the series' intervals
  std::string prometheus;                    // -prometheus URL: live metrics by remote write
  bool detail = false;                       // -detail: per-step table and causes after the report
  std::vector<results::Threshold> thresholds;  // -th "p95<500,errors<1%"
  // -progress SECONDS: progress lines on standard error, 0 never; absent: the default.
  std::optional<std::chrono::seconds> progress;
  bool showVersion = false;  // -version: print "kestrun <version>" and end
  // The open workload: passes started per second on a fixed schedule; 0 keeps the closed
  // model of `vusers` users.
  double rate = 0;             // -rate
  std::int64_t maxVusers = 0;  // -maxvu: passes running at once in the open model
};

// Passes that may run at once: the users of the closed model, -maxvu of the open one. The
// connections per server, the sample queue and the dashboard's gauge are sized by it.
inline std::int64_t userCapacity(const Settings& s) {
  return s.rate > 0 ? s.maxVusers : s.vusers;
}

// Passes running at once in the open model when -maxvu is not given: ten seconds' worth of
// starts, at least 100.
std::int64_t defaultMaxVusers(double rate);

}  // namespace kestrun::cli
