// Reads an HTTP/1.x response from bytes as they arrive, straight into a Response.
// Internal to src/net: not for use outside it.
// Interim 1xx responses are skipped, however many; the body is kept as received. Each message
// is read one of two ways, decided at the first bytes of its head: a head of the usual form
// that arrived whole is read in one pass; every other message goes to the general parser
// from its first byte. Header sections that real servers send in a looser form (bare LF line
// ends, a status line without a reason phrase, folded lines) are rewritten into the strict
// form before the general parser reads them.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/errors.h"
#include "net/message.h"
#include "net/tuning.h"

namespace kestrun::net {

// A larger body (announced or as it comes, chunked or until close) fails its read: one
// endless response must not take the run's memory.
inline constexpr std::uint64_t maxBodyBytes = std::uint64_t{256} << 20;

// Appends to the body, growing its room under the budget; 0 with `ec` set when it has none.
std::size_t appendBody(Response& out, MemoryBudget* budget, std::string_view data,
                       boost::system::error_code& ec);
// Adds a header, reusing the room of a spare one.
void storeHeader(Response& out, std::string_view name, std::string_view value);

class ResponseReader {
 public:
  ResponseReader() = default;
  explicit ResponseReader(const Tuning& tuning)
      : onePass_(tuning.onePassHead), headerLimit_(tuning.headerLimit) {}

  // Starts a new response into `out` (emptied first). After HEAD no body is read. With a
  // budget, a body's room beyond Response::keptBodyCapacity is taken from it as it grows.
  // Without keepHeaders the response's headers are not stored (nothing will read them).
  void start(Response& out, bool head, MemoryBudget* budget = nullptr, bool keepHeaders = true);

  // Parses from `data` and returns how many bytes were used; the caller drops those and
  // keeps the rest for the next call. Afterwards the response is done(), or `ec` says why it
  // cannot be read, or more bytes are needed. The client's read loop and readResponse both
  // come through here.
  std::size_t feed(std::string_view data, boost::system::error_code& ec);

  // The peer closed the stream: ends a body that runs until close, or fails.
  void putEof(boost::system::error_code& ec);

  bool done() const;
  // Whether the connection may carry another request (valid once done).
  bool keepAlive() const;
  // Whether the current message needed the general parser.
  bool usedGeneralParser() const { return parser_ != nullptr; }

 private:
  // feed() with beast's need_more left in `ec` when more bytes are needed.
  std::size_t put(std::string_view data, boost::system::error_code& ec);
  bool interim() const;  // the current message is done and a 1xx: the final one follows

  class Parser final : public boost::beast::http::basic_parser<false> {
   public:
    Parser(Response& out, MemoryBudget* budget, bool keepHeaders)
        : out_(out), budget_(budget), keepHeaders_(keepHeaders) {}

   private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                         boost::beast::string_view, int, boost::system::error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view, int,
                          boost::system::error_code&) override;
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::system::error_code&) override;
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::system::error_code&) override;
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::system::error_code&) override;
    void on_finish_impl(boost::system::error_code&) override {}
    Response& out_;
    MemoryBudget* budget_;
    bool keepHeaders_;
  };

  // How the current message is read, decided once, at the first bytes of its head.
  enum class Mode { undecided, onePass, general };
  void startMessage();
  // Decides how the message at the start of `data` is read: the bytes of its head that the
  // one-pass reader took (0 when the general parser reads it from its first byte).
  std::size_t decide(std::string_view data);
  // The body of a message whose head the one-pass reader took.
  std::size_t putOnePass(std::string_view data, boost::system::error_code& ec);
  // The message from the start of its head, with the general parser.
  std::size_t putGeneral(std::string_view data, boost::system::error_code& ec);

  // The one-pass reader: a whole head of the usual form (HTTP/1.0 or 1.1, a final status,
  // plain fields, a Content-Length) at the start of `data`, and its size. Changes nothing for
  // any other, nor while the head is incomplete.
  enum class Plain { read, incomplete, other };
  Plain readPlainHead(std::string_view data, std::size_t& size);
  // Its fields after the status line; false for any that needs the general parser.
  bool readPlainFields(std::string_view head, const std::uint32_t* lfs, std::size_t blocks,
                       std::size_t from, std::optional<std::uint64_t>& length, bool& close,
                       bool& keepAlive);

  // Finds the end of the header section in `data` (where the current message starts).
  // Returns its size, or 0 while it is incomplete; resumes where the last call stopped.
  std::size_t scanHead(std::string_view data);
  // Hands a complete header section of `size` bytes to the parser, rewritten if needed.
  void putHead(std::string_view data, std::size_t size, boost::system::error_code& ec);
  // Makes the general parser for the current message.
  void useParser();

  bool onePass_ = Tuning{}.onePassHead;
  std::uint32_t headerLimit_ = Tuning{}.headerLimit;
  Response* out_ = nullptr;
  MemoryBudget* budget_ = nullptr;
  bool head_ = false;
  bool keepHeaders_ = true;
  bool failed_ = false;
  Mode mode_ = Mode::undecided;

  // The one-pass reader's state: the body's bytes still to come, and whether the connection
  // stays.
  struct OnePass {
    std::uint64_t left = 0;
    bool keepAlive = false;
  } onePassState_;

  // The general reader's state. The header section is framed first, so that a loose one can
  // be rewritten into the strict form; then the parser reads it.
  struct General {
    bool headPending = true;
    bool strict = true;         // CRLF everywhere, a reason phrase, no folded lines
    std::size_t scanned = 0;    // bytes searched for a line end so far
    std::size_t lineStart = 0;  // of the line being scanned
    bool firstLine = true;
    std::string copy;  // the rewritten header section
  } general_;
  // The general parser, made for the first message that needs it and kept for the next;
  // `parser_` is the current message's, when it needs one.
  std::unique_ptr<std::optional<Parser>> parserSlot_;
  Parser* parser_ = nullptr;
};

// Reads one response from `bytes`, fed in pieces of `step` bytes (at least 1), followed by
// the end of the stream if it is still incomplete. `used` tells how many bytes it took.
boost::system::error_code readResponse(std::string_view bytes, std::size_t step, bool head,
                                       Response& out, bool& keepAlive, std::size_t& used,
                                       const Tuning& tuning = {});

}  // namespace kestrun::net
