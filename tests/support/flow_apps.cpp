/*
 * Serves small web flows in which a value from one answer must come back in a later request, and
 * counts the values that do. The routes share one `State`, which issues random values, remembers
 * the pages that took them and knows which belong together. `flows` supplies the client side as
 * steps that build a request from earlier answers, and `record` plays such a flow against the
 * server and returns it as a JSON recording. Values in that recording are used up by then, so a
 * replay succeeds only with fresh ones.
 */
#include "support/flow_apps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>

namespace kestrun::testkit {
namespace {

// The name must start the header or follow a semicolon, so asking for `sid` does not find
// `formsid`. It goes into the pattern unescaped and must hold no regex characters. A missing
// cookie gives an empty string, which `take` refuses.
std::string cookieOf(const RecordedRequest& req, const std::string& name) {
  const std::string line = req.header("Cookie");
  std::smatch m;
  if (std::regex_search(line, m, std::regex("(?:^|;\\s*)" + name + "=([^;]*)"))) return m[1];
  return {};
}

// Returns the value as it stands in the target, without percent-decoding; the values issued here
// are letters and digits and need none.
std::string queryOf(const std::string& target, const std::string& name) {
  std::smatch m;
  if (std::regex_search(target, m, std::regex("[?&]" + name + "=([^&]*)"))) return m[1];
  return {};
}

// Gives the text of the first capture group, so a pattern without a group yields an empty string,
// just as a failed match does.
std::string first(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : std::string();
}

// Encodes with the URL alphabet and without `=` padding, as the parts of a JWT require. Three
// bytes form 24 bits, read as four 6-bit indexes: `{"a` is 0x7B2261, which gives 30, 50, 9 and 33,
// or `eyJh`.
std::string base64url(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as a sum because `in.size() - 2` would wrap round for an input shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += abc[(n >> k) & 63];
  }
  // One byte left over gives two characters and two bytes give three. They sit at the top of the
  // 24 bits, so the shifts start at 18 as in the loop and the missing low bits are zero.
  if (i + 1 == in.size()) {
    const unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
  } else if (i + 2 == in.size()) {
    const unsigned n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    for (int k = 18; k >= 6; k -= 6) out += abc[(n >> k) & 63];
  }
  return out;
}

// Returns the string with its quotes, ready to be placed in JSON. Bytes from 0x80 up pass
// unchanged, so UTF-8 text stays as it is.
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Where `char` is signed, a byte from 0x80 up would be negative and fall into the control
    // character branch below.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      // The escape takes six characters and a terminator, which fits the eight bytes.
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes an array of name and value objects, not one object keyed by name, so repeated headers
// such as `Set-Cookie` survive in their order. No headers give `[]`.
std::string headersJson(const Headers& headers) {
  std::string out = "[";
  for (std::size_t k = 0; k < headers.size(); ++k)
    out += (k ? ", " : "") + std::string("{\"name\": ") + jsonText(headers[k].first) +
           ", \"value\": " + jsonText(headers[k].second) + "}";
  return out + "]";
}

}  // namespace

// Ignores case and returns the first match, or an empty string. The lengths are compared first
// because `strncasecmp` looks at no more than the given count and would accept a longer name's
// prefix.
std::string FlowResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return {};
}

// The memory shared by the route handlers. Its methods take `mu` themselves and the mutex is not
// recursive, so a caller that holds it must not call them.
struct FlowApps::State {
  std::mutex mu;
  std::mt19937_64 random{std::random_device{}()};
  // Each value handed out, with the pages it was accepted on.
  std::map<std::string, std::set<std::string>> issued;
  // Successful takes by flow name; refused values are not counted.
  std::map<std::string, std::size_t> accepted;
  // What belongs together: a form's token and the session it was given to, the three
  // values of one link.
  std::map<std::string, std::string> partner;

