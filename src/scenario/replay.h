// How a recording's requests go out: over which protocol, and which go out together.
// Requests a page sent at once may go out together again. Both come from the `ex` members "http"
// and "concurrency", which -http and -concurrency override. Without any of them: HTTP/1.1, one at a
// time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "scenario/model.h"

namespace kestrun::scenario {

enum class HttpMode {
  http1,     // "1.1": every entry over HTTP/1.1
  http2,     // "2": every https entry over HTTP/2 where the server offers it
  recorded,  // "recorded": each entry over the protocol its httpVersion names
  cleartext  // "2c": as "2", and http entries too, over h2c with prior knowledge
};

struct ReplayMode {
  HttpMode http = HttpMode::http1;
  bool recordedConcurrency = false;  // "recorded": overlapping entries go out together
};

// What the command line says; empty leaves the scenario's choice.
struct ReplayOptions {
  std::string http;
  std::string concurrency;
};

// Fails (fatal) naming the member or option whose value is unknown.
Result<ReplayMode> readReplayMode(const EX& ex, const ReplayOptions& options);

// The protocol an entry was recorded over, by its httpVersion (the request's, else the
// response's); browsers and proxies spell it in many ways.
enum class RecordedHttp {
  http1,
  http2,
  later,  // SPDY or HTTP/3: replayed as HTTP/2
};
RecordedHttp recordedHttp(const Entry& e);

// Whether the entry is to go over HTTP/2 (for https, or any with `cleartext`).
bool wantsHttp2(HttpMode mode, const Entry& e);

// The entries that go out together, as the first index of each group, in replay order: an
// entry joins the group before it when it was started while the group's first request or
// an earlier member was still in flight (by startedDateTime and time). An entry whose start
// does not read as a date-time, or of another page, begins a group of its own.
std::vector<std::size_t> recordedGroups(const std::vector<const Entry*>& steps);

}  // namespace kestrun::scenario
