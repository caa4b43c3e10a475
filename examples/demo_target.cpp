// A tiny shop for the demo scenario: HTML pages, a JSON API, a login with a cookie, a
// redirect, a slow page and 404s; and a real sign-in (/signin: a form with a per-request CSRF
// token and a session cookie, a POST that checks both, an account page that needs the
// session); and members with accounts of their own (/members/signin checks an e-mail address
// and its password, and allows one session per account at a time). Listens on 127.0.0.1 only.
// Usage: kestrun_demo_target [port] [--accounts N FILE]   (port 0 or none: an ephemeral port)
//   --accounts makes N accounts with random passwords and writes them to FILE as a CSV
//   (email,password), for a scenario's data source.
// Prints "listening on http://127.0.0.1:<port>" once it accepts connections, and on SIGTERM or
// SIGINT "served <n>", the number of requests it answered, before it ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace {

// Answers HTTP/1.1 over blocking sockets with one detached thread per connection. serve() cuts
// requests out of the byte stream, route() picks an answer by method and path, asking the two
// sign-in routers first, and reply() writes it. The connection threads share one Sessions and one
// Accounts object, each guarded by its own mutex. A member's sign-in claims the account, then
// turns the form's session into a signed-in one, and gives the account back if that fails. main()
// must fill the accounts and block the ending signals before it starts the first thread.
constexpr std::size_t maxHeader = 64 * 1024;
constexpr std::size_t maxBody = 1024 * 1024;

// Counts the requests that reach route(); those refused earlier with 400, 413 or 431 are not in
// it.
std::atomic<std::uint64_t> served{0};

struct Product {
  int id;
  const char* name;
  const char* price;
};
// The price is text because it is written out as it stands: into HTML, and without quotes into the
// JSON list, so it has to be a valid JSON number.
constexpr Product products[] = {
    {1, "Green tea", "3.50"}, {2, "Black coffee", "4.20"}, {3, "Hot chocolate", "3.90"}};

struct HttpRequest {
  std::string method, target, path, headers, body;
  std::string header(std::string_view name) const {
    // headers holds "name: value\r\n" lines; names compare without regard to case.
    std::size_t pos = 0;
    while (pos < headers.size()) {
      std::size_t end = headers.find("\r\n", pos);
      if (end == std::string::npos) end = headers.size();
      std::string_view line(headers.data() + pos, end - pos);
      std::size_t colon = line.find(':');
      // Comparing the lengths first keeps std::equal inside the line, and a line without a colon
      // (npos) can't match. The first matching header wins.
      if (colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        return std::string(v);
      }
      pos = end + 2;
    }
    return {};
  }
};

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::string type = "text/html; charset=utf-8";
  std::string extra;  // more header lines, each ending in \r\n
  std::string body;
};

// Neither the title nor the content is escaped here, which is why names typed into a form go
// through plain() first.
std::string page(const std::string& title, const std::string& content) {
  return "<!DOCTYPE html>\n<html><head><title>" + title +
         "</title></head><body><header><a href=\"/\">Kestrun Shop</a></header>\n" + content +
         "\n</body></html>\n";
}

HttpResponse notFound() {
  return {404, "Not Found", "text/html; charset=utf-8", "",
          page("Not found", "<h1 class=\"error\">Nothing here</h1>")};
}

// Returns the value still percent-encoded, or "" when the key is missing, so a caller can't tell a
// missing field from an empty one.
std::string formValue(const std::string& body, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    std::string_view pair(body.data() + pos, end - pos);
    // The "=" is part of the comparison, so the key "user" does not match a field "username=x".
    if (pair.substr(0, key.size() + 1) == key + "=")
      return std::string(pair.substr(key.size() + 1));
    pos = end + 1;
  }
  return {};
}

// A plain text search, not a JSON parser: it takes the first quoted text after the key's colon and
// stops at the next quote, escaped or not. In {"item":"tea"} the key "item" gives tea. When there
// is no colon, the npos it leaves makes the next find fail too, and the result is "".
std::string jsonString(const std::string& body, const std::string& key) {
  std::string k = "\"" + key + "\"";
  std::size_t p = body.find(k);
  if (p == std::string::npos) return {};
  p = body.find('"', body.find(':', p + k.size()));
  if (p == std::string::npos) return {};
  std::size_t e = body.find('"', p + 1);
  return e == std::string::npos ? std::string() : body.substr(p + 1, e - p - 1);
}

