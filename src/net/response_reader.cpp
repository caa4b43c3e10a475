// The response reader: the one-pass reader of the usual head, and the general parser.
// The general parser comes with its rewriting of loose heads.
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
constexpr std::size_t plainHeadLimit = Tuning::onePassHeadLimit;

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

namespace {
// Finds the blank line that ends a head of the usual form at the start of `data`, 16 bytes
// at a time: every byte printable or tab, CR and LF only as pairs. Keeps each block's line
// ends in `lfs` for the fields. `end` is the head's size, 0 when it did not end in `avail`.
bool scanPlainHead(const char* data, std::size_t avail, std::uint32_t* lfs, std::size_t& end) {
  std::uint32_t lastLf = 0, lastCr = 0;
  end = 0;
  for (std::size_t b = 0; end == 0 && b * 16 < avail; ++b) {
    const std::size_t at = b * 16, n = std::min<std::size_t>(16, avail - at);
    head::Masks m;
    if (n == 16) {
      m = head::classify(data + at);
    } else {
      char tail[16] = {};
      std::memcpy(tail, data + at, n);
      m = head::classify(tail);
    }
    std::uint32_t in = (1u << n) - 1;
    // The head ends at the LF of "\n\r\n".
    if (const std::uint32_t ends = m.lf & ((m.lf << 2) | (lastLf >> 14)) & in; ends != 0) {
      const int last = std::countr_zero(ends);
      in = (2u << last) - 1;
      end = at + static_cast<std::size_t>(last) + 1;
    }
    if ((m.bad & in) != 0 || ((m.lf ^ ((m.cr << 1) | (lastCr >> 15))) & in) != 0) return false;
    lfs[b] = m.lf;
    lastLf = m.lf;
    lastCr = m.cr;
  }
  return true;
}

// "HTTP/1.x NNN reason" up to its LF at `lf`: the status, when it is a final one with a body.
int plainStatus(const char* s, std::size_t lf) {
  if (lf < 14 || std::memcmp(s, "HTTP/1.", 7) != 0 || (s[7] != '0' && s[7] != '1') || s[8] != ' ' ||
      !text::isDigit(s[9]) || !text::isDigit(s[10]) || !text::isDigit(s[11]) || s[12] != ' ')
    return 0;
  const int status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
  return status < 200 || status > 599 || status == 204 || status == 304 ? 0 : status;
}
}  // namespace

ResponseReader::Plain ResponseReader::readPlainHead(std::string_view data, std::size_t& size) {
  constexpr std::size_t blocks = plainHeadLimit / 16;
  std::uint32_t lfs[blocks];
  std::size_t end = 0;
  if (!scanPlainHead(data.data(), std::min(data.size(), plainHeadLimit), lfs, end))
    return Plain::other;
  if (end == 0) return data.size() >= plainHeadLimit ? Plain::other : Plain::incomplete;
  const std::size_t filled = (end + 15) / 16;
  const std::size_t statusEnd = nextSet(lfs, filled, 0);
  const int status = plainStatus(data.data(), statusEnd);
  if (status == 0) return Plain::other;
  std::optional<std::uint64_t> length;
  bool close = false, keepAlive = false;
  if (!readPlainFields(data.substr(0, end), lfs, filled, statusEnd + 1, length, close, keepAlive) ||
      !length || *length > maxBodyBytes) {
    // The general parser stores them again.
    for (auto& h : out_->headers) out_->spareHeaders.push_back(std::move(h));
    out_->headers.clear();
    return Plain::other;
  }
  out_->status = status;
  if (*length > 0) out_->body.reserve(static_cast<std::size_t>(std::min(*length, maxReserve)));
  onePassState_.left = *length;
  onePassState_.keepAlive = data[7] == '1' ? !close : keepAlive;
  size = end;
  return Plain::read;
}

bool ResponseReader::readPlainFields(std::string_view head, const std::uint32_t* lfs,
                                     std::size_t blocks, std::size_t from,
                                     std::optional<std::uint64_t>& length, bool& close,
                                     bool& keepAlive) {
  const char* const s = head.data();
  bool connection = false;
  for (std::size_t line = from; line < head.size() - 2;) {
    // A name of letters, digits, '-' and '_' right up to the colon. The line's CR ends the
    // loop at the latest.
    std::size_t colon = line;
    while (head::nameBytes[static_cast<unsigned char>(s[colon])]) ++colon;
    if (colon == line || s[colon] != ':') return false;
    const std::size_t lf = nextSet(lfs, blocks, colon);
    const std::string_view n(s + line, colon - line);
    const char* v = s + colon + 1;
    const char* e = s + lf - 1;
    while (v < e && isBlank(*v)) ++v;
    while (e > v && isBlank(e[-1])) --e;
    const std::string_view value(v, static_cast<std::size_t>(e - v));
    line = lf + 1;
    bool plain = true;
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
    if (!plain) return false;
    if (keepHeaders_) storeHeader(*out_, n, value);
  }
  return true;
}

void ResponseReader::startMessage() {
  out_->reset();
  mode_ = Mode::undecided;
  parser_ = nullptr;
  onePassState_ = {};
  general_.headPending = general_.strict = general_.firstLine = true;
  general_.scanned = general_.lineStart = 0;
}

void ResponseReader::useParser() {
  if (!parserSlot_) parserSlot_ = std::make_unique<std::optional<Parser>>();
  parser_ = &parserSlot_->emplace(*out_, budget_, keepHeaders_);
  // A rewritten header section may be longer than the bytes received.
  parser_->header_limit(2 * headerLimit_ + 2);
  parser_->body_limit(maxBodyBytes);
  parser_->eager(true);
  if (head_) parser_->skip(true);
}

