#include "net/response_reader.h"

#include <algorithm>
#include <bit>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <new>
#include <optional>

#include "net/head_bytes.h"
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

}  // namespace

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

namespace {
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

namespace {
// The largest head read without the general parser: its masks are kept on the stack.
constexpr std::size_t plainHeadLimit = 4096;

// The position of the first bit set at or after `from` in `count` masks of 16 bits each, or
// npos.
std::size_t nextSet(const std::uint32_t* masks, std::size_t count, std::size_t from) {
  std::size_t block = from >> 4;
  std::uint32_t m = masks[block] & (0xffffu << (from & 15));
  while (m == 0)
    if (++block == count)
      return std::string_view::npos;
    else
      m = masks[block];
  return (block << 4) + static_cast<std::size_t>(std::countr_zero(m));
}
}  // namespace

ResponseReader::Plain ResponseReader::readPlainHead(std::string_view data, std::size_t& size) {
  // Sixteen bytes at a time up to the blank line: every byte printable or tab, CR and LF only
  // as pairs. The line ends are kept for the fields.
  constexpr std::size_t blocks = plainHeadLimit / 16;
  std::uint32_t lfs[blocks];
  const std::size_t avail = std::min(data.size(), plainHeadLimit);
  std::uint32_t lastLf = 0, lastCr = 0;
  std::size_t end = 0;
  for (std::size_t b = 0; end == 0 && b * 16 < avail; ++b) {
    const std::size_t at = b * 16, n = std::min<std::size_t>(16, avail - at);
    head::Masks m;
    if (n == 16) {
      m = head::classify(data.data() + at);
    } else {
      char tail[16] = {};
      std::memcpy(tail, data.data() + at, n);
      m = head::classify(tail);
    }
    std::uint32_t in = (1u << n) - 1;
    // The head ends at the LF of "\n\r\n".
    if (const std::uint32_t ends = m.lf & ((m.lf << 2) | (lastLf >> 14)) & in; ends != 0) {
      const int last = std::countr_zero(ends);
      in = (2u << last) - 1;
      end = at + static_cast<std::size_t>(last) + 1;
    }
    if ((m.bad & in) != 0 || ((m.lf ^ ((m.cr << 1) | (lastCr >> 15))) & in) != 0)
      return Plain::other;
    lfs[b] = m.lf;
    lastLf = m.lf;
    lastCr = m.cr;
  }
  if (end == 0) return data.size() >= plainHeadLimit ? Plain::other : Plain::incomplete;

  // "HTTP/1.x NNN reason", a final status that has a body.
  const char* const s = data.data();
  const std::size_t filled = (end + 15) / 16;
  const std::size_t statusEnd = nextSet(lfs, filled, 0);
  if (statusEnd < 14 || std::memcmp(s, "HTTP/1.", 7) != 0 || (s[7] != '0' && s[7] != '1') ||
      s[8] != ' ' || !text::isDigit(s[9]) || !text::isDigit(s[10]) || !text::isDigit(s[11]) ||
      s[12] != ' ')
    return Plain::other;
  const bool http11 = s[7] == '1';
  const int status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
  if (status < 200 || status > 599 || status == 204 || status == 304) return Plain::other;

  std::optional<std::uint64_t> length;
  bool close = false, keepAlive = false, connection = false;
  bool plain = true;
  for (std::size_t line = statusEnd + 1; plain && line < end - 2;) {
    // A name of letters, digits, '-' and '_' right up to the colon. The line's CR ends the
    // loop at the latest.
    std::size_t colon = line;
    while (head::nameBytes[static_cast<unsigned char>(s[colon])]) ++colon;
    if (colon == line || s[colon] != ':') {
      plain = false;
      break;
    }
    const std::size_t lf = nextSet(lfs, filled, colon);
    const std::string_view n(s + line, colon - line);
    const char* v = s + colon + 1;
    const char* e = s + lf - 1;
    while (v < e && isBlank(*v)) ++v;
    while (e > v && isBlank(e[-1])) --e;
    const std::string_view value(v, static_cast<std::size_t>(e - v));
    line = lf + 1;
    // The fields that frame the message or decide the connection's fate.
    switch (n.size()) {
      case 14:  // Content-Length
        if (head::isFoldedAs(n, "content-length")) {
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
        if (head::isFoldedAs(n, "connection")) {
          close = head::isFoldedAs(value, "close");
          keepAlive = head::isFoldedAs(value, "keep-alive");
          plain = !connection && (close || keepAlive);
          connection = true;
        }
        break;
      case 17:
      case 16:
      case 7:
        plain = !head::isFoldedAs(n, "transfer-encoding") &&
                !head::isFoldedAs(n, "proxy-connection") && !head::isFoldedAs(n, "upgrade");
        break;
      default:
        break;
    }
    if (keepHeaders_) storeHeader(*out_, n, value);
  }
  if (!plain || !length || *length > maxBodyBytes) {
    // The general parser stores them again.
    for (auto& h : out_->headers) out_->spareHeaders.push_back(std::move(h));
    out_->headers.clear();
    return Plain::other;
  }
  out_->status = status;
  if (*length > 0) out_->body.reserve(static_cast<std::size_t>(std::min(*length, maxReserve)));
  plain_ = true;
  plainLeft_ = *length;
  plainKeepAlive_ = http11 ? !close : keepAlive;
  size = end;
  return Plain::read;
}

void ResponseReader::startParser() {
  out_->reset();
  parser_ = nullptr;
  headPending_ = true;
  headStrict_ = true;
  headScanned_ = headLineStart_ = 0;
  headFirstLine_ = true;
  plain_ = false;
  plainLeft_ = 0;
}

void ResponseReader::useParser() {
  if (parser_ != nullptr) return;
  if (!parserSlot_) parserSlot_ = std::make_unique<std::optional<Parser>>();
  parser_ = &parserSlot_->emplace(*out_, budget_, keepHeaders_);
  // A rewritten header section may be longer than the bytes received.
  parser_->header_limit(2 * headerLimit + 2);
  parser_->body_limit(maxBodyBytes);
  parser_->eager(true);
  if (head_) parser_->skip(true);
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
    // Most heads arrive whole and in the usual form: read in one pass.
    Plain plain = Plain::incomplete;
    if (headPending_ && headScanned_ == 0 && !head_) {
      std::size_t size = 0;
      plain = readPlainHead(data.substr(used), size);
      if (plain == Plain::read) {
        headPending_ = false;
        used += size;
      }
    }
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
      // A head that came in pieces gets its one pass now; one it refused whole, not again.
      std::size_t plainSize = 0;
      if (headStrict_ && !head_ && plain != Plain::other &&
          readPlainHead(rest.substr(0, size), plainSize) == Plain::read) {
        used += size;
      } else {
        useParser();
      }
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
  else if (parser_ && parser_->got_some())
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
