// Data sources read from CSV and JSON into their table, and a row picked for each pass.
#include "session/data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/random.h"
#include "scenario/json_scan.h"
#include "session/json_walk.h"
#include "text/ascii.h"

namespace kestrun::session {

std::optional<std::size_t> DataTable::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

bool DataTable::add(std::string_view bytes) {
  if (bytes_.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  bytes_.append(bytes);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  return true;
}

// ---- CSV ----

Failure CsvReader::failAt(const std::string& what) const {
  const std::string where = inHeader_ ? "header" : "row " + std::to_string(dataRows_ + 1);
  return Failure::fatal(where + " (line " + std::to_string(rowLine_) + "): " + what);
}

Result<void> CsvReader::endField() {
  rowHasContent_ = true;
  if (inHeader_) {
    header_.push_back(std::move(field_));
  } else {
    if (fieldsInRow_ == table_.columns.size())
      return failAt("more fields than the header's " + std::to_string(table_.columns.size()));
    if (!table_.add(field_)) return failAt("the data passes 4 GiB");
  }
  field_.clear();
  ++fieldsInRow_;
  return {};
}

Result<void> CsvReader::endRow() {
  if (inHeader_) {
    for (std::size_t i = 0; i < header_.size(); ++i) {
      if (header_[i].empty()) return failAt("column " + std::to_string(i + 1) + " has no name");
      for (std::size_t k = 0; k < i; ++k)
        if (header_[k] == header_[i]) return failAt("column \"" + header_[i] + "\" twice");
    }
    table_.columns = std::move(header_);
    inHeader_ = false;
  } else {
    if (fieldsInRow_ != table_.columns.size())
      return failAt(std::to_string(fieldsInRow_) + " field" + (fieldsInRow_ == 1 ? "" : "s") +
                    " where the header has " + std::to_string(table_.columns.size()));
    ++dataRows_;
  }
  fieldsInRow_ = 0;
  rowHasContent_ = false;
  rowLine_ = line_;
  return {};
}

Result<void> CsvReader::feed(std::string_view in) {
  if (!bomChecked_) {
    // The mark may come split over pieces: held until three bytes are in.
    bomPending_.append(in);
    if (bomPending_.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(bomPending_))
      return {};
    bomChecked_ = true;
    std::string held = std::move(bomPending_);
    std::string_view rest = held;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    return feed(rest);
  }
  const char* p = in.data();
  const char* end = p + in.size();
  auto lineEnd = [&](bool cr) -> Result<void> {
    ++line_;
    state_ = cr ? State::afterCr : State::start;
    if (fieldsInRow_ == 0 && !rowHasContent_ && field_.empty()) {  // a blank line
      rowLine_ = line_;
      return {};
    }
    if (auto r = endField(); !r) return r;
    return endRow();
  };
  while (p < end) {
    const char c = *p;
    switch (state_) {
      case State::afterCr:
        state_ = State::start;
        if (c == '\n') {
          ++p;
          continue;
        }
        [[fallthrough]];
      case State::start:
        if (c == '"') {
          rowHasContent_ = true;
          state_ = State::quoted;
          ++p;
          continue;
        }
        state_ = State::unquoted;
        [[fallthrough]];
      case State::unquoted: {
        // The run up to the next separator in one piece.
        const char* q = p;
        while (q < end && *q != ',' && *q != '\n' && *q != '\r') ++q;
        field_.append(p, static_cast<std::size_t>(q - p));
        if (q > p) rowHasContent_ = true;
        p = q;
        if (p == end) break;
        const char sep = *p++;
        Result<void> r = sep == ',' ? endField() : lineEnd(sep == '\r');
        if (!r) return r;
        if (sep == ',') state_ = State::start;
        continue;
      }
      case State::quoted: {
        const char* q = p;
        while (q < end && *q != '"') {
          if (*q == '\n') ++line_;
          ++q;
        }
        field_.append(p, static_cast<std::size_t>(q - p));
        p = q;
        if (p == end) break;
        ++p;
        state_ = State::quoteInQuoted;
        continue;
      }
      case State::quoteInQuoted:
        ++p;
        if (c == '"') {
          field_ += '"';
          state_ = State::quoted;
        } else if (c == ',') {
          if (auto r = endField(); !r) return r;
          state_ = State::start;
        } else if (c == '\n' || c == '\r') {
          if (auto r = lineEnd(c == '\r'); !r) return r;
        } else {
          return failAt("column " + std::to_string(fieldsInRow_ + 1) +
                        ": text after a closing quote (a quote inside quotes is written twice)");
        }
        continue;
    }
  }
  return {};
}

Result<void> CsvReader::finish() {
  if (!bomChecked_) {
    bomChecked_ = true;
    std::string held = std::move(bomPending_);
    if (auto r = feed(held); !r) return r;
  }
  if (state_ == State::quoted) return failAt("a quoted field is not closed");
  if (fieldsInRow_ > 0 || rowHasContent_ || !field_.empty()) {
    if (auto r = endField(); !r) return r;
    if (auto r = endRow(); !r) return r;
  }
  if (inHeader_) return Failure::fatal("no header row");
  return {};
}

Result<DataTable> parseCsv(std::string_view text) {
  DataTable table;
  CsvReader reader(table);
  if (auto r = reader.feed(text); !r) return r.error();
  if (auto r = reader.finish(); !r) return r.error();
  return table;
}

// ---- JSON ----

namespace {

// The pointer's tokens, "~1" and "~0" decoded.
std::vector<std::string> tokens(std::string_view pointer) {
  std::vector<std::string> out;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    const std::size_t slash = pointer.find('/');
    std::string_view raw = pointer.substr(0, slash);
    std::string t;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size()) {
        t += raw[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        t += raw[i];
      }
    }
    out.push_back(std::move(t));
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
  }
  return out;
}

}  // namespace

