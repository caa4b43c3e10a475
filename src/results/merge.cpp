// The merge: shards checked to be of one run, then their totals, series and passes added.
#include "results/merge.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "results/consistency.h"

namespace kestrun::results {
namespace {

// A summary without shard data counts as a default ShardInfo, so the checks and the sort need no
// separate case for it.
ShardInfo shardOf(const Summary& s) {
  return s.shard.value_or(ShardInfo{});
}

std::string shardName(const ShardInfo& s) {
  return "shard " + std::to_string(s.index) + " of " + std::to_string(s.count);
}

// The first setting two shards disagree on, as "name a against b"; empty when they agree.
// The scenario file's name may differ from machine to machine; its checksum may not.
std::string settingsDifference(const RunSettings& a, const RunSettings& b) {
  // Booleans pass through here as 1 and 0, giving for example "break on error 1 against 0".
  auto num = [](const char* name, std::int64_t x, std::int64_t y) {
    return x == y ? std::string()
                  : std::string(name) + " " + std::to_string(x) + " against " + std::to_string(y);
  };
  for (const std::string& d : {
           num("users", a.users, b.users),
           num("test time", a.testTimeSeconds, b.testTimeSeconds),
           num("fade-in", a.fadeInSeconds, b.fadeInSeconds),
           num("read timeout", a.readTimeoutSeconds, b.readTimeoutSeconds),
           num("write timeout", a.writeTimeoutSeconds, b.writeTimeoutSeconds),
           num("break on error", a.breakOnError, b.breakOnError),
       })
    if (!d.empty()) return d;
  // Author and organization are not compared either; the merged summary takes them from its first
  // part.
  if (a.title != b.title) return "title \"" + a.title + "\" against \"" + b.title + "\"";
  return {};
}

// The first data source two shards disagree on, by name and checksum; empty when they agree.
std::string dataDifference(const Summary& a, const Summary& b) {
  if (a.data.size() != b.data.size())
    return std::to_string(a.data.size()) + " data sources against " + std::to_string(b.data.size());
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const DataUse& x = a.data[i];
    const DataUse& y = b.data[i];
    if (x.name != y.name) return "data source " + x.name + " against " + y.name;
    if (x.sha256 != y.sha256)
      return "data source " + x.name + ": checksum " + x.sha256 + " against " + y.sha256;
  }
  return {};
}

// forEachTotal hands over a pointer to each member it visits, so those totals are added without
// being named here.
void addTotals(Totals& to, const Totals& from) {
  forEachTotal([&](const char*, auto member) { to.*member += from.*member; });
}

Result<void> checkTogether(const std::vector<ShardFile>& shards, bool allowMissing) {
  if (shards.empty()) return Failure::fatal("merge: no shard summaries to merge");
  const ShardFile& first = shards.front();
  const std::int64_t count = shardOf(first.summary).count;
  std::map<std::int64_t, const ShardFile*> seen;
  for (const ShardFile& f : shards) {
    const Summary& s = f.summary;
    const ShardInfo shard = shardOf(s);
    if (s.settings.scenarioSha256 != first.summary.settings.scenarioSha256)
      return Failure::fatal("merge: " + f.name + " is of another scenario than " + first.name +
                            " (checksum " + s.settings.scenarioSha256 + " against " +
                            first.summary.settings.scenarioSha256 + ")");
    if (auto d = settingsDifference(s.settings, first.summary.settings); !d.empty())
      return Failure::fatal("merge: " + f.name + " has other settings than " + first.name + " (" +
                            d + ")");
    if (auto d = dataDifference(s, first.summary); !d.empty())
      return Failure::fatal("merge: " + f.name + " read other data than " + first.name + " (" + d +
                            ")");
    if (shard.count != count)
      return Failure::fatal("merge: " + f.name + " is " + shardName(shard) + ", " + first.name +
                            " one of " + std::to_string(count));
    if (shard.index < 0 || shard.index >= shard.count)
      return Failure::fatal("merge: " + f.name + " names no shard (" + shardName(shard) + ")");
    if (auto [at, fresh] = seen.emplace(shard.index, &f); !fresh)
      return Failure::fatal("merge: " + shardName(shard) + " appears twice: in " +
                            at->second->name + " and in " + f.name);
  }
  if (!allowMissing) {
    for (std::int64_t i = 0; i < count; ++i)
      if (!seen.contains(i))
        return Failure::fatal("merge: " + shardName({i, count, {}}) +
                              " is missing (-merge-partial reports on the others)");
  }
  return {};
}

// Every pass of every shard, ordered by when it ended (on the wall clock, as the shards may
// have started apart), as one process would have registered them.
PassSeries mergeSeries(const std::vector<const Summary*>& parts, std::int64_t startUnixMs) {
  struct Pass {
    std::int64_t end;
    std::size_t part;
    std::uint64_t index;
  };
  std::vector<Pass> passes;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const PassSeries& s = parts[p]->series;
    // End times count from each shard's own start and are shifted to the common one: if a shard
    // started 500 ms after it, its pass ending at 200 ends at 700 in the merged series.
    const std::int64_t offset = parts[p]->startUnixMs - startUnixMs;
    for (std::uint64_t i = 0; i < s.endMs.size(); ++i)
      passes.push_back({s.endMs[i] + offset, p, i});
  }
  // The stable sort keeps passes with equal end times in the order they were added: by part, then
  // by index within the part.
  std::stable_sort(passes.begin(), passes.end(),
                   [](const Pass& a, const Pass& b) { return a.end < b.end; });

