// Request and response objects, their pool and the error texts.
#include <mutex>

#include "net/errors.h"
#include "net/exchange_pool.h"
#include "net/message.h"
#include "net/wire.h"
#include "text/ascii.h"

namespace kestrun::net {

namespace {

using Pair = std::pair<std::string, std::string>;

// The pair comes back with its old text as well as its capacity, so callers must overwrite both
// strings before use. With no spares left it is a new, empty pair.
Pair takeSpare(std::vector<Pair>& spare) {
  if (spare.empty()) return {};
  Pair p = std::move(spare.back());
  spare.pop_back();
  return p;
}

// Every cookie of every Cookie header is kept, in order: browsers send cookies of the same
// name for different paths and domains.
void addCookies(std::vector<Pair>& cookies, std::vector<Pair>& spare, std::string_view header) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    const auto part = text::trimBlanks(header.substr(0, semi));
    // Steps past the semicolon before the empty check below, so that its `continue` still moves
    // on: "a=1;; b=2" gives two cookies.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    if (part.empty()) continue;
    // Only the first '=' splits, so "t=x=y" is t with the value "x=y". A part without one, such as
    // "flag", is kept as a value under an empty name.
    const auto eq = part.find('=');
    Pair& c = cookies.emplace_back(takeSpare(spare));
    c.first.assign(eq == std::string_view::npos ? std::string_view{}
                                                : text::trimBlanks(part.substr(0, eq)));
    c.second.assign(eq == std::string_view::npos ? part : text::trimBlanks(part.substr(eq + 1)));
  }
}

// Keeps the spares an ordinary message reuses and lets go of the rest: a request built from a
// prepared head never takes its cookies' strings back, and a 1 MB header would otherwise stay
// with the pooled message for good.
void trimSpares(std::vector<Pair>& spare) {
  constexpr std::size_t mostSpares = 256;
  constexpr std::size_t mostBytes = 64 << 10;
  std::size_t kept = 0, bytes = 0;
  for (Pair& p : spare) {
    const std::size_t size = p.first.capacity() + p.second.capacity();
    if (kept == mostSpares || bytes + size > mostBytes) continue;
    bytes += size;
    // A swap: a move into a string with a large buffer would keep that buffer.
    if (&spare[kept] != &p) std::swap(spare[kept], p);
    ++kept;
  }
  spare.resize(kept);
}

}  // namespace

void Request::setHeader(std::string_view name, std::string_view value) {
  Pair header = takeSpare(spareHeaders);
  wire::normalizeHeaderName(name, header.first);
  if (header.first == "Cookie") {
    addCookies(cookies, spareHeaders, value);
    spareHeaders.push_back(std::move(header));
    return;
  }
  // Replacing in place keeps the position of the first set: A, B, then A again leaves A, B with
  // A's new value. The unused pair goes back to the spares.
  for (auto& h : headers) {
    if (h.first == header.first) {
      h.second.assign(value);
      spareHeaders.push_back(std::move(header));
      return;
    }
  }
  header.second.assign(value);
  headers.push_back(std::move(header));
}

void Request::setBody(std::string text) {
  body = std::move(text);
}

void Request::reset() {
  method.clear();
  url.clear();
  if (spareHeaders.empty()) headers.swap(spareHeaders);
  for (auto& h : headers) spareHeaders.push_back(std::move(h));
  for (auto& c : cookies) spareHeaders.push_back(std::move(c));
  headers.clear();
  cookies.clear();
  trimSpares(spareHeaders);
  body.clear();
  prepared = nullptr;
  cookiesSet = false;
  keepResponseHeaders = true;
  begun = {};
  http2 = false;
}

void Response::reset() {
  status = 0;
  http2 = false;
  ended = {};
  // The usual case, all spares taken by the last response: a swap instead of a move each.
  if (spareHeaders.empty()) headers.swap(spareHeaders);
  for (auto& h : headers) spareHeaders.push_back(std::move(h));
  headers.clear();
  trimSpares(spareHeaders);
  // Pooled responses keep the room of ordinary bodies; a large one's goes back at once.
  if (body.capacity() > keptBodyCapacity)
    std::string().swap(body);
  else
    body.clear();
  bodyCharge.release();
}

struct ExchangePool::Impl {
  explicit Impl(bool one) : oneThread(one) {}
  std::unique_lock<std::mutex> lock() {
    return oneThread ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(mu);
  }
  const bool oneThread;
  std::mutex mu;  // guards free unless oneThread
  std::vector<std::unique_ptr<Exchange>> free;
};

ExchangePool::ExchangePool(bool oneThread) : impl_(std::make_shared<Impl>(oneThread)) {}

std::unique_ptr<Exchange> ExchangePool::take() {
  {
    const auto lock = impl_->lock();
    if (!impl_->free.empty()) {
      auto e = std::move(impl_->free.back());
      impl_->free.pop_back();
      return e;
    }
  }
  return std::make_unique<Exchange>();
}

void ExchangePool::give(std::unique_ptr<Exchange> e) {
  if (!e) return;
  e->request.reset();
  e->response.reset();
  const auto lock = impl_->lock();
  impl_->free.push_back(std::move(e));
}

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kestrun.net"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::badScheme:
        return "unsupported URL scheme";
      case Errc::noHost:
        return "URL without a host";
      case Errc::badUrl:
        return "URL cannot be sent";
      case Errc::bodyNotAllowed:
        return "GET or HEAD request with a body";
      case Errc::badHeader:
        return "header name or value not allowed";
      case Errc::badMethod:
        return "method is not a token";
      case Errc::noFreeConnection:
        return "no free connection to the host";
      case Errc::malformedResponse:
        return "malformed response";
      case Errc::connectTimedOut:
        return "connect timed out";
      case Errc::writeTimedOut:
        return "write timed out";
      case Errc::bodyOverBudget:
        return "response bodies held at once over their memory budget";
      case Errc::sourceNotLocal:
        return "source address not on this machine";
      case Errc::streamReset:
        return "stream reset by the server";
      case Errc::protocolError:
        return "HTTP/2 protocol error";
    }
    return "unknown error";
  }
};

}  // namespace

// One object serves all callers, because Boost compares categories without an id by address. It is
// built on the first call, which is thread-safe.
const boost::system::error_category& errorCategory() noexcept {
  static const Category category;
  return category;
}

}  // namespace kestrun::net