Result<DataTable> parseJsonRows(std::string_view text) {
  if (auto r = scenario::json::checkValid(text); !r) return Failure::fatal(r.error().text);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '[')
    return Failure::fatal("not an array of objects");
  DataTable table;
  std::vector<std::optional<std::string>> row;
  std::size_t rows = 0;
  std::string error;
  auto fail = [&](std::string what) {
    error = "row " + std::to_string(rows + 1) + ": " + std::move(what);
    return false;
  };
  const bool walked = walkJson(text, [&](JsonItem item, std::string_view pointer,
                                         std::string_view value, std::size_t begin, std::size_t) {
    const std::vector<std::string> at = tokens(pointer);
    if (item == JsonItem::arrayEnd && at.empty()) return true;
    if (at.empty()) {
      error = "not an array of objects";
      return false;
    }
    if (item == JsonItem::objectEnd && at.size() == 1) {
      if (table.columns.empty()) return fail("an object without members");
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (!row[c]) return fail("no member \"" + table.columns[c] + "\"");
        if (!table.add(*row[c])) return fail("the data passes 4 GiB");
        row[c].reset();
      }
      ++rows;
      return true;
    }
    if (item != JsonItem::scalar || at.size() == 1) return fail("not an object");
    if (at.size() > 2)
      return fail("member \"" + at[1] + "\": not a string, number, true, false or null");
    std::optional<std::size_t> c = table.column(at[1]);
    if (!c) {
      if (rows > 0) return fail("member \"" + at[1] + "\" is no column of the first row");
      table.columns.push_back(at[1]);
      row.emplace_back();
      c = table.columns.size() - 1;
    }
    if (row[*c]) return fail("member \"" + at[1] + "\" twice");
    const bool literal = begin < text.size() && text[begin] != '"';
    row[*c] = literal && value == "null" ? std::string() : std::string(value);
    return true;
  });
  if (!error.empty()) return Failure::fatal(error);
  if (!walked) return Failure::fatal("nested too deep");
  return table;
}

// ---- Sources ----

std::string_view modeName(DataMode mode) {
  switch (mode) {
    case DataMode::perUser:
      return "per-user";
    case DataMode::perPass:
      return "per-pass";
    case DataMode::random:
      return "random";
    case DataMode::circular:
      return "circular";
  }
  return "";
}

