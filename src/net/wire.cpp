// The request side of the wire: URLs, targets, heads written afresh and from a prepared one.
#include "net/wire.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "text/ascii.h"
#include "text/http.h"
#include "text/utf8.h"

namespace kestrun::net::wire {
namespace {

using boost::system::error_code;

using text::hexValue;
using text::iequals;
using text::isAlpha;
using text::isDigit;

// CR, LF and NUL are the bytes that could end a line of the request early and smuggle in
// lines of their own; everything else is sent.
bool breaksFraming(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

// Judges one decoded path byte; on false, appendTarget escapes it. '%', '?' and '#' are not in the
// set, so a %3F in the URL, decoded to '?', goes out as %3F again and cannot start the query.
bool keepsInTarget(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '&':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

constexpr char hexDigits[] = "0123456789ABCDEF";

// The byte is unsigned so that both halves index hexDigits from 0 to 15: 0xE9 splits into 14 and 9
// and becomes %E9. A signed char would shift to a negative index.
void appendEscaped(unsigned char c, std::string& out) {
  out += '%';
  out += hexDigits[c >> 4];
  out += hexDigits[c & 15];
}

// Query and fragment go out as written; only a space or a tab would break the request line.
void appendAsWritten(std::string_view s, std::string& out) {
  // '%' is copied like other bytes, so escapes already in the text are not encoded twice: "a%20b
  // c" becomes "a%20b%20c".
  for (char c : s) {
    if (c == ' ')
      out += "%20";
    else if (c == '\t')
      out += "%09";
    else
      out += c;
  }
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

bool cookiesBreakFraming(const std::vector<std::pair<std::string, std::string>>& cookies) {
  for (const auto& [name, value] : cookies)
    if (breaksFraming(name) || breaksFraming(value)) return true;
  return false;
}

// A cookie with an empty name is written as its bare value, without '=': {a,1}, {"",x}, {b,""}
// gives "Cookie: a=1; x; b=". An empty list adds nothing, which leaves writeHead's cookie span
// empty.
void appendCookieLine(const std::vector<std::pair<std::string, std::string>>& cookies,
                      std::string& out) {
  if (cookies.empty()) return;
  out += "Cookie: ";
  bool first = true;
  for (const auto& [name, value] : cookies) {
    if (!first) out += "; ";
    first = false;
    if (!name.empty()) {
      out += name;
      out += '=';
    }
    out += value;
  }
  out += "\r\n";
}

// Decimal octets without leading zeros, as an IPv4 literal in a URL is written.
bool isIpv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    int octet = 0;
    for (; n < s.size() && isDigit(s[n]); ++n) octet = octet * 10 + (s[n] - '0');
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0') || octet > 255) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    if (s[0] != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

// The common authority, host[:port] with a plain name or IPv4 address, without the full
// grammar. Returns false when the authority needs the full grammar.
bool splitPlainAuthority(std::string_view authority, Url& out) {
  // The first colon is enough to tell the plain form. In u:p@h the text after it is "p@h", which
  // fails the digit check, and [::1] gives the host "[", which fails the host check.
  const auto colon = authority.find(':');
  const auto host = authority.substr(0, colon);
  for (char c : host)
    if (!isAlpha(c) && !isDigit(c) && c != '.' && c != '-' && c != '_' && c != '~') return false;
  const auto port =
      colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
  for (char c : port)
    if (!isDigit(c)) return false;
  // Written only after both checks, so a false return leaves `out` untouched for the full grammar.
  // An empty authority passes as plain with an empty host, which splitAuthority then reports as
  // noHost.
  out.host = host;
  out.hostIsIp = isIpv4(host);
  out.hostHeader = authority;
  out.port = port;
  return true;
}

}  // namespace

void normalizeHeaderName(std::string_view name, std::string& out) {
  text::foldHeaderName(name, out);
}

namespace {

// Host and port, with the full grammar when the authority is not of the plain form.
error_code splitAuthority(std::string_view authority, Url& out) {
  if (!splitPlainAuthority(authority, out)) {
    // User info, IPv6 literals, percent-escapes: the full grammar.
    auto parsed = boost::urls::parse_authority(authority);
    if (!parsed) return authority.empty() ? Errc::noHost : Errc::badUrl;
    const auto& a = *parsed;
    switch (a.host_type()) {
      case boost::urls::host_type::ipv4:
      case boost::urls::host_type::ipv6:
        out.hostIsIp = true;
        out.decodedHost = a.encoded_host_address();
        break;
      case boost::urls::host_type::name:
        out.decodedHost = a.host_address();
        break;
      default:
        return Errc::badUrl;
    }
    out.host = out.decodedHost;
    // Counting back from the end drops user info from the Host line: u:p@h:8080 has 10 bytes and
    // h:8080 has 6, so the header starts at offset 4.
    const auto hostStart = authority.size() - a.encoded_host_and_port().size();
    out.hostHeader = authority.substr(hostStart);
    out.port = a.port();
  }
  if (out.host.empty()) return Errc::noHost;
  // Covers both "h" and "h:". Only the port fields get the default; hostHeader stays as written,
  // so the Host line does not gain a port.
  if (out.port.empty()) {
    out.port = out.tls ? "443" : "80";
    out.portNumber = out.tls ? 443 : 80;
    return {};
  }
  unsigned value = 0;
  const auto* end = out.port.data() + out.port.size();
  auto [p, ec] = std::from_chars(out.port.data(), end, value);
  // Digits too many for `value` come back as an error in ec. Port 0 and 65536 are refused here, so
  // the narrowing cast below loses nothing.
  if (ec != std::errc{} || p != end || value == 0 || value > 65535) return Errc::badUrl;
  out.portNumber = static_cast<std::uint16_t>(value);
  return {};
}

// Path, query and fragment of what follows the authority.
error_code splitTarget(std::string_view rest, Url& out) {
  // The fragment is cut off first because a '?' after '#' belongs to it: /a?b#c?d has the path /a,
  // the query b and the fragment c?d.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.hasFragment = true;
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    out.hasQuery = true;
    out.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  out.path = rest;  // any byte: the target escapes what is not safe
  // appendAsWritten copies CR, LF and NUL through, so query and fragment must be refused here,
  // before they can reach the request line.
  if (breaksFraming(out.query) || breaksFraming(out.fragment)) return Errc::badUrl;
  return {};
}

}  // namespace

error_code parseUrl(std::string_view url, Url& out) {
  // Each field that a later step may leave unset is reset, so a Url can be filled more than once.
  // decodedHost needs no reset: splitAuthority assigns it before pointing `host` at it.
  out.tls = out.hostIsIp = out.hasQuery = out.hasFragment = false;
  out.portNumber = 0;
  out.host = out.hostHeader = out.port = out.path = out.query = out.fragment = {};
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return Errc::badScheme;
  const auto scheme = url.substr(0, colon);
  if (iequals(scheme, "https"))
    out.tls = true;
  else if (!iequals(scheme, "http"))
    return Errc::badScheme;
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Errc::noHost;
  rest.remove_prefix(2);
  const auto authorityEnd = rest.find_first_of("/?#");
  if (auto ec = splitAuthority(rest.substr(0, authorityEnd), out)) return ec;
  return splitTarget(
      authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd), out);
}

void appendPoolKey(const Url& url, std::string& out) {
  out += url.tls ? "https://" : "http://";
  for (char c : url.hostHeader) out += text::toLower(c);
}

void appendTarget(const Url& url, std::string& out) {
  // Decode, then walk the segments: empty ones merge, "." stays, ".." climbs. The decoded
  // path lives in a buffer of the thread that keeps its size from send to send.
  thread_local std::string decoded;
  decoded.clear();
  for (std::size_t i = 0; i < url.path.size(); ++i) {
    const char c = url.path[i];
    int hi, lo;
    // A '%' without two hex digits after it stays a plain '%', which is escaped later: "%zz" goes
    // out as "%25zz". Decoding comes before the split into segments, so %2F acts as a slash and
    // %2E%2E climbs.
    if (c == '%' && i + 2 < url.path.size() && (hi = hexValue(url.path[i + 1])) >= 0 &&
        (lo = hexValue(url.path[i + 2])) >= 0) {
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      decoded += c;
    }
  }
  const auto start = out.size();
  bool trailingSlash = false;
  std::size_t pos = 0;
  // The bound is inclusive so that a path ending in '/' yields one last empty segment, which sets
  // trailingSlash. Traced: /a//./b/../c/ grows to /a, then /a/b, is cut back to /a, grows to /a/c
  // and ends as /a/c/.
  while (pos <= decoded.size()) {
    auto next = decoded.find('/', pos);
    if (next == std::string::npos) next = decoded.size();
    const std::string_view seg(decoded.data() + pos, next - pos);
    const bool last = next == decoded.size();
    if (seg.empty() || seg == ".") {
      trailingSlash = last && pos > 0;
    } else if (seg == "..") {
      // `out` already holds the method when writeHead calls, so the climb must stop at `start`.
      // With nothing left to remove, ".." does nothing: /../a becomes /a. Slashes inside a segment
      // cannot occur, so the last one found starts the last segment.
      const auto slash = out.rfind('/');
      if (slash != std::string::npos && slash >= start) out.resize(slash);
      trailingSlash = last;
    } else {
      out += '/';
      for (unsigned char b : seg) {
        if (keepsInTarget(b))
          out += static_cast<char>(b);
        else
          appendEscaped(b, out);
      }
      trailingSlash = false;
    }
    pos = next + 1;
  }
  // An empty path, or one whose segments all cancelled out, still needs a target: "" and /a/..
  // both give "/".
  if (out.size() == start || trailingSlash) out += '/';
  if (url.hasQuery) {
    out += '?';
    appendAsWritten(url.query, out);
  }
  if (url.hasFragment) {
    out += '#';
    appendAsWritten(url.fragment, out);
  }
}

namespace {
// The recorded header lines that the head writer does not write itself.
void appendOtherHeaders(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string& out) {
  for (const auto& [name, value] : headers) {
    // An HTTP/2 recording's pseudo-headers (":method", ":authority"...) are its request line,
    // which HTTP/1.1 carries in its own: as header lines, servers refuse them (400).
    if (name.starts_with(':')) continue;
    // writeHead writes these lines itself, from `cookies` in the case of Cookie, so copying them
    // would send them twice. Transfer-Encoding is dropped because the body is framed by
    // Content-Length. A Connection line with another value than "close" passes through.
    if (iequals(name, "User-Agent") || iequals(name, "Content-Type") || iequals(name, "Host") ||
        iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
        iequals(name, "Cookie") || (iequals(name, "Connection") && value == "close"))
      continue;
    appendLine(out, name, value);
  }
}
}  // namespace

// All checks run before `out` is cleared, so on an error it keeps its old content. Their order
// (method, body, headers, cookies) decides which error a request with several faults gets;
// preparedHeadFor repeats it, so change both together.
error_code writeHead(const Request& request, const Url& url, std::string& out, bool& closeRequested,
                     HeadMarks* marks) {
  closeRequested = false;
  const std::string_view method =
      request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
  if (!text::isToken(method)) return Errc::badMethod;
  const bool getOrHead = method == "GET" || method == "HEAD";
  if (getOrHead && !request.body.empty()) return Errc::bodyNotAllowed;

  std::string_view userAgent, contentType;
  bool hasContentType = false;
  // With repeated names the last value counts: an empty Content-Type after a filled one cancels
  // it. Lines that appendOtherHeaders will leave out are checked too.
  for (const auto& [name, value] : request.headers) {
    if (breaksFraming(name) || breaksFraming(value)) return Errc::badHeader;
    if (iequals(name, "User-Agent")) {
      userAgent = value;
    } else if (iequals(name, "Content-Type")) {
      contentType = value;  // an empty value is the same as none
      hasContentType = !value.empty();
    } else if (iequals(name, "Connection") && value == "close") {
      closeRequested = true;
    }
  }
  if (cookiesBreakFraming(request.cookies)) return Errc::badHeader;

  HeadMarks at;
  out.clear();
  out += method;
  out += ' ';
  appendTarget(url, out);
  out += " HTTP/1.1\r\n";
  appendLine(out, "User-Agent", userAgent.empty() ? defaultUserAgent : userAgent);
  appendLine(out, "Host", url.hostHeader);
  if (!getOrHead) {
    appendLine(out, "Content-Type",
               hasContentType ? contentType : "application/x-www-form-urlencoded");
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request.body.size());
    out += "Content-Length: ";
    // The marks enclose the digits alone, so preparedHeadFor can swap the number and keep the
    // line: a body of 120 bytes gives a span of 3. For GET and HEAD both marks stay 0.
    at.lengthAt = out.size();
    out.append(digits, end);
    at.lengthEnd = out.size();
    out += "\r\n";
  } else if (hasContentType) {
    appendLine(out, "Content-Type", contentType);
  }
  appendOtherHeaders(request.headers, out);
  // Taken even when there are no cookies: the empty span then tells preparedHeadFor where a Cookie
  // line would go.
  at.cookieAt = out.size();
  appendCookieLine(request.cookies, out);
  at.cookieEnd = out.size();
  if (closeRequested) out += "Connection: close\r\n";
  out += "\r\n";
  if (marks != nullptr) *marks = at;
  return {};
}

error_code preparedHeadFor(const PreparedHead& p, const Request& request, std::string& out,
                           std::string_view& text) {
  // A bad method comes before the body check and other head errors after it, as in writeHead. The
  // body has to be checked on each send, since the prepared head was made without it.
  if (p.headError == Errc::badMethod) return p.headError;
  if (p.getOrHead && !request.body.empty()) return Errc::bodyNotAllowed;
  if (p.headError) return p.headError;
  if (request.cookiesSet && cookiesBreakFraming(request.cookies)) return Errc::badHeader;
  const bool sameLength = request.body.size() == p.bodySize;
  // Here `text` points into the prepared head, which must outlive its use, and `out` is left
  // alone. In the other case `text` points into `out`.
  if (sameLength && !request.cookiesSet) {
    text = p.text;
    return {};
  }
  const std::string_view all = p.text;
  const HeadMarks& m = p.marks;
  out.clear();
  // For a head without Content-Length both length marks are 0: this copies nothing, no digits are
  // written, and the next copy starts at the head's first byte.
  out += all.substr(0, m.lengthAt);
  if (m.lengthAt != m.lengthEnd) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request.body.size());
    out.append(digits, end);
  }
  out += all.substr(m.lengthEnd, m.cookieAt - m.lengthEnd);
  // cookiesSet with an empty list removes the recorded Cookie line; without cookiesSet the
  // recorded line is copied.
  if (request.cookiesSet)
    appendCookieLine(request.cookies, out);
  else
    out += all.substr(m.cookieAt, m.cookieEnd - m.cookieAt);
  out += all.substr(m.cookieEnd);
  text = out;
  return {};
}

