// Why steps ended as they did: one outcome per step.
// The counts then add up to the report's totals (Network failed, Non 2xx, Step failed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace kestrun::results {

// Every way a step can fail other than by its status code.
enum class Cause : std::uint8_t {
  // Transport failures: each counts in Network failed.
  connectionRefused,
  connectionReset,  // closed or reset before the response was whole
  connectTimeout,
  readTimeout,
  writeTimeout,
  tlsVerify,  // the server's certificate did not verify
  tlsOther,
  nameResolution,
  bodyTooLarge,
  malformedResponse,
  requestRefused,  // a request the client will not send (bad URL, header, method)
  variableUnset,   // not sent: a variable the request needs was never set
  // Not sent either: the rule for the variable ran and found nothing, and why.
  unsetNoMatch,
  unsetPageTooLarge,
  unsetOverBudget,
  unsetTooDeep,
  unsetTimedOut,
  // The system had no local port left for a connection to the address and port (each
  // source address has about 28,000 toward one destination): a limit of the machine.
  localPortsExhausted,
  // A -source-addr address this machine does not have.
  sourceAddressNotLocal,
  outOfMemory,  // the system refused memory for the step (the cookie jar's, say)
  // HTTP/2: the server reset the request's stream; the connection failed on a protocol
  // error (or went away with one) before the response was whole.
  streamReset,
  protocolError,
  otherNetwork,  // anything else (no free connection, no descriptors)
  // The XPath probe failed or outlived its limit: the step failed with a response.
  probeFailed,
  probeTimedOut,
};
inline constexpr std::size_t causeCount = static_cast<std::size_t>(Cause::probeTimedOut) + 1;

constexpr bool isTransport(Cause c) {
  return c < Cause::probeFailed;
}

// Short names, used in the summary file and the detail table.
constexpr std::array<std::string_view, causeCount> causeNames = {
    "connection refused",
    "connection reset",
    "connect timeout",
    "read timeout",
    "write timeout",
    "tls verify",
    "tls other",
    "name resolution",
    "body too large",
    "malformed response",
    "request refused",
    "variable not set",
    "variable not set: no match",
    "variable not set: page too large",
    "variable not set: over budget",
    "variable not set: too deep",
    "variable not set: timed out",
    "local ports exhausted",
    "source address not local",
    "out of memory",
    "stream reset",
    "protocol error",
    "other network",
    "probe failed",
    "probe timed out",
};
constexpr std::string_view causeName(Cause c) {
  return causeNames[static_cast<std::size_t>(c)];
}
std::optional<Cause> causeByName(std::string_view name);

// Status codes are three digits; anything outside counts in the last slot.
inline constexpr std::size_t statusSlots = 1000;
constexpr std::size_t statusSlot(int status) {
  return status >= 0 && status < static_cast<int>(statusSlots) ? static_cast<std::size_t>(status)
                                                               : statusSlots - 1;
}

// The outcomes of one step over many passes. A step that got a response whose probe passed
// (or had none) counts under its status; every other one under its cause.
struct CauseCounts {
  std::array<std::uint64_t, causeCount> byCause{};
  std::map<int, std::uint64_t> byStatus;

  std::uint64_t of(Cause c) const { return byCause[static_cast<std::size_t>(c)]; }
  std::uint64_t networkFailed() const;
  std::uint64_t probeFailures() const;
  std::uint64_t unset() const;      // not sent for a variable not set, whatever the reason
  std::uint64_t success() const;    // status 200
  std::uint64_t badFailed() const;  // any other status
  // Steps that failed: transport, probe, and statuses neither 200 nor `recordedStatus`.
  std::uint64_t stepBad(int recordedStatus) const;
  std::uint64_t requests() const;

  void add(const CauseCounts& other);
  bool operator==(const CauseCounts&) const = default;
};

}  // namespace kestrun::results