  // A fresh value of `size` characters, letters and digits both.
  std::string token(std::size_t size = 24) {
    static const char* abc = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::lock_guard lock(mu);
    // The fixed start guarantees a letter and a digit even if the random part has just one kind.
    // It counts towards `size`, so 24 means 22 random characters.
    std::string t = "a1";
    while (t.size() < size) t += abc[random() % 62];
    // Indexing creates an empty set of pages, which marks the value as known but not yet used.
    issued[t];
    return t;
  }
  std::string digits(std::size_t size) {
    std::lock_guard lock(mu);
    // The first digit is 1 to 9, so the number has no leading zero and keeps its length if
    // something reads it as a number.
    std::string t = std::to_string(1 + random() % 9);
    while (t.size() < size) t += static_cast<char>('0' + random() % 10);
    issued[t];
    return t;
  }
  // True the first time `value`, handed out by this app, comes back to `page`.
  bool take(const std::string& flow, const std::string& value, const std::string& page) {
    std::lock_guard lock(mu);
    auto it = issued.find(value);
    // The order matters: the iterator is used once it is known to be valid, and `insert` both
    // tests and records the page. A value is good once for each page, so one session cookie can
    // open `home` and `account` but neither of them twice.
    if (value.empty() || it == issued.end() || !it->second.insert(page).second) return false;
    ++accepted[flow];
    return true;
  }
  // The link runs from `a` to `b` alone, and a second call with the same `a` replaces it.
  void pair(const std::string& a, const std::string& b) {
    std::lock_guard lock(mu);
    partner[a] = b;
  }
  // Looks without using anything up, unlike `take`, and is false for a first value that was never
  // paired.
  bool paired(const std::string& a, const std::string& b) {
    std::lock_guard lock(mu);
    auto it = partner.find(a);
    return it != partner.end() && it->second == b;
  }
};