// An empty method counts as GET, as in writeHead. The comparison is case-sensitive, so "get" gives
// false.
bool retriesOnAnyFailure(std::string_view method) {
  return method.empty() || method == "GET" || method == "HEAD" || method == "PUT";
}

}  // namespace kestrun::net::wire

namespace kestrun::net {

void wire::fillPreparedHead(const Request& request, std::string_view url, PreparedHead& p) {
  const std::string_view method =
      request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
  p.getOrHead = method == "GET" || method == "HEAD";
  p.isHead = method == "HEAD";
  p.retriesOnAnyFailure = retriesOnAnyFailure(method);
  p.urlError = parseUrl(url, p.parsed);
  if (p.urlError) return;
  // Appends, so `p` must come in with an empty poolKey.
  appendPoolKey(p.parsed, p.poolKey);
  p.bodySize = request.body.size();
  // The body is checked at each send: a head for GET is made whatever body it was given.
  if (p.getOrHead && !request.body.empty()) {
    // With the body left in, writeHead would return bodyNotAllowed, and that error would stick to
    // later sends that have no body.
    Request bodiless;
    bodiless.method = request.method;
    bodiless.headers = request.headers;
    bodiless.cookies = request.cookies;
    p.bodySize = 0;
    p.headError = writeHead(bodiless, p.parsed, p.text, p.closeRequested, &p.marks);
  } else {
    p.headError = writeHead(request, p.parsed, p.text, p.closeRequested, &p.marks);
  }
}

std::shared_ptr<const PreparedHead> prepareHead(const Request& request) {
  auto p = std::make_shared<PreparedHead>();
  // The URL must be in its final place before it is parsed, as p->parsed keeps views into this
  // string. The object stays where make_shared put it, so the views hold as long as it lives.
  p->url = request.url;
  p->cookies = request.cookies;
  wire::fillPreparedHead(request, p->url, *p);
  return p;
}

const std::string& preparedUrl(const PreparedHead& head) {
  return head.url;
}

const std::vector<std::pair<std::string, std::string>>& preparedCookies(const PreparedHead& head) {
  return head.cookies;
}

}  // namespace kestrun::net