std::size_t ResponseReader::scanHead(std::string_view data) {
  General& g = general_;
  const char* base = data.data();
  while (g.scanned < data.size()) {
    const void* hit = std::memchr(base + g.scanned, '\n', data.size() - g.scanned);
    if (!hit) {
      g.scanned = data.size();
      return 0;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    const auto start = g.lineStart;
    g.scanned = g.lineStart = lf + 1;
    const bool crlf = lf > start && base[lf - 1] == '\r';
    if (!crlf) g.strict = false;
    const auto line = data.substr(start, lf - start - (crlf ? 1 : 0));
    if (g.firstLine) {
      g.firstLine = false;
      if (lacksReason(line)) g.strict = false;
      continue;
    }
    if (line.empty()) return lf + 1;
    if (isBlank(line.front())) g.strict = false;  // obsolete line folding
  }
  return 0;
}

void ResponseReader::putHead(std::string_view data, std::size_t size, error_code& ec) {
  std::string_view head = data.substr(0, size);
  std::string& copy = general_.copy;
  copy.clear();
  bool first = true;
  for (std::size_t start = 0; start < size;) {
    const auto lf = head.find('\n', start);
    auto line = head.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      copy += line;
      if (lacksReason(line)) copy += ' ';
    } else if (!line.empty() && isBlank(line.front())) {
      // A folded line continues the previous one after a single space.
      // The line before may be all blanks (a status line of tabs, say): stop at empty.
      copy.resize(copy.size() - 2);
      while (!copy.empty() && isBlank(copy.back())) copy.pop_back();
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      copy += ' ';
      copy += line;
    } else {
      copy += line;
    }
    copy += "\r\n";
  }
  parser_->put(boost::asio::const_buffer(copy.data(), copy.size()), ec);
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser_->is_header_done()) ec = Errc::malformedResponse;
}

void ResponseReader::start(Response& out, bool head, MemoryBudget* budget, bool keepHeaders) {
  out_ = &out;
  budget_ = budget;
  head_ = head;
  keepHeaders_ = keepHeaders;
  failed_ = false;
  startMessage();
}

std::size_t ResponseReader::decide(std::string_view data) {
  // Most heads arrive whole and in the usual form. One in pieces, or of any other form, is
  // the general parser's from its first byte.
  mode_ = Mode::general;
  std::size_t size = 0;
  if (!onePass_ || head_ || readPlainHead(data, size) != Plain::read) return 0;
  mode_ = Mode::onePass;
  return size;
}

std::size_t ResponseReader::putOnePass(std::string_view data, error_code& ec) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(onePassState_.left, data.size()));
  if (n > 0 && appendBody(*out_, budget_, data.substr(0, n), ec) == 0) {
    failed_ = true;
    return 0;
  }
  onePassState_.left -= n;
  if (onePassState_.left > 0) ec = http::error::need_more;
  return n;
}

std::size_t ResponseReader::putGeneral(std::string_view data, error_code& ec) {
  std::size_t used = 0;
  if (general_.headPending) {
    // The header section goes to the parser whole, so that a loose one can be rewritten.
    const auto size = scanHead(data);
    if (size == 0 && data.size() < headerLimit_) {
      ec = http::error::need_more;
      return 0;
    }
    if (size == 0 || size > headerLimit_) {
      ec = http::error::header_limit;
      failed_ = true;
      return 0;
    }
    general_.headPending = false;
    useParser();
    if (!general_.strict) {
      putHead(data, size, ec);
      if (ec) {
        failed_ = true;
        return 0;
      }
      used = size;
    }
  }
  if (parser_->is_done()) return used;
  if (used == data.size()) {
    ec = http::error::need_more;
    return used;
  }
  used += parser_->put(boost::asio::const_buffer(data.data() + used, data.size() - used), ec);
  if (ec) failed_ = ec != http::error::need_more;
  return used;
}

bool ResponseReader::interim() const {
  const int status = out_->status;
  return mode_ == Mode::general && parser_ != nullptr && parser_->is_done() && status >= 100 &&
         status <= 199 && status != 101;
}

std::size_t ResponseReader::put(std::string_view data, error_code& ec) {
  std::size_t used = 0;
  for (;;) {
    if (mode_ == Mode::undecided) used += decide(data.substr(used));
    const auto rest = data.substr(used);
    used += mode_ == Mode::onePass ? putOnePass(rest, ec) : putGeneral(rest, ec);
    if (ec || !interim()) return used;
    // An interim response: the final one follows on the same stream.
    startMessage();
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
  if (mode_ == Mode::general && parser_ && parser_->got_some())
    parser_->put_eof(ec);
  else
    ec = http::error::partial_message;
  if (!ec && !parser_->is_done()) ec = http::error::partial_message;
  failed_ = static_cast<bool>(ec);
}

bool ResponseReader::done() const {
  if (failed_) return false;
  if (mode_ == Mode::onePass) return onePassState_.left == 0;
  return mode_ == Mode::general && parser_ != nullptr && parser_->is_done();
}

bool ResponseReader::keepAlive() const {
  if (mode_ == Mode::onePass) return done() && onePassState_.keepAlive;
  return done() && parser_->keep_alive() && out_->status != 101;
}

error_code readResponse(std::string_view bytes, std::size_t step, bool head, Response& out,
                        bool& keepAlive, std::size_t& used, const Tuning& tuning) {
  ResponseReader reader(tuning);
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
