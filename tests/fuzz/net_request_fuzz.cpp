// Fuzzes the request writer: whatever the URL, method and header, the head it writes is one
// request line plus header lines, so nothing can be smuggled into the request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/wire.h"

using namespace kestrun::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fields separated by 0xff: url, method, header name, header value, cookie.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view fields[5];
  for (auto& f : fields) {
    const auto cut = in.find('\xff');
    f = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  }
  Request request;
  request.url = fields[0];
  request.method = fields[1];
  request.setHeader(fields[2], fields[3]);
  request.setHeader("Cookie", fields[4]);

  wire::Url url;
  if (wire::parseUrl(request.url, url)) return 0;
  std::string head;
  bool close = false;
  if (wire::writeHead(request, url, head, close)) return 0;

  // Every line ends in CRLF, the head ends in an empty line, and no line holds a bare CR or LF.
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
  std::size_t lines = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) std::abort();
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) std::abort();
    if (head[i] == '\n') ++lines;
  }
  // The request line has exactly two spaces.
  const std::string_view first(head.data(), head.find("\r\n"));
  std::size_t spaces = 0;
  for (char c : first) spaces += c == ' ';
  if (spaces != 2) std::abort();
  if (lines > 9) std::abort();  // request line, at most 7 header lines, empty line
  return 0;
}
