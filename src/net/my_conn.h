// The counting layer between the socket and TLS: every byte read or written is counted.
// Internal to src/net: not for use outside it.
// Successful reads and writes add to the client's counters; TLS records and handshakes are counted
// too.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/system/error_code.hpp>
#include <type_traits>
#include <utility>

#include "net/throughput.h"

namespace kestrun::net {

template <class NextLayer>
class MyConn {
 public:
  using next_layer_type = std::remove_reference_t<NextLayer>;
  using lowest_layer_type = typename next_layer_type::lowest_layer_type;
  using executor_type = typename next_layer_type::executor_type;

  template <class... Args>
  explicit MyConn(Args&&... args) : next_(std::forward<Args>(args)...) {}

  // Set once, before the first read or write; nothing is counted without it.
  void setCounters(Throughput* counters) noexcept { counters_ = counters; }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<MutableBuffers, true>{next_, counters_, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<ConstBuffers, false>{next_, counters_, buffers}, token, next_);
  }

 private:
  template <class Buffers, bool isRead>
  struct Op {
    next_layer_type& next;
    Throughput* counters;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if constexpr (isRead)
          next.async_read_some(buffers, std::move(self));
        else
          next.async_write_some(buffers, std::move(self));
        return;
      }
      // Bytes of a call that also failed are not counted.
      if (!ec && counters)
        (isRead ? counters->Read : counters->Write).fetch_add(n, std::memory_order_relaxed);
      self.complete(ec, n);
    }
  };

  NextLayer next_;
  Throughput* counters_ = nullptr;
};

}  // namespace kestrun::net
