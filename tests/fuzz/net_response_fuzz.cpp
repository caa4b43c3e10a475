// Fuzzes the response reader: any bytes, split into any piece size, after GET or HEAD.
// Reading never crashes, never keeps a failed connection, and does not depend on the split.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/response_reader.h"

using kestrun::net::readResponse;
using kestrun::net::Response;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool head = control & 0x80;
  const std::size_t step = (control & 0x7f) + 1;

  Response split, whole;
  bool splitKeep = false, wholeKeep = false;
  std::size_t splitUsed = 0, wholeUsed = 0;
  const auto splitEc = readResponse(bytes, step, head, split, splitKeep, splitUsed);
  const auto wholeEc = readResponse(bytes, bytes.size(), head, whole, wholeKeep, wholeUsed);

  if (splitUsed > bytes.size() || wholeUsed > bytes.size()) std::abort();
  if ((splitEc && splitKeep) || (wholeEc && wholeKeep)) std::abort();
  if (!splitEc && split.body.size() > bytes.size()) std::abort();
  if (!splitEc && head && !split.body.empty()) std::abort();
  if (static_cast<bool>(splitEc) != static_cast<bool>(wholeEc)) std::abort();
  if (!splitEc && (split.status != whole.status || split.body != whole.body ||
                   split.headers != whole.headers || splitKeep != wholeKeep))
    std::abort();
  return 0;
}