FlowApps::FlowApps() : state_(std::make_unique<State>()) {
  // Handlers keep a reference to the object `state_` owns, so they must not run after it is gone;
  // the destructor stops the server for that reason.
  State& s = *state_;
  const Headers html = {{"Content-Type", "text/html"}};
  const Headers json = {{"Content-Type", "application/json"}};
  auto refuse = [](int status) { return makeReply(status, "refused"); };

  // A form with its token in a hidden input, bound to the session cookie it came with.
  server_.handle("/form/edit", [&s, html](const RecordedRequest&) {
    const std::string sid = s.token(), csrf = s.token(32);
    // Keyed by the form token, which is what the save route reads from the body before it compares
    // the session.
    s.pair(csrf, sid);
    Headers h = html;
    h.emplace_back("Set-Cookie", "formsid=" + sid + "; Path=/; HttpOnly");
    return makeReply(200,
                     "<html><body><form method=post action=/form/save>\n"
                     "<input type=\"hidden\" name=\"csrf\" value=\"" +
                         csrf + "\">\n<input name=\"title\" value=\"\"></form></body></html>",
                     h);
  });
  server_.handle("/form/save", [&s, refuse](const RecordedRequest& req) {
    const std::string csrf = first(req.body, "(?:^|&)csrf=([^&]*)");
    // The pairing is tested before `take`, so a token sent with the wrong session is refused
    // without being used up.
    if (!s.paired(csrf, cookieOf(req, "formsid")) || !s.take("form", csrf, "save"))
      return refuse(403);
    return makeReply(200, "saved");
  });

  // A page with its token in a meta tag, sent back in a header by the page's script.
  server_.handle("/meta/page", [&s, html](const RecordedRequest&) {
    return makeReply(200,
                     "<html><head><meta charset=\"utf-8\">\n<meta name=\"csrf-token\" content=\"" +
                         s.token(40) + "\"></head><body>page</body></html>",
                     html);
  });
  server_.handle("/meta/save", [&s, refuse](const RecordedRequest& req) {
    return s.take("meta", req.header("X-CSRF-Token"), "save") ? makeReply(200, "{}") : refuse(403);
  });

  // A sign-in that sets the session cookie on its redirect.
  server_.handle("/redirect/login", [&s](const RecordedRequest&) {
    return makeReply(302, "",
                     {{"Location", "/redirect/home"},
                      {"Set-Cookie", "rsess=" + s.token() + "; Path=/redirect"}});
  });
  // The handlers outlive the loop, so they capture `page` by value. Each name is also the page
  // under which `take` records the cookie.
  for (const std::string page : {"home", "account"})
    server_.handle("/redirect/" + page, [&s, page, html, refuse](const RecordedRequest& req) {
      return s.take("redirect", cookieOf(req, "rsess"), page)
                 ? makeReply(200, "<p>" + page + "</p>", html)
                 : refuse(401);
    });

  // A JSON login answering a signed token, sent back as a bearer token.
  server_.handle("/jwt/login", [&s, json](const RecordedRequest&) {
    const std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string payload =
        base64url(R"({"sub":"user42","jti":")" + s.token(16) + R"(","iat":1700000000})");
    // The third part is an encoded random value. The app recognises the token by looking up the
    // complete string, not by checking a signature.
    const std::string jwt = header + "." + payload + "." + base64url(s.token(32));
    {
      // `token` locks `mu` itself, so its calls are finished before this lock is taken.
      std::lock_guard lock(s.mu);
      // The complete token is registered because that is what comes back in the `Authorization`
      // header and goes to `take`.
      s.issued[jwt];
    }
    return makeReply(
        200, R"({"access_token":")" + jwt + R"(","token_type":"Bearer","expires_in":3600})", json);
  });
  for (const std::string page : {"me", "orders"})
    server_.handle("/jwt/" + page, [&s, page, json, refuse](const RecordedRequest& req) {
      const std::string auth = req.header("Authorization");
      // Without the `Bearer ` prefix the token is empty, which `take` refuses.
      const std::string jwt = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
      return s.take("jwt", jwt, page) ? makeReply(200, R"({"page":")" + page + "\"}", json)
                                      : refuse(401);
    });

  // An order made by a POST whose Location names it; the next page opens it.
  server_.handle("/order/new", [&s](const RecordedRequest&) {
    // The `o` belongs to the path and not to the issued value: `/order/items/o1234567890` carries
    // `1234567890`.
    return makeReply(201, "", {{"Location", "/order/items/o" + s.digits(10)}});
  });
  // The item's path differs with each order, so it cannot have a fixed route and is recognised
  // here by its prefix. Other paths without a route get a 404.
  server_.fallback([&s, html, refuse](const RecordedRequest& req) {
    const std::string prefix = "/order/items/o";
    if (req.path.rfind(prefix, 0) == 0 && s.take("order", req.path.substr(prefix.size()), "view"))
      return makeReply(200, "<p>order</p>", html);
    return refuse(404);
  });

  // A link that carries three values side by side, each one only good with the other two.
  server_.handle("/query/start", [&s, html](const RecordedRequest&) {
    const std::string a = s.digits(10), b = s.digits(10), c = s.digits(10);
    // The other two values are stored as one string. They hold digits alone, so the comma keeps
    // their border clear: `12,3` and `1,23` differ.
    s.pair(a, b + "," + c);
    // Ampersands are written as `&amp;` because the link stands in an HTML attribute; a client has
    // to decode them before use.
    return makeReply(
        200, "<a href=\"/query/next?a=" + a + "&amp;b=" + b + "&amp;c=" + c + "\">next</a>", html);
  });
  server_.handle("/query/next", [&s, html, refuse](const RecordedRequest& req) {
    const std::string a = queryOf(req.target, "a"), b = queryOf(req.target, "b"),
                      c = queryOf(req.target, "c");
    // A wrong `b` or `c` is refused before `a` is used up. Only `a` is taken, so one followed link
    // counts once for the flow.
    return s.paired(a, b + "," + c) && s.take("query", a, "next")
               ? makeReply(200, "<p>next</p>", html)
               : refuse(403);
  });

  // A page whose script state holds a nonce, which the page's script posts back as JSON.
  server_.handle("/state/app", [&s, html](const RecordedRequest&) {
    return makeReply(200,
                     "<html><body><div id=app></div>\n<script>window.__STATE__ = "
                     "{\"user\":{\"id\":42,\"nonce\":\"" +
                         s.token(20) + "\"},\"build\":\"b7\"};</script></body></html>",
                     html);
  });
  server_.handle("/state/act", [&s, json, refuse](const RecordedRequest& req) {
    // The pattern allows white space around the colon, so a body that was formatted anew still
    // matches.
    return s.take("state", first(req.body, "\"nonce\"\\s*:\\s*\"([^\"]*)\""), "act")
               ? makeReply(200, R"({"done":true})", json)
               : refuse(403);
  });

  // A ticket good for one request, each answer handing out the next.
  server_.handle("/ticket/first", [&s, json](const RecordedRequest&) {
    return makeReply(200, R"({"next":")" + s.token(18) + "\"}", json);
  });
  server_.handle("/ticket/use", [&s, json, refuse](const RecordedRequest& req) {
    // Tickets from both routes are taken under the same page name, so a second use of any ticket
    // gets a 409 and no successor.
    if (!s.take("ticket", queryOf(req.target, "t"), "use")) return refuse(409);
    return makeReply(200, R"({"next":")" + s.token(18) + "\"}", json);
  });
}

