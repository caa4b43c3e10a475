// Internal to src/net: not for use outside it.
// Reads an HTTP/1.x response from bytes as they arrive, straight into a Response.
// Interim 1xx responses are skipped, however many; the body is kept as received. Header
// sections that real servers send in a looser form (bare LF line ends, a status line without
// a reason phrase, folded lines) are rewritten into the strict form before parsing. The usual
// response (HTTP/1.0 or 1.1, a final status, plain fields, a Content-Length) is read without
// the general parser, which takes every other.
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

  bool done() const {
    return !failed_ && (plain_ ? !headPending_ && plainLeft_ == 0 : parser_ && parser_->is_done());
  }
  // Whether the connection may carry another request (valid once done).
  bool keepAlive() const;
  // Whether the current message needed the general parser.
  bool usedGeneralParser() const { return parser_ != nullptr; }

 private:
  // feed() with beast's need_more left in `ec` when more bytes are needed.
  std::size_t put(std::string_view data, boost::system::error_code& ec);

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

  void startParser();
  // Finds the end of the header section in `data` (where the current message starts).
  // Returns its size, or 0 while it is incomplete; resumes where the last call stopped.
  std::size_t scanHead(std::string_view data);
  // Hands a complete header section of `size` bytes to the parser, rewritten if needed.
  void putHead(std::string_view data, std::size_t size, boost::system::error_code& ec);
  // Makes the general parser for the current message, if not yet made.
  void useParser();
  // Reads a whole header section of the usual form at the start of `data` and tells its size.
  // Changes nothing for any other, nor while the section is incomplete.
  enum class Plain { read, incomplete, other };
  Plain readPlainHead(std::string_view data, std::size_t& size);

  // The general parser, made for the first message that needs it and kept for the next;
  // `parser_` is the current message's, when it needs one.
  std::unique_ptr<std::optional<Parser>> parserSlot_;
  Parser* parser_ = nullptr;
  Response* out_ = nullptr;
  MemoryBudget* budget_ = nullptr;
  bool head_ = false;
  bool keepHeaders_ = true;
  bool failed_ = false;
  // Read by readPlainHead: the body's bytes still to come, and whether the connection stays.
  bool plain_ = false;
  std::uint64_t plainLeft_ = 0;
  bool plainKeepAlive_ = false;
  // The header section of the current message, until the parser has it.
  bool headPending_ = true;
  bool headStrict_ = true;       // CRLF everywhere, a reason phrase, no folded lines
  std::size_t headScanned_ = 0;  // bytes searched for a line end so far
  std::size_t headLineStart_ = 0;
  bool headFirstLine_ = true;
  std::string headCopy_;  // the rewritten header section
};

// Reads one response from `bytes`, fed in pieces of `step` bytes (at least 1), followed by
// the end of the stream if it is still incomplete. `used` tells how many bytes it took.
boost::system::error_code readResponse(std::string_view bytes, std::size_t step, bool head,
                                       Response& out, bool& keepAlive, std::size_t& used);

}  // namespace kestrun::net
