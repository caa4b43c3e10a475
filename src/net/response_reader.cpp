#include "net/response_reader.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <new>
#include <optional>

#include "text/ascii.h"

namespace kestrun::net {
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {
// Generous for real servers, yet an endless header ends in an error rather than in memory.
constexpr std::uint32_t headerLimit = 1 << 20;
// A server may announce any length; memory is only taken as the bytes arrive.
constexpr std::uint64_t maxReserve = 1 << 20;

using text::isBlank;

// Appends to the body, growing its room under the budget.
std::size_t appendBody(Response& out, MemoryBudget* budget, std::string_view data, error_code& ec);

// Bytes of the usual response head: every parser takes a nameByte in a field name, and a
// nameByte or plainByte in a value or reason phrase (no control, no obs-text).
constexpr unsigned char otherByte = 0, plainByte = 1, nameByte = 2;
constexpr auto plainBytes = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c)
    table[c] = text::isAlpha(static_cast<char>(c)) || text::isDigit(static_cast<char>(c)) ||
                       c == '-' || c == '_'
                   ? nameByte
                   : plainByte;
  table['\t'] = plainByte;
  return table;
}();

// Whether [p, end) holds only nameByte and plainByte bytes; eight at a time while no byte of
// the eight is below 0x20 or above 0x7e.
bool allPlain(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if ((((w - 0x20 * ones) & ~w) | w | (w + ones)) & highs)
      for (int i = 0; i < 8; ++i)
        if (plainBytes[static_cast<unsigned char>(p[i])] == otherByte) return false;
  }
  for (; p < end; ++p)
    if (plainBytes[static_cast<unsigned char>(*p)] == otherByte) return false;
  return true;
}

void storeHeader(Response& out, std::string_view name, std::string_view value) {
  if (out.spareHeaders.empty()) {
    out.headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  auto& h = out.headers.emplace_back(std::move(out.spareHeaders.back()));
  out.spareHeaders.pop_back();
  h.first.assign(name);
  h.second.assign(value);
}

// "HTTP/1.1 200" with nothing after the status code, not even the space before a reason.
bool lacksReason(std::string_view statusLine) {
  const auto sp = statusLine.find(' ');
  return sp != std::string_view::npos && statusLine.size() == sp + 4;
}
}  // namespace

void ResponseReader::Parser::on_response_impl(int code, boost::beast::string_view, int,
                                              error_code&) {
  out_.status = code;
}

void ResponseReader::Parser::on_field_impl(http::field, boost::beast::string_view name,
                                           boost::beast::string_view value, error_code&) {
  if (keepHeaders_)
    storeHeader(out_, std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
}

void ResponseReader::Parser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                               error_code&) {
  if (length) out_.body.reserve(static_cast<std::size_t>(std::min(*length, maxReserve)));
}

std::size_t ResponseReader::Parser::on_body_impl(boost::beast::string_view body, error_code& ec) {
  return appendBody(out_, budget_, std::string_view(body.data(), body.size()), ec);
}

std::size_t ResponseReader::Parser::on_chunk_body_impl(std::uint64_t,
                                                       boost::beast::string_view body,
                                                       error_code& ec) {
  return appendBody(out_, budget_, std::string_view(body.data(), body.size()), ec);
}

namespace {
// The room doubles as std::string's own would, but is taken from the budget before it is
// allocated; a failed allocation fails the read like a full budget, not the user's pass.
std::size_t appendBody(Response& out_, MemoryBudget* budget_, std::string_view data,
                       error_code& ec) {
  std::string& body = out_.body;
  const std::size_t size = body.size() + data.size();
  if (size > body.capacity()) {
    const std::size_t room = std::max(
        size,
        std::min<std::size_t>(2 * body.capacity(), std::max<std::uint64_t>(size, maxBodyBytes)));
    if (budget_ != nullptr && room > Response::keptBodyCapacity) {
      const std::size_t charge = room - Response::keptBodyCapacity;
      const std::size_t held = out_.bodyCharge.held();
      if (charge > held && !out_.bodyCharge.grow(*budget_, charge - held)) {
        ec = Errc::bodyOverBudget;
        return 0;
      }
    }
    try {
      body.reserve(room);
    } catch (const std::bad_alloc&) {
      ec = Errc::bodyOverBudget;
      return 0;
    }
  }
  body.append(data.data(), data.size());
  return data.size();
}
}  // namespace