FlowApps::~FlowApps() {
  // Stops the server while `State` still exists, since its handlers refer to it.
  server_.stop();
}

std::size_t FlowApps::accepted(const std::string& flow) const {
  std::lock_guard lock(state_->mu);
  // Uses `find` because indexing would add an entry for an unknown flow; such a flow counts as 0.
  auto it = state_->accepted.find(flow);
  return it == state_->accepted.end() ? 0 : it->second;
}

// Each step receives the answers so far, the oldest first, and returns the next request. Steps
// that read `r.back()` or `r[0]` need at least one answer and so cannot come first in a flow.
std::vector<Flow> FlowApps::flows() {
  auto get = [](std::string target) {
    // The target is captured by value because the step is called after `get` has returned.
    return [target](const std::vector<FlowResponse>&) { return FlowRequest{"GET", target}; };
  };
  auto lastBody = [](const std::vector<FlowResponse>& r) { return r.back().body; };
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const Headers jsonBody = {{"Content-Type", "application/json"}};
  return {
      {"form",
       {get("/form/edit"),
        [=](const std::vector<FlowResponse>& r) {
          // The token goes into the form body unencoded, which works because it holds letters and
          // digits alone.
          return FlowRequest{
              "POST", "/form/save", form,
              "csrf=" + first(lastBody(r), "name=\"csrf\" value=\"([^\"]*)\"") + "&title=hello"};
        }}},
      {"meta",
       {get("/meta/page"),
        [=](const std::vector<FlowResponse>& r) {
          return FlowRequest{
              "POST",
              "/meta/save",
              {{"Content-Type", "application/json"},
               {"X-CSRF-Token", first(lastBody(r), "name=\"csrf-token\" content=\"([^\"]*)\"")}},
              "{}"};
        }}},
      {"redirect",
       {[=](const std::vector<FlowResponse>&) {
          // The login route does not look at the name or password, so the flow depends on the
          // cookie alone.
          return FlowRequest{"POST", "/redirect/login", form, "user=ann&pass=secret"};
        },
        [](const std::vector<FlowResponse>& r) {
          // The server sends `Location` as a path, which can serve as the request target without
          // change.
          return FlowRequest{"GET", r.back().header("Location")};
        },
        get("/redirect/account")}},
      {"jwt",
       {[=](const std::vector<FlowResponse>&) {
          return FlowRequest{"POST", "/jwt/login", jsonBody, R"({"user":"ann","pass":"secret"})"};
        },
        [](const std::vector<FlowResponse>& r) {
          return FlowRequest{
              "GET",
              "/jwt/me",
              {{"Authorization", "Bearer " + first(r[0].body, "\"access_token\":\"([^\"]*)\"")}}};
        },
        [](const std::vector<FlowResponse>& r) {
          // The token is in the login answer, so this step reads `r[0]`; by now `r.back()` is the
          // answer of `/jwt/me`.
          return FlowRequest{
              "GET",
              "/jwt/orders",
              {{"Authorization", "Bearer " + first(r[0].body, "\"access_token\":\"([^\"]*)\"")}}};
        }}},
      {"order",
       {[=](const std::vector<FlowResponse>&) {
          return FlowRequest{"POST", "/order/new", form, "item=book"};
        },
        [](const std::vector<FlowResponse>& r) {
          return FlowRequest{"GET", r.back().header("Location")};
        }}},
      {"query",
       {get("/query/start"),
        [](const std::vector<FlowResponse>& r) {
          // Decodes the link as a browser would. Left as `&amp;b=`, the name `b` would follow a
          // semicolon, and `queryOf` would not find it.
          return FlowRequest{"GET", std::regex_replace(first(r.back().body, "href=\"([^\"]*)\""),
                                                       std::regex("&amp;"), "&")};
        }}},
      {"state",
       {get("/state/app"),
        [=](const std::vector<FlowResponse>& r) {
          return FlowRequest{
              "POST", "/state/act", jsonBody,
              R"({"nonce":")" + first(lastBody(r), "\"nonce\":\"([^\"]*)\"") + R"(","op":"save"})"};
        }}},
      {"ticket",
       {get("/ticket/first"),
        [](const std::vector<FlowResponse>& r) {
          return FlowRequest{"GET",
                             "/ticket/use?t=" + first(r.back().body, "\"next\":\"([^\"]*)\"")};
        },
        [](const std::vector<FlowResponse>& r) {
          // The same expression as in the step before, but `r.back()` is now the answer to the
          // first use, so a new ticket is sent.
          return FlowRequest{"GET",
                             "/ticket/use?t=" + first(r.back().body, "\"next\":\"([^\"]*)\"")};
        }}},
  };
}

