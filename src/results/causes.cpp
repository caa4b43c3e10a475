// The causes by name, and the totals the report shows worked out from their counts.
#include "results/causes.h"

namespace kestrun::results {

// The index of a matching name is the cause itself, so causeNames must keep the enum's order. The
// match is exact, and an unknown name gives nothing.
std::optional<Cause> causeByName(std::string_view name) {
  for (std::size_t i = 0; i < causeCount; ++i)
    if (causeNames[i] == name) return static_cast<Cause>(i);
  return std::nullopt;
}

// Includes the steps never sent for an unset variable, since isTransport holds for every cause
// before probeFailed.
std::uint64_t CauseCounts::networkFailed() const {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < causeCount; ++i)
    if (isTransport(static_cast<Cause>(i))) n += byCause[i];
  return n;
}

std::uint64_t CauseCounts::probeFailures() const {
  return of(Cause::probeFailed) + of(Cause::probeTimedOut);
}

std::uint64_t CauseCounts::unset() const {
  std::uint64_t n = 0;
  // Counts by range: a cause placed between variableUnset and unsetTimedOut joins this total.
  for (auto c = static_cast<std::size_t>(Cause::variableUnset);
       c <= static_cast<std::size_t>(Cause::unsetTimedOut); ++c)
    n += byCause[c];
  return n;
}

std::uint64_t CauseCounts::success() const {
  auto it = byStatus.find(200);
  return it == byStatus.end() ? 0 : it->second;
}

std::uint64_t CauseCounts::badFailed() const {
  std::uint64_t n = 0;
  for (const auto& [status, count] : byStatus)
    if (status != 200) n += count;
  return n;
}

// With statuses 200:5, 404:2, 500:1 and a recorded 404, only the 500 is added to the causes.
std::uint64_t CauseCounts::stepBad(int recordedStatus) const {
  std::uint64_t n = networkFailed() + probeFailures();
  for (const auto& [status, count] : byStatus)
    if (status != 200 && status != recordedStatus) n += count;
  return n;
}

std::uint64_t CauseCounts::requests() const {
  return networkFailed() + probeFailures() + success() + badFailed();
}

void CauseCounts::add(const CauseCounts& other) {
  for (std::size_t i = 0; i < causeCount; ++i) byCause[i] += other.byCause[i];
  // A status not seen here before starts at zero.
  for (const auto& [status, count] : other.byStatus) byStatus[status] += count;
}

}  // namespace kestrun::results
