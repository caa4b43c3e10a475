// Data sources: rows of a CSV or JSON file in one shared table, and the choice of a row.
// The file is read once into one table that every user shares; a row is chosen per user or per pass
// ({{source.column}} in requests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "scenario/model.h"

namespace kestrun::session {

// The rows of one file. Every field's bytes sit in one buffer and each field is its end
// offset there: a million rows cost their bytes and four bytes a field, with no per-row
// allocation (a table is at most 4 GiB of field bytes).
class DataTable {
 public:
  std::vector<std::string> columns;

  std::size_t rows() const { return columns.empty() ? 0 : ends_.size() / columns.size(); }
  std::string_view field(std::size_t row, std::size_t column) const {
    const std::size_t i = row * columns.size() + column;
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  std::optional<std::size_t> column(std::string_view name) const;

  // Building, a field at a time, rows in order. False when the bytes pass 4 GiB.
  bool add(std::string_view bytes);
  std::size_t fieldsSoFar() const { return ends_.size(); }
  void reserveBytes(std::size_t n) { bytes_.reserve(n); }
  std::size_t memoryBytes() const {
    return bytes_.capacity() + ends_.capacity() * sizeof(std::uint32_t);
  }

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

// An RFC 4180 reader fed in pieces: a header row naming the columns, fields in double quotes
// holding commas, doubled quotes and line breaks, CRLF or LF line ends, a UTF-8 byte-order
// mark skipped, a last line end optional; blank lines are skipped. Failures say "row N (line
// L): ...", N counting the data rows from 1, L the file's lines.
class CsvReader {
 public:
  explicit CsvReader(DataTable& table) : table_(table) {}
  Result<void> feed(std::string_view bytes);
  Result<void> finish();

 private:
  Result<void> endField();
  Result<void> endRow();
  Failure failAt(const std::string& what) const;

  DataTable& table_;
  std::string field_;
  std::vector<std::string> header_;
  enum class State { start, unquoted, quoted, quoteInQuoted, afterCr } state_ = State::start;
  bool inHeader_ = true;
  bool bomChecked_ = false;
  std::string bomPending_;
  std::size_t fieldsInRow_ = 0;
  bool rowHasContent_ = false;
  std::uint64_t line_ = 1;      // where the reader is
  std::uint64_t rowLine_ = 1;   // where the current row began
  std::uint64_t dataRows_ = 0;  // finished rows below the header
};

// The whole text as CSV (for tests and small files).
Result<DataTable> parseCsv(std::string_view text);
// A JSON array of flat objects: the first object's members are the columns, every object
// has those members and no others, each a string (decoded), a number (as written), true,
// false or null (empty).
Result<DataTable> parseJsonRows(std::string_view text);

enum class DataMode { perUser, perPass, random, circular };
enum class WhenExhausted { stop, wrap };

std::string_view modeName(DataMode mode);

struct DataSource {
  std::string name;
  std::string file;  // as given
  DataMode mode = DataMode::perUser;
  WhenExhausted exhausted = WhenExhausted::stop;
  DataTable table;
  std::string sha256;  // of the file's bytes, lowercase hex
};

// What a source gave this process's passes.
struct DataUsage {
  std::string name;
  std::string file;
  std::string sha256;
  std::string mode;
  std::uint64_t rows = 0;   // in the file
  std::uint64_t taken = 0;  // passes that took a row
  std::uint64_t used = 0;   // distinct rows taken
};

// The sources of a run with the counters of their choice. Split across shards: shard I of N
// owns the rows k with k mod N == I of every per-user and per-pass source, as it runs the
// users u with u mod N == I, so no row is used twice in the whole run.
class DataSet {
 public:
  DataSet(std::vector<DataSource> sources, std::int64_t shardIndex, std::int64_t shardCount);
  DataSet(const DataSet&) = delete;
  DataSet& operator=(const DataSet&) = delete;

  const std::vector<DataSource>& sources() const { return sources_; }
  std::optional<std::size_t> find(std::string_view name) const;
  // Rows of a split source that this shard owns.
  std::uint64_t ownRows(const DataSource& source) const;

  // The rows of pass of user `user` (the run's number of the user, from 0), one per source,
  // into `rows`. False when a per-user or per-pass source that stops has none left for it.
  // Lock-free but for the random source's draw: one atomic counter per per-pass source.
  bool pick(std::int64_t user, std::vector<std::uint32_t>& rows) const;

  std::vector<DataUsage> usage() const;

 private:
  struct Counters {
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> taken{0};
    std::unique_ptr<std::atomic<std::uint64_t>[]> used;  // a bit per row
  };
  std::optional<std::uint64_t> choose(std::size_t s, std::int64_t user) const;

  std::vector<DataSource> sources_;
  std::int64_t shardIndex_;
  std::int64_t shardCount_;
  std::unique_ptr<Counters[]> counters_;
};

// Reads the sources the scenario names, with `files` (name to file, from the command line)
// giving or replacing their files. A relative file of the scenario is read from the
// scenario's folder, one from the command line from the working folder. Fails (fatal) with a
// line naming the file and, for a bad row, the row and the column: "kestrun: accounts.csv:
// row 3 (line 4): 3 fields where the header has 2". `hash` makes the checksum of a file from
// its bytes, fed in pieces (an empty piece ends it and returns the hex digest).
using Hasher = std::function<std::string(std::string_view)>;
Result<std::vector<DataSource>> loadDataSources(
    const std::map<std::string, scenario::DataSpec>& specs,
    const std::vector<std::pair<std::string, std::string>>& files, const std::string& scenarioPath,
    const std::function<Hasher()>& makeHasher);

// One line per source for -plan and -dbg: file, rows, columns, mode.
std::string dataListing(const DataSet& data);

}  // namespace kestrun::session
