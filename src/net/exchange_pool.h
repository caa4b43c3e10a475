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
  // `oneThread`: only one thread takes and gives (a load thread's own), so no lock is taken.
  explicit ExchangePool(bool oneThread = false);
  std::unique_ptr<Exchange> take();
  void give(std::unique_ptr<Exchange> e);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrun::net
