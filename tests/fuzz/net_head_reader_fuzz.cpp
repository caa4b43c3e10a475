// Fuzzes the one-pass head reader against the general parser: the same bytes, read whole with
// the one pass allowed and with the general parser alone, give the same response, error,
// connection fate and bytes used.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/response_reader.h"

using kestrun::net::readResponse;
using kestrun::net::Response;
using kestrun::net::Tuning;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Response fast, general;
  bool fastKeep = false, generalKeep = false;
  std::size_t fastUsed = 0, generalUsed = 0;
  const auto fastEc = readResponse(bytes, bytes.size(), false, fast, fastKeep, fastUsed);
  const auto generalEc = readResponse(bytes, bytes.size(), false, general, generalKeep, generalUsed,
                                      Tuning::general());
  if (fastEc != generalEc) std::abort();
  if (fastEc) return 0;
  if (fast.status != general.status || fast.body != general.body ||
      fast.headers != general.headers || fastKeep != generalKeep || fastUsed != generalUsed)
    std::abort();
  return 0;
}
