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

// A client's HTTP/2 connections dialled so far and streams open now.
struct Http2Counts {
  std::uint64_t connections = 0;
  std::uint64_t openStreams = 0;
  Http2Counts& operator+=(const Http2Counts& o) {
    connections += o.connections;
    openStreams += o.openStreams;
    return *this;
  }
};

}  // namespace kestrun::net