bool ResponseReader::readPlainHead(std::string_view head) {
  // "HTTP/1.x NNN reason\r\n", a final status that has a body.
  if (head.size() < 13 || head.substr(0, 7) != "HTTP/1." || (head[7] != '0' && head[7] != '1') ||
      head[8] != ' ' || !text::isDigit(head[9]) || !text::isDigit(head[10]) ||
      !text::isDigit(head[11]) || head[12] != ' ')
    return false;
  const bool http11 = head[7] == '1';
  const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  if (status < 200 || status > 599 || status == 204 || status == 304) return false;

  // Each line runs through plain bytes to a CR, which LF follows.
  const char* const first = head.data();
  const char* const last = first + head.size();
  auto lineEnd = [&](const char* p) -> const char* {
    const auto* cr =
        static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(last - p)));
    return cr != nullptr && cr + 1 < last && cr[1] == '\n' && allPlain(p, cr) ? cr : nullptr;
  };
  const char* end = lineEnd(first + 13);
  if (end == nullptr) return false;

  std::optional<std::uint64_t> length;
  bool close = false, keepAlive = false, connection = false;
  bool plain = true;
  const char* p = end + 2;
  for (; plain && p < last && *p != '\r'; p = end + 2) {
    const char* name = p;
    while (p < last && plainBytes[static_cast<unsigned char>(*p)] == nameByte) ++p;
    end = lineEnd(p);
    if (end == nullptr || p == name || *p != ':') {
      plain = false;
      break;
    }
    const std::string_view n(name, static_cast<std::size_t>(p - name));
    const char* v = p + 1;
    const char* e = end;
    while (v < e && isBlank(*v)) ++v;
    while (e > v && isBlank(e[-1])) --e;
    const std::string_view value(v, static_cast<std::size_t>(e - v));
    // The fields that frame the message or decide the connection's fate.
    switch (n.size()) {
      case 14:  // Content-Length
        if (text::iequals(n, "Content-Length")) {
          std::uint64_t digits = 0;
          plain = !length && !value.empty() && value.size() <= 15;
          for (char c : value) {
            plain = plain && text::isDigit(c);
            digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
          }
          length = digits;
        }
        break;
      case 10:  // Connection
        if (text::iequals(n, "Connection")) {
          close = text::iequals(value, "close");
          keepAlive = text::iequals(value, "keep-alive");
          plain = !connection && (close || keepAlive);
          connection = true;
        }
        break;
      case 17:
      case 16:
      case 7:
        plain = !text::iequals(n, "Transfer-Encoding") && !text::iequals(n, "Proxy-Connection") &&
                !text::iequals(n, "Upgrade");
        break;
      default:
        break;
    }
    if (keepHeaders_) storeHeader(*out_, n, value);
  }
  if (!plain || p + 2 != last || !length || *length > maxBodyBytes) {
    // The general parser stores them again.
    for (auto& h : out_->headers) out_->spareHeaders.push_back(std::move(h));
    out_->headers.clear();
    return false;
  }
  out_->status = status;
  if (*length > 0) out_->body.reserve(static_cast<std::size_t>(std::min(*length, maxReserve)));
  plain_ = true;
  plainLeft_ = *length;
  plainKeepAlive_ = http11 ? !close : keepAlive;
  return true;
}

void ResponseReader::startParser() {
  out_->reset();
  parser_.emplace(*out_, budget_, keepHeaders_);
  // A rewritten header section may be longer than the bytes received.
  parser_->header_limit(2 * headerLimit + 2);
  parser_->body_limit(maxBodyBytes);
  parser_->eager(true);
  if (head_) parser_->skip(true);
  headPending_ = true;
  headStrict_ = true;
  headScanned_ = headLineStart_ = 0;
  headFirstLine_ = true;
  plain_ = false;
  plainLeft_ = 0;
}

