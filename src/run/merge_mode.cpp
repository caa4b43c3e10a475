// The shards' files read and merged, and the settings the report shows taken from the summary.
#include "run/merge_mode.h"

#include <glob.h>
#include <sys/stat.h>

#include <ctime>

#include "results/merge.h"
#include "scenario/file_io.h"

namespace kestrun::run {

Result<std::vector<std::string>> mergeFiles(std::string_view list) {
  std::vector<std::string> files;
  std::size_t from = 0;
  // The <= gives an empty list one pass and lets a trailing comma yield an empty item: "a," gives
  // "a" and from = 2, then an empty item that is skipped, then from = 3 ends the loop.
  while (from <= list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string item(list.substr(from, comma - from));
    from = comma + 1;
    if (item.empty()) continue;
    // A plain name is not checked here; a missing file fails when readAndMerge opens it.
    if (item.find_first_of("*?[") == std::string::npos) {
      files.push_back(item);
      continue;
    }
    glob_t found{};
    const int r = glob(item.c_str(), 0, nullptr, &found);
    if (r == 0)
      for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
    // The names are copied by now, and freeing before the checks covers the error returns too.
    globfree(&found);
    if (r == GLOB_NOMATCH) return Failure::fatal("merge: no file matches " + item);
    if (r != 0) return Failure::fatal("merge: cannot list " + item);
  }
  if (files.empty()) return Failure::fatal("merge: no summary files given");
  return files;
}

Result<results::Summary> readAndMerge(const std::vector<std::string>& files, bool allowMissing) {
  std::vector<results::ShardFile> shards;
  for (const std::string& name : files) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > maxSummaryBytes)
      return Failure::fatal(name + ": larger than " + std::to_string(maxSummaryBytes >> 20) +
                            " MiB: no summary is that large");
    // Read as a scenario is: judged by its first byte, and never past the size limit.
    auto text = scenario::readScenarioFile(name, maxSummaryBytes);
    if (!text) return text.error();
    auto summary = results::readSummary(text->view());
    if (!summary) return Failure::fatal(name + ": not a summary: " + summary.error().text);
    shards.push_back({name, std::move(summary).value()});
  }
  return results::mergeShards(shards, allowMissing);
}

scenario::EX reportExOf(const results::Summary& s) {
  scenario::EX ex;
  ex.Title = s.settings.title;
  ex.Author = s.settings.author;
  ex.Organization = s.settings.organization;
  // The run's start, shown in this machine's time zone as a run shows it.
  const std::time_t secs = static_cast<std::time_t>(s.startUnixMs / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  // The offset is the one in force at the run's start, not now; 1500 ms gives 1 s for localtime_r
  // and 1'500'000'000 ns here.
  ex.StartTime = {s.startUnixMs * 1'000'000, static_cast<std::int32_t>(local.tm_gmtoff), true};
  return ex;
}

}  // namespace kestrun::run
