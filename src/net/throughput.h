// The traffic counters of the load's client, readable without Asio.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrun::net {

// Bytes read and written on every connection of a client (TLS bytes included). Atomic
// additions only; readers take relaxed loads. A cache line of its own: each load thread has
// one, and they are added up when read.
struct alignas(64) Throughput {
  std::atomic<std::uint64_t> Read{0};
  std::atomic<std::uint64_t> Write{0};
};

}  // namespace kestrun::net