std::size_t ResponseReader::scanHead(std::string_view data) {
  const char* base = data.data();
  while (headScanned_ < data.size()) {
    const void* hit = std::memchr(base + headScanned_, '\n', data.size() - headScanned_);
    if (!hit) {
      headScanned_ = data.size();
      return 0;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    const auto start = headLineStart_;
    headScanned_ = headLineStart_ = lf + 1;
    const bool crlf = lf > start && base[lf - 1] == '\r';
    if (!crlf) headStrict_ = false;
    const auto line = data.substr(start, lf - start - (crlf ? 1 : 0));
    if (headFirstLine_) {
      headFirstLine_ = false;
      if (lacksReason(line)) headStrict_ = false;
      continue;
    }
    if (line.empty()) return lf + 1;
    if (isBlank(line.front())) headStrict_ = false;  // obsolete line folding
  }
  return 0;
}

void ResponseReader::putHead(std::string_view data, std::size_t size, error_code& ec) {
  std::string_view head = data.substr(0, size);
  if (!headStrict_) {
    headCopy_.clear();
    bool first = true;
    for (std::size_t start = 0; start < size;) {
      const auto lf = head.find('\n', start);
      auto line = head.substr(start, lf - start);
      start = lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (first) {
        first = false;
        headCopy_ += line;
        if (lacksReason(line)) headCopy_ += ' ';
      } else if (!line.empty() && isBlank(line.front())) {
        // A folded line continues the previous one after a single space.
        // The line before may be all blanks (a status line of tabs, say): stop at empty.
        headCopy_.resize(headCopy_.size() - 2);
        while (!headCopy_.empty() && isBlank(headCopy_.back())) headCopy_.pop_back();
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        headCopy_ += ' ';
        headCopy_ += line;
      } else {
        headCopy_ += line;
      }
      headCopy_ += "\r\n";
    }
    head = headCopy_;
  }
  parser_->put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser_->is_header_done()) ec = Errc::malformedResponse;
}

void ResponseReader::start(Response& out, bool head, MemoryBudget* budget, bool keepHeaders) {
  out_ = &out;
  budget_ = budget;
  head_ = head;
  keepHeaders_ = keepHeaders;
  failed_ = false;
  startParser();
}

std::size_t ResponseReader::put(std::string_view data, error_code& ec) {
  std::size_t used = 0;
  for (;;) {
    if (headPending_) {
      // The header section goes to the parser whole, so that a loose one can be rewritten.
      const auto rest = data.substr(used);
      const auto size = scanHead(rest);
      if (size == 0 && rest.size() < headerLimit) {
        ec = http::error::need_more;
        return used;
      }
      if (size == 0 || size > headerLimit) {
        ec = http::error::header_limit;
        failed_ = true;
        return used;
      }
      headPending_ = false;
      if (headStrict_ && !head_ && readPlainHead(rest.substr(0, size))) used += size;
      if (!headStrict_) {
        putHead(rest, size, ec);
        if (ec) {
          failed_ = true;
          return used;
        }
        used += size;
      }
    }
    if (plain_) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(plainLeft_, data.size() - used));
      if (n > 0 && appendBody(*out_, budget_, data.substr(used, n), ec) == 0) {
        failed_ = true;
        return used;
      }
      used += n;
      plainLeft_ -= n;
      if (plainLeft_ > 0) ec = http::error::need_more;
      return used;
    }
    if (!parser_->is_done()) {
      if (used == data.size()) {
        ec = http::error::need_more;
        return used;
      }
      used += parser_->put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
      if (ec) {
        failed_ = ec != http::error::need_more;
        return used;
      }
      if (!parser_->is_done()) return used;
    }
    const int status = out_->status;
    if (status < 100 || status > 199 || status == 101) return used;
    // An interim response: the final one follows on the same stream.
    startParser();
    if (used == data.size()) {
      ec = http::error::need_more;
      return used;
    }
  }
}

std::size_t ResponseReader::feed(std::string_view data, error_code& ec) {
  const std::size_t used = put(data, ec);
  if (ec == http::error::need_more) ec = {};
  return used;
}

void ResponseReader::putEof(error_code& ec) {
  // Only a body that runs until close may end here; a cut message is a failure.
  if (plain_)
    ec = http::error::partial_message;
  else if (parser_->got_some())
    parser_->put_eof(ec);
  else
    ec = http::error::partial_message;
  if (!ec && !parser_->is_done()) ec = http::error::partial_message;
  failed_ = static_cast<bool>(ec);
}

bool ResponseReader::keepAlive() const {
  if (plain_) return done() && plainKeepAlive_;
  return done() && parser_->keep_alive() && out_->status != 101;
}

error_code readResponse(std::string_view bytes, std::size_t step, bool head, Response& out,
                        bool& keepAlive, std::size_t& used) {
  ResponseReader reader;
  reader.start(out, head);
  keepAlive = false;
  used = 0;
  step = std::max<std::size_t>(step, 1);
  std::size_t available = 0;  // bytes the "stream" has delivered so far
  error_code ec;
  while (!reader.done()) {
    if (used < available) {
      used += reader.feed(bytes.substr(used, available - used), ec);
      if (ec) return ec;
      if (reader.done()) break;
    }
    if (available == bytes.size()) {
      reader.putEof(ec);
      if (ec) return ec;
      break;
    }
    available = std::min(bytes.size(), available + step);
  }
  keepAlive = reader.keepAlive();
  return {};
}

}  // namespace kestrun::net