namespace {

bool splits(DataMode m) {
  return m == DataMode::perUser || m == DataMode::perPass;
}

bool validSourceName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(text::isAlnum(c) || c == '_' || c == '-')) return false;
  return true;
}

// Reads the file a piece at a time into the table (a CSV) or whole (a JSON array), hashing
// its bytes on the way.
Result<DataTable> readTable(const std::string& path, Hasher& hash) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure::fatal(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return Failure::fatal(std::strerror(EISDIR));
  const bool json =
      path.size() >= 5 && text::iequals(std::string_view(path).substr(path.size() - 5), ".json");
  DataTable table;
  // Field bytes never outnumber the file's: one allocation for them all.
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    table.reserveBytes(static_cast<std::size_t>(st.st_size));
  CsvReader csv(table);
  std::string whole;
  std::vector<char> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure::fatal(std::strerror(errno));
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    hash(piece);
    if (json) {
      whole.append(piece);
    } else if (auto r = csv.feed(piece); !r) {
      return r.error();
    }
  }
  if (json) return parseJsonRows(whole);
  if (auto r = csv.finish(); !r) return r.error();
  return table;
}

Result<DataMode> parseMode(std::string_view m) {
  if (m.empty() || m == "per-user") return DataMode::perUser;
  if (m == "per-pass") return DataMode::perPass;
  if (m == "random") return DataMode::random;
  if (m == "circular") return DataMode::circular;
  return Failure::fatal("mode \"" + std::string(m) +
                        "\" is none of per-user, per-pass, random, circular");
}

}  // namespace

Result<std::vector<DataSource>> loadDataSources(
    const std::map<std::string, scenario::DataSpec>& specs,
    const std::vector<std::pair<std::string, std::string>>& files, const std::string& scenarioPath,
    const std::function<Hasher()>& makeHasher) {
  std::map<std::string, scenario::DataSpec> all = specs;
  // A scenario's file is relative to the scenario; one given on the command line is not.
  const std::filesystem::path base = std::filesystem::path(scenarioPath).parent_path();
  for (auto& [name, spec] : all)
    if (!spec.File.empty() && std::filesystem::path(spec.File).is_relative() && !base.empty())
      spec.File = (base / spec.File).string();
  for (const auto& [name, file] : files) all[name].File = file;

  std::vector<DataSource> out;
  for (const auto& [name, spec] : all) {
    const std::string where = "data source \"" + name + "\": ";
    if (!validSourceName(name))
      return Failure::fatal(where + "a name is made of letters, digits, _ and -");
    auto mode = parseMode(spec.Mode);
    if (!mode) return Failure::fatal(where + mode.error().text);
    DataSource s;
    s.name = name;
    s.file = spec.File;
    s.mode = *mode;
    if (spec.Exhausted == "wrap") {
      s.exhausted = WhenExhausted::wrap;
    } else if (!spec.Exhausted.empty() && spec.Exhausted != "stop") {
      return Failure::fatal(where + "exhausted \"" + spec.Exhausted +
                            "\" is neither stop nor wrap");
    }
    if (!spec.Exhausted.empty() && !splits(s.mode))
      return Failure::fatal(where + "exhausted is for per-user and per-pass sources");
    if (s.file.empty())
      return Failure::fatal(where + "no file (give \"file\" or -data " + name + "=FILE)");
    Hasher hash =
        makeHasher ? makeHasher() : Hasher([](std::string_view) { return std::string(); });
    auto table = readTable(s.file, hash);
    if (!table) return Failure::fatal(s.file + ": " + table.error().text);
    if (table->rows() == 0) return Failure::fatal(s.file + ": no rows");
    s.table = std::move(*table);
    s.sha256 = hash({});
    out.push_back(std::move(s));
  }
  return out;
}