  // Where each shard's pass went in the merged list.
  std::vector<std::vector<std::uint64_t>> placeOf(parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p) placeOf[p].resize(parts[p]->series.endMs.size());
  PassSeries out;
  out.endMs.reserve(passes.size());
  out.scenarioMs.reserve(passes.size());
  for (const Pass& pass : passes) {
    // The size before the push is the place this pass is about to take.
    placeOf[pass.part][pass.index] = out.endMs.size();
    out.endMs.push_back(pass.end);
    const auto& scenario = parts[pass.part]->series.scenarioMs;
    // A missing scenario time becomes 0, so that both lists keep one entry per pass.
    out.scenarioMs.push_back(pass.index < scenario.size() ? scenario[pass.index] : 0);
  }
  // A marker's samples follow the order of the passes that recorded them.
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::int64_t>>> markers;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (const auto& [name, m] : parts[p]->series.markers) {
      auto& list = markers[name];
      // Stops at the shorter of the two lists and drops a sample whose pass number its shard does
      // not have. The rest are renumbered: if a shard's pass 0 went to place 3 above, its samples
      // now carry 3.
      for (std::size_t k = 0; k < m.pass.size() && k < m.ms.size(); ++k)
        if (m.pass[k] < placeOf[p].size()) list.emplace_back(placeOf[p][m.pass[k]], m.ms[k]);
    }
  }
  for (auto& [name, list] : markers) {
    // Only pass numbers are compared, so several samples of one marker within a pass keep the
    // order they were recorded in.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    PassSeries::Marker& m = out.markers[name];
    for (const auto& [pass, ms] : list) {
      m.pass.push_back(pass);
      m.ms.push_back(ms);
    }
  }
  return out;
}

// The shards' intervals added bucket by bucket, from the earliest shard's first interval. Per-step
// buckets stay only when every shard kept them.
Result<std::optional<TimeSeries>> mergeTimelines(const std::vector<const Summary*>& parts) {
  const Summary* first = nullptr;
  for (const Summary* s : parts)
    if (s->timeline &&
        (first == nullptr || s->timeline->originUnixMs < first->timeline->originUnixMs))
      first = s;
  if (first == nullptr) return std::optional<TimeSeries>();
  TimeSeries out;
  out.intervalMs = first->timeline->intervalMs;
  out.originUnixMs = first->timeline->originUnixMs;
  bool stepLatency = true;
  for (const Summary* s : parts) {
    if (!s->timeline) continue;
    const TimeSeries& t = *s->timeline;
    if (t.intervalMs != out.intervalMs || t.intervalMs <= 0)
      return Failure::fatal("merge: the shards' series have intervals of " +
                            std::to_string(out.intervalMs) + " and " +
                            std::to_string(t.intervalMs) + " ms");
    stepLatency = stepLatency && t.stepLatency.size() == t.steps.size() && !t.steps.empty();
    // Shards started at one -start-at share their intervals; others are put in the nearest.
    const std::int64_t shift = t.originUnixMs - out.originUnixMs;
    out.add(t, static_cast<std::size_t>((shift + t.intervalMs / 2) / t.intervalMs));
  }
  if (!stepLatency) out.stepLatency.clear();
  return std::optional<TimeSeries>(std::move(out));
}

}  // namespace