// Keeps the demo's texts plain: anything but letters, digits, space and -_. is dropped.
std::string plain(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_' || c == '.')
      out += c;
  }
  // The cut comes after the filter, so 64 counts only the characters that were kept.
  return out.substr(0, 64);
}

// The value of cookie `name` in a Cookie header, or "".
std::string cookieValue(const std::string& header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view c(header.data() + pos, end - pos);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    // The "=" must follow the name directly, so "sid" does not match a cookie "sid2"; the size
    // test comes first to keep c[name.size()] in range.
    if (c.size() > name.size() && c.substr(0, name.size()) == name && c[name.size()] == '=')
      return std::string(c.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

// The sign-in's sessions: a session id (cookie "sid") holds the CSRF token of its form and,
// once signed in, its user. Signing in gives a new session id, as it should.
class Sessions {
 public:
  std::string open(std::string& csrf) {
    std::lock_guard lock(mu_);
    // Clearing drops signed-in sessions as well, and their cookies are then treated as unknown.
    if (byId_.size() > 200'000) byId_.clear();  // a demo, not a store
    std::string id = randomHex(16);
    csrf = randomHex(20);
    byId_[id] = {csrf, {}};
    return id;
  }
  // The new session id, or "" when the session or its token is wrong.
  std::string signIn(const std::string& id, const std::string& csrf, const std::string& user) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    // Four ways to refuse: an unknown session, an empty token, a token that is not this session's,
    // and a session that already has a user. The stored token of a signed-in session is empty, so
    // an empty one must never count as a match.
    if (it == byId_.end() || csrf.empty() || it->second.csrf != csrf || !it->second.user.empty())
      return {};
    // Removing the old id makes a form good for one sign-in: posting it again with the same cookie
    // finds no session.
    byId_.erase(it);
    std::string fresh = randomHex(16);
    byId_[fresh] = {{}, user};
    ++signIns_;
    return fresh;
  }
  void close(const std::string& id) {
    std::lock_guard lock(mu_);
    byId_.erase(id);
  }
  // Gives "" both for an unknown id and for a session that has not signed in, so callers need one
  // test only. The copy stays valid after the lock is released, even if the session is erased.
  std::string user(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    return it == byId_.end() ? std::string() : it->second.user;
  }
  // Distinct sessions that were signed in and then opened the account page.
  void sawAccount(const std::string& id) {
    std::lock_guard lock(mu_);
    // count() comes first because operator[] would create an entry for an unknown id. The counted
    // flag keeps repeated views of the page from adding up.
    if (byId_.count(id) && !byId_[id].user.empty() && !byId_[id].counted) {
      byId_[id].counted = true;
      ++accounts_;
    }
  }
  std::string stats() {
    std::lock_guard lock(mu_);
    return "{\"signIns\":" + std::to_string(signIns_) +
           ",\"accountSessions\":" + std::to_string(accounts_) + "}";
  }

 private:
  struct Session {
    std::string csrf;
    std::string user;
    bool counted = false;
  };
  static std::string randomHex(int bytes) {
    // One generator per thread, so this static function does not rely on the caller's lock. Each
    // byte gives two digits: 16 bytes make an id of 32 characters, 20 a token of 40.
    thread_local std::mt19937_64 rng(std::random_device{}());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes * 2; ++i) out += digits[rng() % 16];
    return out;
  }
  std::mutex mu_;
  std::unordered_map<std::string, Session> byId_;
  unsigned long signIns_ = 0, accounts_ = 0;
};

Sessions& sessions() {
  // Built on the first call; C++ guarantees that this happens once, even when several connection
  // threads get here together.
  static Sessions s;
  return s;
}

// A form value percent-decoded, "+" read as a space.
std::string formDecoded(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      // A "%" without two hex digits after it is kept as it is, so "100%" stays "100%" and
      // std::stoi never sees text it would throw on. A valid one is replaced and its digits
      // skipped: "%2B" becomes "+".
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() &&
               std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The members' accounts: an e-mail address, its password and whether a session holds it.
class Accounts {
 public:
  // N accounts, written to `file` as email,password.
  bool make(int n, const std::string& file) {
    std::mt19937_64 rng(std::random_device{}());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "email,password\r\n";
    for (int i = 1; i <= n; ++i) {
      // A "+" in the address, as many people use: it must reach the shop encoded.
      const std::string email = "shopper" + std::to_string(i) + "+demo@example.com";
      std::string password;
      // The 31 characters include no comma, quote, "+" or "%", so a password needs no quoting in
      // the CSV and reads the same before and after form decoding.
      for (int k = 0; k < 12; ++k) password += "abcdefghjkmnpqrstuvwxyz23456789"[rng() % 31];
      byEmail_[email] = {password, false};
      out << email << "," << password << "\r\n";
    }
    // A file that could not be opened leaves the stream failed and the writes above without
    // effect, so this one test covers opening, writing and flushing.
    return static_cast<bool>(out.flush());
  }
  enum class Claim { ok, wrong, busy };
  // Checks the password and takes the account under one lock, so of two sign-ins at the same
  // moment one gets ok and the other busy. After ok the caller holds the account and must call
  // release() if the sign-in goes no further.
  Claim claim(const std::string& email, const std::string& password) {
    std::lock_guard lock(mu_);
    auto it = byEmail_.find(email);
    if (it == byEmail_.end() || it->second.password != password) {
      ++refused_;
      return Claim::wrong;
    }
    if (it->second.held) {
      ++busy_;
      return Claim::busy;
    }
    it->second.held = true;
    return Claim::ok;
  }
  void signedIn(const std::string& email) {
    std::lock_guard lock(mu_);
    ++signIns_;
    // A set, so an account that signs in three times adds 3 to signIns but 1 to accounts.
    seen_.insert(email);
  }
  void release(const std::string& email) {
    std::lock_guard lock(mu_);
    // An unknown address or an account that is already free changes nothing.
    if (auto it = byEmail_.find(email); it != byEmail_.end()) it->second.held = false;
  }
  std::string stats() {
    std::lock_guard lock(mu_);
    return "{\"signIns\":" + std::to_string(signIns_) +
           ",\"accounts\":" + std::to_string(seen_.size()) +
           ",\"wrongPassword\":" + std::to_string(refused_) +
           ",\"alreadySignedIn\":" + std::to_string(busy_) + "}";
  }

 private:
  struct Account {
    std::string password;
    bool held = false;  // a session is signed in with it
  };
  std::mutex mu_;
  std::map<std::string, Account> byEmail_;  // written before the shop serves
  std::set<std::string> seen_;
  unsigned long signIns_ = 0, refused_ = 0, busy_ = 0;
};

Accounts& accounts() {
  static Accounts a;
  return a;
}

constexpr const char* signinStyle = "body{font-family:sans-serif}form{max-width:20em}";

// The sign-in pages, or nothing for other paths.
bool routeSignIn(const HttpRequest& req, HttpResponse& out) {
  const std::string& p = req.path;
  const std::string sid = cookieValue(req.header("Cookie"), "sid");
  if (req.method == "GET" && p == "/signin") {
    std::string csrf;
    // Every visit opens a new session and its cookie replaces the browser's earlier one, so a form
    // loaded before no longer fits the cookie sent with it.
    const std::string id = sessions().open(csrf);
    out = {200, "OK", "text/html; charset=utf-8",
           "Set-Cookie: sid=" + id + "; Path=/; HttpOnly; SameSite=Lax\r\n",
           page("Sign in",
                "<link rel=\"stylesheet\" href=\"/static/signin.css\">"
                "<form method=\"post\" action=\"/signin\">"
                "<input type=\"hidden\" name=\"csrf_token\" value=\"" +
                    csrf +
                    "\">"
                    "<input name=\"user\"><input name=\"pass\" type=\"password\">"
                    "<button>Sign in</button></form>")};
    return true;
  }
  if (req.method == "GET" && p == "/static/signin.css") {
    out = {200, "OK", "text/css", "Cache-Control: max-age=3600\r\n", signinStyle};
    return true;
  }
  if (req.method == "POST" && p == "/signin") {
    const std::string user = plain(formValue(req.body, "user"));
    // An empty name stops before signIn(), which would otherwise use up the form and store a
    // session that looks signed out. The token is compared undecoded, since hex digits pass
    // through form encoding unchanged.
    const std::string fresh = user.empty()
                                  ? std::string()
                                  : sessions().signIn(sid, formValue(req.body, "csrf_token"), user);
    if (fresh.empty()) {
      out = {403, "Forbidden", "text/html; charset=utf-8", "",
             page("Sign in", "<p class=\"error\">Session expired or form reused</p>")};
      return true;
    }
    out = {200, "OK", "text/html; charset=utf-8",
           "Set-Cookie: sid=" + fresh + "; Path=/; HttpOnly; SameSite=Lax\r\n",
           page("Welcome", "<p class=\"welcome\">Welcome, " + user +
                               "</p><a href=\"/my-account\">Your account</a>")};
    return true;
  }
  if (req.method == "GET" && p == "/my-account") {
    const std::string user = sessions().user(sid);
    if (user.empty()) {
      out = {401, "Unauthorized", "text/html; charset=utf-8", "",
             page("Account", "<p class=\"error\">Please sign in</p>")};
      return true;
    }
    // Looks the session up again under its own lock, because another thread may have closed it
    // since user() returned.
    sessions().sawAccount(sid);
    out = {200, "OK", "text/html; charset=utf-8", "",
           page("Account", "<div id=\"account\"><h2>Account of " + user + "</h2></div>")};
    return true;
  }
  if (req.method == "GET" && p == "/signin/stats") {
    out = {200, "OK", "application/json", "", sessions().stats()};
    return true;
  }
  return false;
}

// The members' pages, or nothing for other paths.
bool routeMembers(const HttpRequest& req, HttpResponse& out) {
  const std::string& p = req.path;
  const std::string sid = cookieValue(req.header("Cookie"), "sid");
  // Fills out and returns true, so each branch below can answer and leave in one statement.
  auto html = [&](int status, const char* reason, const std::string& extra,
                  const std::string& title, const std::string& body) {
    out = {status, reason, "text/html; charset=utf-8", extra, page(title, body)};
    return true;
  };
  if (req.method == "GET" && p == "/members/signin") {
    std::string csrf;
    const std::string id = sessions().open(csrf);
    return html(200, "OK", "Set-Cookie: sid=" + id + "; Path=/; HttpOnly; SameSite=Lax\r\n",
                "Members",
                "<form method=\"post\" action=\"/members/signin\">"
                "<input type=\"hidden\" name=\"csrf_token\" value=\"" +
                    csrf +
                    "\"><input name=\"email\"><input name=\"password\" type=\"password\">"
                    "<button>Sign in</button></form>");
  }
  if (req.method == "POST" && p == "/members/signin") {
    const std::string email = formDecoded(formValue(req.body, "email"));
    // The account is claimed before the session is touched, so a wrong password or a busy account
    // leaves the form's token unused and the same form can be posted again.
    switch (accounts().claim(email, formDecoded(formValue(req.body, "password")))) {
      case Accounts::Claim::wrong:
        return html(403, "Forbidden", "", "Members",
                    "<p class=\"error\">Wrong e-mail or password</p>");
      case Accounts::Claim::busy:
        return html(409, "Conflict", "", "Members",
                    "<p class=\"error\">This account is signed in elsewhere</p>");
      case Accounts::Claim::ok:
        break;
    }
    const std::string fresh = sessions().signIn(sid, formValue(req.body, "csrf_token"), email);
    if (fresh.empty()) {
      // Undoes the claim made above; without it the account would stay held with no session, and
      // later sign-ins with the right password would get 409.
      accounts().release(email);
      return html(403, "Forbidden", "", "Members",
                  "<p class=\"error\">Session expired or form reused</p>");
    }
    accounts().signedIn(email);
    return html(200, "OK", "Set-Cookie: sid=" + fresh + "; Path=/; HttpOnly; SameSite=Lax\r\n",
                "Members", "<p class=\"welcome\">Welcome</p><a href=\"/members/home\">Home</a>");
  }
  if (req.method == "GET" && p == "/members/home") {
    const std::string email = sessions().user(sid);
    if (email.empty()) return html(401, "Unauthorized", "", "Members", "<p>Please sign in</p>");
    return html(200, "OK", "", "Members", "<div id=\"home\">Signed in</div>");
  }
  if (req.method == "POST" && p == "/members/signout") {
    // The address is read first because close() forgets it. The session ends before the account is
    // released, so a new sign-in can't get the account while this session still shows it as signed
    // in.
    const std::string email = sessions().user(sid);
    if (email.empty()) return html(401, "Unauthorized", "", "Members", "<p>Not signed in</p>");
    sessions().close(sid);
    accounts().release(email);
    return html(200, "OK", "Set-Cookie: sid=; Path=/; Max-Age=0\r\n", "Members", "<p>Bye</p>");
  }
  if (req.method == "GET" && p == "/members/stats") {
    out = {200, "OK", "application/json", "", accounts().stats()};
    return true;
  }
  return false;
}

// Paths are compared without their query string. What matches no branch, including a known path
// with another method, ends in the 404 at the bottom.
HttpResponse route(const HttpRequest& req) {
  const std::string& p = req.path;
  if (HttpResponse r; routeSignIn(req, r)) return r;
  if (HttpResponse r; routeMembers(req, r)) return r;
  if (req.method == "GET" && p == "/") {
    std::string items;
    for (const auto& pr : products) {
      items += "<li class=\"product\"><a href=\"/product/" + std::to_string(pr.id) + "\">" +
               pr.name + "</a></li>";
    }
    return {200, "OK", "text/html; charset=utf-8", "",
            page("Kestrun Shop",
                 "<h1 id=\"title\">Kestrun Shop</h1><ul class=\"products\">" + items + "</ul>")};
  }
  if (req.method == "GET" && p.rfind("/product/", 0) == 0) {
    // Skips the 9 characters of "/product/". atoi gives 0 for text that does not start with a
    // number, and no product has that id, so it ends as a 404.
    int id = std::atoi(p.c_str() + 9);
    for (const auto& pr : products) {
      if (pr.id == id) {
        return {200, "OK", "text/html; charset=utf-8", "",
                page(pr.name, "<div class=\"product\" data-id=\"" + std::to_string(id) + "\"><h2>" +
                                  pr.name + "</h2><span class=\"price\">" + pr.price +
                                  "</span></div>")};
      }
    }
    return notFound();
  }
  if (req.method == "GET" && p == "/api/products") {
    std::string json = "[";
    for (const auto& pr : products) {
      // More than the opening bracket means that an item is already there, so the first one gets
      // no comma before it.
      if (json.size() > 1) json += ",";
      json += "{\"id\":" + std::to_string(pr.id) + ",\"name\":\"" + pr.name +
              "\",\"price\":" + pr.price + "}";
    }
    return {200, "OK", "application/json", "", json + "]"};
  }
  if (req.method == "POST" && p == "/api/cart") {
    // plain() drops quotes and backslashes, so the item can go into the JSON answer below without
    // escaping.
    std::string item = plain(jsonString(req.body, "item"));
    if (item.empty()) {
      return {400, "Bad Request", "application/json", "", "{\"error\":\"item missing\"}"};
    }
    return {201, "Created", "application/json", "", "{\"ok\":true,\"item\":\"" + item + "\"}"};
  }
  if (req.method == "POST" && p == "/login") {
    std::string user = plain(formValue(req.body, "user"));
    if (user.empty() || formValue(req.body, "pass").empty()) {
      return {401, "Unauthorized", "text/html; charset=utf-8", "",
              page("Login", "<p class=\"error\">Wrong user or password</p>")};
    }
    // Inside this block the name hides the sessions() function. The counter is atomic because
    // logins on several connections run at once; the first token is s-1.
    static std::atomic<unsigned> sessions{0};
    std::string token = "s-" + std::to_string(++sessions);
    return {200, "OK", "text/html; charset=utf-8",
            "Set-Cookie: session=" + token + "; Path=/; HttpOnly\r\n",
            page("Welcome", "<p class=\"welcome\">Welcome, " + user + "</p>")};
  }
  if (req.method == "GET" && p == "/account") {
    if (req.header("Cookie").find("session=") == std::string::npos) {
      return {401, "Unauthorized", "text/html; charset=utf-8", "",
              page("Account", "<p class=\"error\">Please log in</p>")};
    }
    return {200, "OK", "text/html; charset=utf-8", "",
            page("Account", "<div id=\"account\"><h2>Your orders</h2><ol></ol></div>")};
  }
  if (req.method == "GET" && p == "/old-shop") {
    return {301, "Moved Permanently", "text/html; charset=utf-8", "Location: /\r\n",
            page("Moved", "<a href=\"/\">moved</a>")};
  }
  if (req.method == "GET" && p == "/slow") {
    thread_local std::minstd_rand rng(std::random_device{}());
    // Waits 300 to 799 ms. This holds up the thread of this one connection; the others go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 500));
    return {200, "OK", "text/html; charset=utf-8", "",
            page("Report", "<table id=\"report\"><tr><td>done</td></tr></table>")};
  }
  return notFound();
}

// send() may take just part of the data, so the loop goes on from what was accepted. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE.
bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Content-Length tells a keep-alive client where the body ends. The lines in extra must bring
// their own line ends, since the empty line that closes the head follows them directly. The close
// flag just adds the header; closing the socket is left to the caller.
bool reply(int fd, const HttpResponse& r, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason +
                    "\r\nServer: kestrun-demo\r\nContent-Type: " + r.type +
                    "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n" + r.extra +
                    (close ? "Connection: close\r\n" : "") + "\r\n" + r.body;
  return sendAll(fd, out);
}

// Owns fd and closes it on every way out. buf lives as long as the connection and may already hold
// the start of the next request when one is answered.
void serve(int fd) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    std::size_t headEnd;
    // Searches before it reads, so a request that came in along with the previous one is served
    // without waiting for more data.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      // Tested before each read, so the buffer can pass the limit by at most one chunk: from
      // 65,536 bytes up to 73,728.
      if (buf.size() > maxHeader) {
        reply(fd, {431, "Request Header Fields Too Large", "text/plain", "", ""}, true);
        ::close(fd);
        return;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // 0 means the client closed the connection, the usual end of keep-alive; a negative value is
      // an error. Neither gets a reply.
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    std::string_view head(buf.data(), headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    // The target lies between the first and the last space. In "GET /a HTTP/1.1" they are at 3 and
    // 6, so it is the 2 characters from 4 on. A line with a single space has sp1 equal to sp2 and
    // gets 400.
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) {
      reply(fd, {400, "Bad Request", "text/plain", "", ""}, true);
      ::close(fd);
      return;
    }
    // Copies, because head and line point into buf, which may move when the body is read and is
    // cut afterwards.
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.path = req.target.substr(0, req.target.find('?'));
    req.headers = lineEnd == std::string_view::npos ? "" : std::string(head.substr(lineEnd + 2));
    std::size_t length = 0;
    if (std::string cl = req.header("Content-Length"); !cl.empty()) {
      length = std::strtoull(cl.c_str(), nullptr, 10);
    }
    // strtoull returns its largest value for a number too big to hold, so that is refused here as
    // well. Testing before bodyStart + length is formed keeps the sum from wrapping.
    if (length > maxBody) {
      reply(fd, {413, "Payload Too Large", "text/plain", "", ""}, true);
      ::close(fd);
      return;
    }
    std::size_t bodyStart = headEnd + 4;
    while (buf.size() < bodyStart + length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(bodyStart, length);
    // Removes exactly this request; bytes after its body belong to the next one and stay.
    buf.erase(0, bodyStart + length);
    std::string conn = req.header("Connection");
    bool close = conn == "close" || conn == "Close";
    // Counted before the reply goes out, so a request is in the total by the time its client has
    // the answer. Relaxed order is enough, as no other data depends on the counter.
    served.fetch_add(1, std::memory_order_relaxed);
    if (!reply(fd, route(req), close) || close) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const bool withAccounts = argc == 5 && std::strcmp(argv[2], "--accounts") == 0;
  // Accepts no argument, a port alone, or all of port, --accounts, N and FILE; so the port can't
  // be left out when accounts are asked for.
  if (port < 0 || port > 65535 || (argc > 2 && !withAccounts)) {
    std::fprintf(stderr, "usage: kestrun_demo_target [port] [--accounts N FILE]\n");
    return 2;
  }
  if (withAccounts && !accounts().make(std::atoi(argv[3]), argv[4])) {
    std::fprintf(stderr, "kestrun_demo_target: %s: %s\n", argv[4], std::strerror(errno));
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // The signals that end the shop are taken by one thread, blocked in every other.
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  // Threads inherit the mask of the thread that starts them, so this has to come before the first
  // one. In a thread with the signals unblocked, their default action would end the process
  // without the count.
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  std::thread([ends] {
    int sig = 0;
    sigwait(&ends, &sig);
    std::printf("served %llu\n", static_cast<unsigned long long>(served.load()));
    std::fflush(stdout);
    // Leaves without running static destructors, since connection threads may still be using the
    // shared sessions and accounts. It does not flush stdio either, hence the fflush above.
    _exit(0);
  }).detach();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (lfd < 0) {
    std::perror("socket");
    return 1;
  }
  // Lets a restarted shop bind its port while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 1024) != 0) {
    std::fprintf(stderr, "kestrun_demo_target: 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back before
  // it is printed.
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening on http://127.0.0.1:%d\n", ntohs(addr.sin_port));
  // Output to a pipe is buffered in full, and a program waiting for this line would not see it
  // without the flush.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // Out of descriptors, the waiting connection stays in the queue and accept would fail
        // again at once; the pause gives other connections time to close instead of spinning.
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::perror("accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread takes over fd. Nothing joins it, so it ends with its connection or with the
    // process.
    std::thread(serve, fd).detach();
  }
}