namespace {

// One request on a connection of its own; nothing when the exchange failed.
std::optional<FlowResponse> exchange(std::uint16_t port, const FlowRequest& req) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::optional<FlowResponse> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string wire = req.method + " " + req.target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nConnection: close\r\n";
    for (const auto& [n, v] : req.headers) wire += n + ": " + v + "\r\n";
    // Sent just for a request with a body, so a plain GET carries no length.
    if (!req.body.empty()) wire += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    wire += "\r\n" + req.body;
    std::string in;
    // `MSG_NOSIGNAL` turns a connection closed by the server into a failed send, where a SIGPIPE
    // would end the process. A send that fails or takes part of the request leaves `in` empty, so
    // the result is nothing.
    if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
      char buf[4096];
      // Until the headers are complete the wanted size is the largest possible, so the loop cannot
      // stop early. After that it is the header size, four bytes for the blank line and the body
      // length: headers of 100 bytes and a body of 20 make 124.
      std::size_t want = std::string::npos;
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          const std::string length =
              first(in.substr(0, end), "(?:^|\\n)[Cc]ontent-[Ll]ength: *(\\d+)");
          want = end + 4 + (length.empty() ? 0 : std::stoul(length));
        }
        if (in.size() >= want) break;
      }
    }
    const auto end = in.find("\r\n\r\n");
    // An answer cut off within its headers, or one that does not start as HTTP/1.1, counts as a
    // failed exchange.
    if (end != std::string::npos && in.rfind("HTTP/1.1 ", 0) == 0) {
      FlowResponse r;
      // The status starts after the nine characters of `HTTP/1.1 `, and `atoi` stops at the space
      // behind it.
      r.status = std::atoi(in.c_str() + 9);
      std::size_t at = in.find("\r\n") + 2;
      // `end` is where the last header line stops. Going past its line end puts `at` two beyond
      // `end`, which finishes the loop.
      while (at < end) {
        const auto eol = in.find("\r\n", at);
        const std::string line = in.substr(at, eol - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
          r.headers.emplace_back(line.substr(0, colon),
                                 line.substr(line.find_first_not_of(' ', colon + 1)));
        at = eol + 2;
      }
      r.body = in.substr(end + 4);
      out = std::move(r);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Plays the steps in order, keeping cookies as a browser would between requests. If an exchange
// fails or a status is 400 or above, the result is an empty string and not a partial recording.
// Redirects are not followed here; the flow's next step requests the new address.
std::string FlowApps::record(const Flow& flow) const {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port());
  std::vector<FlowResponse> seen;
  std::map<std::string, std::string> jar;
  std::string entries;
  for (const FlowStep& step : flow.steps) {
    FlowRequest req = step(seen);
    if (!jar.empty()) {
      std::string cookie;
      for (const auto& [n, v] : jar) cookie += (cookie.empty() ? "" : "; ") + n + "=" + v;
      // Added to the request itself, so the cookie is both sent and written to the recording.
      req.headers.emplace_back("Cookie", cookie);
    }
    auto resp = exchange(port(), req);
    if (!resp || resp->status >= 400) return {};
    // Walks the headers directly because `header` would return just the first `Set-Cookie` of
    // several.
    for (const auto& [n, v] : resp->headers)
      if (strcasecmp(n.c_str(), "Set-Cookie") == 0) {
        // Drops attributes such as `Path` and `HttpOnly`, which follow the first semicolon;
        // without one, the complete value is kept. A later cookie of the same name replaces the
        // earlier one.
        const std::string pair = v.substr(0, v.find(';'));
        const auto eq = pair.find('=');
        if (eq != std::string::npos) jar[pair.substr(0, eq)] = pair.substr(eq + 1);
      }
    // These two stand in the recording in front of the step's own headers. `exchange` writes its
    // own `Host` and sends no `User-Agent`.
    Headers sent = {{"Host", "127.0.0.1:" + std::to_string(port())},
                    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0"}};
    sent.insert(sent.end(), req.headers.begin(), req.headers.end());
    const std::string type = resp->header("Content-Type");
    std::string entry = "{\"request\": {\"method\": " + jsonText(req.method) +
                        ", \"url\": " + jsonText(origin + req.target) +
                        ", \"httpVersion\": \"HTTP/1.1\", \"headers\": " + headersJson(sent);
    if (!req.body.empty()) {
      std::string mime;
      for (const auto& [n, v] : req.headers)
        if (n == "Content-Type") mime = v;
      entry += ", \"postData\": {\"mimeType\": " + jsonText(mime) +
               ", \"text\": " + jsonText(req.body) + "}";
    }
    entry += "}, \"response\": {\"status\": " + std::to_string(resp->status) +
             ", \"httpVersion\": \"HTTP/1.1\", \"headers\": " + headersJson(resp->headers) +
             ", \"content\": {\"size\": " + std::to_string(resp->body.size()) +
             ", \"mimeType\": " + jsonText(type) + ", \"text\": " + jsonText(resp->body) + "}}}";
    entries += (entries.empty() ? "\n    " : ",\n    ") + entry;
    // Moved last, once the entry has been built from the answer. From here on the next step can
    // read it.
    seen.push_back(std::move(*resp));
  }
  return "{\"ex\": {\"title\": " + jsonText("Flow " + flow.name) +
         "},\n \"log\": {\"version\": \"1.2\", \"creator\": {\"name\": \"flow recorder\", "
         "\"version\": \"1\"}, \"entries\": [" +
         entries + "\n  ]}}\n";
}

}  // namespace kestrun::testkit