Result<Summary> mergeShards(const std::vector<ShardFile>& shards, bool allowMissing) {
  for (const ShardFile& f : shards)
    if (auto r = checkConsistent(f.summary); !r)
      return Failure::fatal("merge: " + f.name +
                            " holds figures no run can produce: " + r.error().text);
  if (auto r = checkTogether(shards, allowMissing); !r) return r.error();

  // In shard order, so that equal end times and the rows keep one order whatever the files'.
  std::vector<const Summary*> parts;
  for (const ShardFile& f : shards) parts.push_back(&f.summary);
  std::sort(parts.begin(), parts.end(), [](const Summary* a, const Summary* b) {
    return shardOf(*a).index < shardOf(*b).index;
  });
  if (auto r = checkSumsFit(parts); !r)
    return Failure::fatal("merge: the summaries cannot be added up: " + r.error().text);

  const Summary& first = *parts.front();
  Summary out;
  out.version = first.version;
  out.settings = first.settings;
  out.startUnixMs = first.startUnixMs;
  out.endUnixMs = first.endUnixMs;
  for (const Summary* s : parts) {
    out.startUnixMs = std::min(out.startUnixMs, s->startUnixMs);
    out.endUnixMs = std::max(out.endUnixMs, s->endUnixMs);
    // The run lasts as long as its longest shard, as one process lasts until its last pass.
    out.elapsedSeconds = std::max(out.elapsedSeconds, s->elapsedSeconds);
    out.interrupted = out.interrupted || s->interrupted;
    addTotals(out.totals, s->totals);
    if (out.data.empty()) {
      out.data = s->data;
    } else {
      for (std::size_t i = 0; i < out.data.size() && i < s->data.size(); ++i) {
        out.data[i].taken += s->data[i].taken;
        out.data[i].used += s->data[i].used;
      }
    }
    for (const auto& [name, n] : s->diagnostics) out.diagnostics[name] += n;
    out.whole.add(s->whole);
    out.passes.add(s->passes);
    for (const StepRow& row : s->steps) {
      auto at = std::find_if(out.steps.begin(), out.steps.end(),
                             [&](const StepRow& r) { return r.index == row.index; });
      if (at == out.steps.end()) {
        out.steps.push_back(row);
      } else {
        at->causes.add(row.causes);
        at->latency.add(row.latency);
        if (at->rules.empty()) at->rules = row.rules;
        at->http2 += row.http2;
      }
    }
    for (const std::string& o : s->http1Origins)
      if (std::find(out.http1Origins.begin(), out.http1Origins.end(), o) == out.http1Origins.end())
        out.http1Origins.push_back(o);
    for (const MarkerRow& row : s->markers) {
      auto at = std::find_if(out.markers.begin(), out.markers.end(),
                             [&](const MarkerRow& r) { return r.name == row.name; });
      if (at == out.markers.end()) {
        out.markers.push_back(row);
      } else {
        at->count += row.count;
        at->durationNs += row.durationNs;
        at->latency.add(row.latency);
      }
    }
  }
  std::sort(out.steps.begin(), out.steps.end(),
            [](const StepRow& a, const StepRow& b) { return a.index < b.index; });
  std::sort(out.markers.begin(), out.markers.end(),
            [](const MarkerRow& a, const MarkerRow& b) { return a.name < b.name; });
  out.series = mergeSeries(parts, out.startUnixMs);
  auto timeline = mergeTimelines(parts);
  if (!timeline) return timeline.error();
  out.timeline = std::move(*timeline);
  out.merged = MergeInfo{.shards = shardOf(first).count,
                         .merged = static_cast<std::int64_t>(parts.size()),
                         .partial = static_cast<std::int64_t>(parts.size()) < shardOf(first).count};
  return out;
}

}  // namespace kestrun::results
