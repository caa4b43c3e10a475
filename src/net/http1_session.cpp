// HTTP/1.1 on a connection: the head and body go out as they are.
// The answer is read by the response reader.
#include "net/response_reader.h"
#include "net/session.h"

namespace kestrun::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class Http1Session final : public Session {
 public:
  Http1Session(const Tuning& tuning, PathCounts& counts) : reader_(tuning), counts_(counts) {}

  void begin(const Outgoing& request, Response& response) override {
    out_ = {asio::buffer(request.head), asio::buffer(request.body)};
    reader_.start(response, request.isHead, request.budget, request.keepHeaders);
    counted_ = false;
  }

  std::array<asio::const_buffer, 2> output() const override { return out_; }

  void wrote(std::size_t n) override {
    if (n < out_[0].size()) {
      out_[0] += n;
      return;
    }
    out_[1] += n - out_[0].size();
    out_[0] = {};
  }

  std::size_t input(std::string_view bytes, error_code& ec) override {
    const std::size_t used = reader_.feed(bytes, ec);
    count();
    return used;
  }

  void inputEnded(error_code& ec) override {
    reader_.putEof(ec);
    count();
  }

  bool done() const override { return reader_.done(); }
  bool reusable() const override { return reader_.keepAlive(); }

 private:
  // Once per exchange: whether its answer needed the general parser.
  void count() {
    if (counted_ || !reader_.usedGeneralParser()) return;
    ++counts_.generalParser;
    counted_ = true;
  }

  ResponseReader reader_;
  PathCounts& counts_;
  std::array<asio::const_buffer, 2> out_{};  // what is left to write
  bool counted_ = false;
};

}  // namespace

std::unique_ptr<Session> makeHttp1Session(const Tuning& tuning, PathCounts& counts) {
  return std::make_unique<Http1Session>(tuning, counts);
}

}  // namespace kestrun::net
