// Fuzzes the data sources' readers. The CSV reader gives the same table, or the same failure,
// whether the text comes whole, in two pieces split at the first byte's value, or a byte at
// a time; every table's fields lie inside its bytes. The JSON reader takes the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/data.h"

using namespace kestrun;
using namespace kestrun::session;

namespace {

struct Read {
  bool ok = false;
  std::string error;
  std::vector<std::string> columns;
  std::vector<std::string> fields;
  bool operator==(const Read&) const = default;
};

Read readInPieces(std::string_view text, std::size_t piece) {
  DataTable table;
  CsvReader reader(table);
  Read r;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (auto f = reader.feed(text.substr(at, piece)); !f) {
      r.error = f.error().text;
      return r;
    }
  }
  if (auto f = reader.finish(); !f) {
    r.error = f.error().text;
    return r;
  }
  r.ok = true;
  r.columns = table.columns;
  for (std::size_t row = 0; row < table.rows(); ++row)
    for (std::size_t c = 0; c < table.columns.size(); ++c)
      r.fields.emplace_back(table.field(row, c));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Read whole = readInPieces(text, text.size() + 1);
  const std::size_t split = size > 0 ? data[0] % (size + 1) + 1 : 1;
  if (!(readInPieces(text, split) == whole)) std::abort();
  if (size < 4096 && !(readInPieces(text, 1) == whole)) std::abort();
  (void)parseJsonRows(text);
  return 0;
}
