// Request/response pairs handed out and taken back, so steps reuse their buffers.
#pragma once

#include <memory>

#include "net/message.h"

namespace kestrun::net {

struct Exchange {
  Request request;
  Response response;
};
class ExchangePool {
 public:
  ExchangePool();
  std::unique_ptr<Exchange> take();
  void give(std::unique_ptr<Exchange> e);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrun::net