DataSet::DataSet(std::vector<DataSource> sources, std::int64_t shardIndex, std::int64_t shardCount)
    : sources_(std::move(sources)),
      shardIndex_(std::max<std::int64_t>(0, shardIndex)),
      shardCount_(std::max<std::int64_t>(1, shardCount)),
      counters_(std::make_unique<Counters[]>(sources_.size())) {
  for (std::size_t i = 0; i < sources_.size(); ++i)
    counters_[i].used =
        std::make_unique<std::atomic<std::uint64_t>[]>((sources_[i].table.rows() + 63) / 64);
}

std::optional<std::size_t> DataSet::find(std::string_view name) const {
  for (std::size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].name == name) return i;
  return std::nullopt;
}

std::uint64_t DataSet::ownRows(const DataSource& s) const {
  const auto rows = static_cast<std::int64_t>(s.table.rows());
  if (!splits(s.mode)) return static_cast<std::uint64_t>(rows);
  if (rows <= shardIndex_) return 0;
  return static_cast<std::uint64_t>((rows - shardIndex_ + shardCount_ - 1) / shardCount_);
}

std::optional<std::uint64_t> DataSet::choose(std::size_t i, std::int64_t user) const {
  const DataSource& s = sources_[i];
  const std::uint64_t rows = s.table.rows();
  Counters& c = counters_[i];
  switch (s.mode) {
    case DataMode::random:
      return randBelow(rows);
    case DataMode::circular:
      return c.next.fetch_add(1, std::memory_order_relaxed) % rows;
    case DataMode::perUser:
    case DataMode::perPass:
      break;
  }
  const std::uint64_t own = ownRows(s);
  if (own == 0) return std::nullopt;
  // The k-th of this shard's users or passes takes the shard's k-th row.
  const std::uint64_t k =
      s.mode == DataMode::perPass
          ? c.next.fetch_add(1, std::memory_order_relaxed)
          : static_cast<std::uint64_t>(std::max<std::int64_t>(0, user - shardIndex_) / shardCount_);
  if (k >= own && s.exhausted == WhenExhausted::stop) return std::nullopt;
  return static_cast<std::uint64_t>(shardIndex_) +
         (k % own) * static_cast<std::uint64_t>(shardCount_);
}

bool DataSet::pick(std::int64_t user, std::vector<std::uint32_t>& rows) const {
  rows.resize(sources_.size());
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const std::optional<std::uint64_t> row = choose(i, user);
    if (!row) return false;
    rows[i] = static_cast<std::uint32_t>(*row);
  }
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    counters_[i].taken.fetch_add(1, std::memory_order_relaxed);
    counters_[i].used[rows[i] / 64].fetch_or(std::uint64_t{1} << (rows[i] % 64),
                                             std::memory_order_relaxed);
  }
  return true;
}

std::vector<DataUsage> DataSet::usage() const {
  std::vector<DataUsage> out;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const DataSource& s = sources_[i];
    DataUsage u{s.name,
                s.file,
                s.sha256,
                std::string(modeName(s.mode)),
                s.table.rows(),
                counters_[i].taken.load(std::memory_order_relaxed),
                0};
    for (std::size_t w = 0; w < (s.table.rows() + 63) / 64; ++w)
      u.used += static_cast<std::uint64_t>(
          std::popcount(counters_[i].used[w].load(std::memory_order_relaxed)));
    out.push_back(std::move(u));
  }
  return out;
}

std::string dataListing(const DataSet& data) {
  std::string out;
  for (const DataSource& s : data.sources()) {
    out += "Data " + s.name + ": " + s.file + ", " + std::to_string(s.table.rows()) + " rows";
    if (splits(s.mode) && data.ownRows(s) != s.table.rows())
      out += " (" + std::to_string(data.ownRows(s)) + " for this shard)";
    out += ", columns ";
    for (std::size_t c = 0; c < s.table.columns.size(); ++c)
      out += (c > 0 ? ", " : "") + s.table.columns[c];
    out += "; ";
    out += modeName(s.mode);
    if (splits(s.mode))
      out += s.exhausted == WhenExhausted::stop ? ", stops when used up" : ", wraps when used up";
    out += "\n";
  }
  return out;
}

}  // namespace kestrun::session
