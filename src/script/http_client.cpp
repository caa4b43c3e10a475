// The scripts' HTTP client on libcurl: requests, batches, redirects, cookies and decoding.
#include "script/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "text/ascii.h"
#include "text/http.h"

namespace kestrun::script {
namespace {

constexpr const char* bodyTooLarge = "body too large";
constexpr const char* outOfMemory = "out of memory";

// Anything but a control byte (a tab is fine): a value must not change the framing.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, a byte such as 0xC3 could be negative where char is signed, and would be
    // refused as a control byte.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Gives the first match, as a pointer into the list: it is valid only until the list changes.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (text::iequals(n, name)) return &v;
  }
  return nullptr;
}

// "GET" -> "Get", as the error texts name the method.
std::string opName(std::string_view method) {
  std::string out = method.empty() ? std::string("GET") : std::string(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = text::toLower(out[i]);
  }
  return out;
}

// Owns the URL handle. get copies a part out and frees libcurl's string; a missing part and a
// failed read both give an empty string, so callers test for that.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(h, part, &s, flags) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl_free(s);
    return out;
  }
};

struct Target {
  std::string url;
  std::string shown;     // the URL as error texts show it, password masked
  std::string hostPort;  // lower-case host and port, default ports filled in
  bool https = false;
  bool loopback = false;
  std::string error;
};

Target parseTarget(const std::string& raw, const std::optional<std::string>& query) {
  Target t;
  t.shown = raw;
  std::string scheme;
  auto colon = raw.find(':');
  if (colon != std::string::npos && colon > 0 && text::isAlpha(raw[0]) &&
      std::all_of(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return text::isAlnum(c) || c == '+' || c == '-' || c == '.'; })) {
    scheme = text::lowerCase(std::string_view(raw).substr(0, colon));
  }
  if (scheme != "http" && scheme != "https") {
    t.error = "unsupported protocol scheme \"" + scheme + "\"";
    return t;
  }
  CurlUrl u;
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, raw.c_str(), 0); rc != CURLUE_OK) {
    t.error = std::string("invalid URL: ") + curl_url_strerror(rc);
    return t;
  }
  if (query) {
    // A null part removes the query altogether, so a query given as empty leaves no query in the
    // URL.
    auto rc = curl_url_set(u.h, CURLUPART_QUERY, query->empty() ? nullptr : query->c_str(), 0);
    if (rc != CURLUE_OK) {
      t.error = std::string("invalid query: ") + curl_url_strerror(rc);
      return t;
    }
  }
  curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  // Lower case matters because the loopback test and sameOrSubdomain compare bytes.
  std::string host = text::lowerCase(u.get(CURLUPART_HOST));
  if (host.empty()) {
    t.error = "no Host in request URL";
    return t;
  }
  t.url = u.get(CURLUPART_URL);
  t.https = scheme == "https";
  t.hostPort = host + ":" + u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.loopback = host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
  if (!u.get(CURLUPART_PASSWORD).empty()) {
    // Must come after t.url is read: the request needs the real password, and only the shown text
    // gets the mask.
    curl_url_set(u.h, CURLUPART_PASSWORD, "***", 0);
    t.shown = u.get(CURLUPART_URL);
  } else {
    t.shown = t.url;
  }
  return t;
}

// The new host keeps credentials and cookies only when it is the first request's host or
// one of its subdomains.
bool sameOrSubdomain(std::string_view dest, std::string_view initial) {
  if (dest == initial) return true;
  // Both sides carry their port. Against "example.com:443", "api.example.com:443" passes,
  // "badexample.com:443" fails for want of the dot, and "example.com:80" fails on the port, so a
  // change between http and https on default ports counts as another host.
  return dest.size() > initial.size() && dest.ends_with(initial) &&
         dest[dest.size() - initial.size() - 1] == '.';
}

bool isSensitive(std::string_view name) {
  for (std::string_view s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    if (text::iequals(name, s)) return true;
  }
  return false;
}

// Headers the request line and the body's framing decide; a script cannot set them.
bool isFramingHeader(std::string_view name) {
  for (std::string_view s : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (text::iequals(name, s)) return true;
  }
  return false;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (text::isToken(name)) text::foldHeaderName(name, out);
  return out;
}

ClientOptions clientOptionsFromEnvironment() {
  auto env = [](const char* upper, const char* lowerName) {
    const char* v = std::getenv(upper);
    // A variable that is set but empty counts as unset and falls through to the lower-case name,
    // if there is one.
    if (!v || !*v) v = lowerName ? std::getenv(lowerName) : nullptr;
    return std::string(v ? v : "");
  };
  ClientOptions o;
  o.caFile = env("SSL_CERT_FILE", nullptr);
  o.caPath = env("SSL_CERT_DIR", nullptr);
  o.httpProxy = env("HTTP_PROXY", "http_proxy");
  o.httpsProxy = env("HTTPS_PROXY", "https_proxy");
  o.noProxy = env("NO_PROXY", "no_proxy");
  return o;
}

struct HttpClient::Impl {
  ClientOptions options;
  CURLM* multi = nullptr;
  // Idle easy handles kept for reuse; release stops adding to them at 16.
  std::vector<CURL*> spare;

  // One request across all its hops. libcurl holds its address as callback data, so it must not
  // move while its handle is in use.
  struct Transfer {
    // Borrowed from the caller and used until the transfer ends, as libcurl reads the body
    // straight from it.
    const HttpRequest* request = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string method;
    // Error texts name the method first asked for, even after a redirect has turned it into GET.
    std::string firstMethod;
    Target target;
    // Set once in start; later hops are compared with this first host, not with the hop before.
    std::string firstHostPort;
    bool bodyDropped = false;
    bool askedGzip = false;
    int redirects = 0;
    Impl* client = nullptr;
    std::chrono::steady_clock::time_point hopStart;
    // Stays empty when a connection is reused, since no handshake takes place.
    std::optional<std::chrono::steady_clock::time_point> tlsStart;
    const char* abortCause = nullptr;  // why a callback stopped the transfer
    bool inMulti = false;
    HttpResult result;
  };

  explicit Impl(ClientOptions o) : options(std::move(o)) {
    static std::once_flag once;
    // libcurl's global setup is for the whole process, so it runs once however many clients are
    // made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
  }

  ~Impl() {
    // The easy handles go before the multi handle, the order libcurl asks for.
    for (CURL* e : spare) curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
  }

  // The callbacks run inside libcurl's C frames: no exception may leave them. A limit or an
  // allocation failure stops the transfer there, and libcurl then finishes it as an error.
  static std::size_t stopWrite(Transfer& t, const char* cause) noexcept {
    // finish prefers this text to libcurl's own message, which would only tell of a failed write.
    t.abortCause = cause;
    return CURL_WRITEFUNC_ERROR;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) noexcept {
    auto& t = *static_cast<Transfer*>(p);
    const std::size_t len = size * n;
    std::string& body = t.result.response.body;
    const std::size_t limit = t.client->options.maxBody;
    // Compares with the room left, so the sum cannot overflow: with a limit of 100 and 90 bytes
    // held, 10 more fit and 11 stop the transfer.
    if (len > limit - std::min(limit, body.size())) return stopWrite(t, bodyTooLarge);
    try {
      // Grow by doubling, but never past the limit.
      if (body.size() + len > body.capacity()) {
        // With 100 bytes held, a capacity of 100 and 20 arriving, this reserves max(120, 200) =
        // 200, or the limit if that is less.
        body.reserve(std::min(limit, std::max(body.size() + len, 2 * body.capacity())));
      }
      body.append(data, len);
    } catch (const std::exception&) {
      return stopWrite(t, outOfMemory);
    }
    return len;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) noexcept {
    auto& t = *static_cast<Transfer*>(p);
    auto& headers = t.result.response.headers;
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      headers.clear();  // an interim or redirect response's headers are not kept
      return size * n;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto colon = line.find(':');
    // Skips the blank line that ends the headers, folded continuation lines and lines without a
    // colon. They still return the full length, because libcurl takes another count as a failure.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string_view::npos) {
      return size * n;
    }
    try {
      headers.emplace_back(canonicalHeaderName(text::trimBlanks(line.substr(0, colon))),
                           std::string(text::trimBlanks(line.substr(colon + 1))));
    } catch (const std::exception&) {
      return stopWrite(t, outOfMemory);
    }
    return size * n;
  }

  // Called when a new connection's TLS handshake begins, once the TCP connection stands.
  static CURLcode onTlsStart(CURL*, void*, void* p) noexcept {
    static_cast<Transfer*>(p)->tlsStart = std::chrono::steady_clock::now();
    return CURLE_OK;
  }

  // The body's wire bytes (before decoding) have their own limit. Until the request goes out
  // (pretransfer), a new TLS connection is either connecting or in its handshake; each phase
  // has its own limit.
  static int onProgress(void* p, curl_off_t, curl_off_t wireBody, curl_off_t, curl_off_t) noexcept {
    auto& t = *static_cast<Transfer*>(p);
    if (wireBody > 0 && static_cast<std::size_t>(wireBody) > t.client->options.maxWireBody) {
      t.abortCause = bodyTooLarge;
      return 1;
    }
    // Plain http has no handshake, so the connect timeout set in begin is enough.
    if (!t.target.https) return 0;
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    const ClientOptions& o = t.client->options;
    // With the default limits libcurl allows 30 + 10 = 40 s for both phases. If TCP connects after
    // 2 s, the handshake would have 38 s left; these two tests end it after 10.
    if (!t.tlsStart && now - t.hopStart > o.connectTimeout) {
      t.abortCause = "connection timed out";
      return 1;
    }
    if (t.tlsStart && now - *t.tlsStart > o.tlsHandshakeTimeout) {
      t.abortCause = "TLS handshake timeout";
      return 1;
    }
    return 0;
  }

  void fail(Transfer& t, std::string_view cause) {
    t.result.ok = false;
    t.result.error = opName(t.firstMethod) + " " + t.target.shown + ": " + std::string(cause);
  }

  // Sets the easy handle up for the transfer's current hop and adds it to the multi handle.
  bool begin(Transfer& t) {
    const HttpRequest& req = *t.request;
    // A redirect keeps the handle it has; a new transfer takes a spare one or creates one.
    if (!t.easy) {
      if (spare.empty()) {
        t.easy = curl_easy_init();
      } else {
        t.easy = spare.back();
        spare.pop_back();
      }
    }
    CURL* e = t.easy;
    // Clears options left by an earlier hop or request, such as a custom method or pointers to a
    // Transfer that is gone. The handle must be out of the multi handle by now, which run sees to
    // before finish. Open connections are kept.
    curl_easy_reset(e);
    if (t.headerList) {
      curl_slist_free_all(t.headerList);
      t.headerList = nullptr;
    }
    // Drops the redirect response's body too, so maxBody applies to each hop separately.
    t.result.response = {};
    t.errorBuffer[0] = 0;

    curl_easy_setopt(e, CURLOPT_URL, t.target.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which do not suit a program with threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Redirects come back to finish, which decides on method, body and headers.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // libcurl bounds connecting and the TLS handshake together; the progress check below
    // holds each to its own limit.
    const auto connectLimit =
        options.connectTimeout +
        (t.target.https ? options.tlsHandshakeTimeout : std::chrono::milliseconds(0));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
    t.client = this;
    t.hopStart = std::chrono::steady_clock::now();
    t.abortCause = nullptr;
    // A start time left from the previous hop would count against this hop's handshake limit.
    t.tlsStart.reset();
    if (t.target.https) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::onTlsStart);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    }
    // libcurl calls the progress function only with this turned off, and the phase and wire limits
    // depend on it.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    // Lets run find the Transfer again from a finished easy handle.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
    if (!options.caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, options.caPath.c_str());
    // Our own proxy choice, so that libcurl reads no environment of its own.
    const std::string& proxy = t.target.https ? options.httpsProxy : options.httpProxy;
    // An empty string turns proxying off, whereas a null pointer would send libcurl to the
    // environment.
    curl_easy_setopt(e, CURLOPT_PROXY, t.target.loopback ? "" : proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, options.noProxy.c_str());

    bool crossHost = !sameOrSubdomain(t.target.hostPort, t.firstHostPort);
    HeaderList headers;
    for (const auto& [name, value] : req.headers) {
      // The filter starts from the request's full list on each hop, so headers left out for a
      // foreign host return if a later hop leads back to the first one.
      if (isFramingHeader(name) || (crossHost && isSensitive(name))) continue;
      headers.emplace_back(name, value);
    }
    const bool withBody = req.body && !t.bodyDropped && t.method != "HEAD";
    // POST, PUT and PATCH take the body path even without a body, and then send one of length 0.
    const bool postLike =
        withBody || t.method == "POST" || t.method == "PUT" || t.method == "PATCH";
    auto add = [&](const std::string& line) {
      t.headerList = curl_slist_append(t.headerList, line.c_str());
    };
    for (const auto& [name, value] : headers) {
      // In libcurl's list "Name;" sends the header with an empty value, while "Name:" suppresses
      // it. The bare "Accept:", "Expect:" and "Content-Type:" below rely on the second form.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!findHeader(headers, "User-Agent")) add("User-Agent: " + options.userAgent);
    // libcurl's own defaults that a script did not ask for.
    if (!findHeader(headers, "Accept")) add("Accept:");
    if (!findHeader(headers, "Expect")) add("Expect:");
    if (postLike && !findHeader(headers, "Content-Type")) add("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    // A part of a gzip stream cannot be decoded by itself, so a Range request does not ask for
    // gzip. A script that sets Accept-Encoding itself gets the body undecoded.
    t.askedGzip = !findHeader(headers, "Accept-Encoding") && !findHeader(headers, "Range") &&
                  t.method != "HEAD";
    if (t.askedGzip) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }

    if (t.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (postLike) {
      static const char empty[] = "";
      const std::string* body = withBody ? &*req.body : nullptr;
      // The explicit size lets a body hold zero bytes; without it libcurl would measure with
      // strlen. The data is not copied. For no body the pointer must still be non-null, or libcurl
      // would look to a read callback.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : empty);
      // The options above make this a POST in libcurl's eyes; this changes just the method word,
      // for instance to PUT, or to DELETE with a body.
      if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (t.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }
    // On failure the easy handle stays with the transfer, and run releases it.
    if (CURLMcode rc = curl_multi_add_handle(multi, e); rc != CURLM_OK) {
      fail(t, curl_multi_strerror(rc));
      return false;
    }
    t.inMulti = true;
    return true;
  }

  // Validates and starts a transfer; false when it failed before anything was sent.
  bool start(Transfer& t, const HttpRequest& req) {
    t.request = &req;
    t.method = req.method.empty() ? "GET" : req.method;
    t.firstMethod = t.method;
    // Set before the first check, because fail puts this URL in its text.
    t.target.shown = req.url;
    if (!req.error.empty()) {
      fail(t, req.error);
      return false;
    }
    if (!text::isToken(t.method)) {
      fail(t, "invalid method \"" + t.method + "\"");
      return false;
    }
    for (const auto& [name, value] : req.headers) {
      if (!text::isToken(name)) {
        fail(t, "invalid header field name \"" + name + "\"");
        return false;
      }
      if (!isFieldValue(value)) {
        fail(t, "invalid header field value for \"" + name + "\"");
        return false;
      }
    }
    // Parsed into a local, so that on an error t.target still shows the URL as the script gave it.
    Target target = parseTarget(req.url, req.query);
    if (!target.error.empty()) {
      fail(t, target.error);
      return false;
    }
    t.target = std::move(target);
    t.firstHostPort = t.target.hostPort;
    return begin(t);
  }

  // A finished hop: true when the transfer is over, false when it went on to a redirect.
  bool finish(Transfer& t, CURLcode code) {
    // Takes the most specific cause there is: a callback's reason, then libcurl's detailed
    // message, then the general text for the code.
    if (code != CURLE_OK) {
      fail(t, t.abortCause       ? t.abortCause
              : t.errorBuffer[0] ? t.errorBuffer
                                 : curl_easy_strerror(code));
      return true;
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse& r = t.result.response;
    r.status = status;
    r.url = t.target.url;
    const bool moved = status == 301 || status == 302 || status == 303;
    const bool kept = status == 307 || status == 308;
    const std::string* location = findHeader(r.headers, "Location");
    // A 307 or 308 that has no Location, or would need the body sent again, is handed to the
    // script as an ordinary response. After a 303 has dropped the body, such a redirect is
    // followed.
    if (kept && (!location || (t.request->body && !t.bodyDropped))) return done(t);
    if (!moved && !kept) return done(t);
    if (!location) {
      fail(t, std::to_string(status) + " response missing Location header");
      return true;
    }
    char* next = nullptr;
    // libcurl resolves a relative Location against the current URL. The string belongs to the easy
    // handle, so it is used before begin resets that handle.
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &next);
    if (!next) {
      fail(t, "failed to parse Location header \"" + *location + "\"");
      return true;
    }
    // Nine redirects are followed and the tenth fails, so a request makes at most ten hops.
    if (++t.redirects >= 10) {
      fail(t, "stopped after 10 redirects");
      return true;
    }
    // No query is passed: the one in the request replaces only the first URL's.
    Target target = parseTarget(next, std::nullopt);
    if (!target.error.empty()) {
      t.target.shown = next;
      fail(t, target.error);
      return true;
    }
    t.target = std::move(target);
    // A POST answered with 302 goes on as a GET without its body; a HEAD stays a HEAD.
    if (moved) {
      if (t.method != "HEAD") t.method = "GET";
      t.bodyDropped = true;
    }
    // False means the next hop is under way; a begin that failed has already set the error and
    // ends the transfer.
    return !begin(t);
  }

  bool done(Transfer& t) {
    t.result.ok = true;
    t.result.error.clear();
    auto& headers = t.result.response.headers;
    const std::string* encoding = findHeader(headers, "Content-Encoding");
    // libcurl has decoded the body, so these two headers would describe bytes the script never
    // sees.
    if (t.askedGzip && encoding && !encoding->empty() && !text::iequals(*encoding, "identity")) {
      std::erase_if(headers, [](const auto& h) {
        return text::iequals(h.first, "Content-Encoding") ||
               text::iequals(h.first, "Content-Length");
      });
    }
    return true;
  }

  // Can run again on the same transfer, as Cleanup does, because each field is cleared once dealt
  // with. The handle leaves the multi handle before its header list is freed.
  void release(Transfer& t) {
    if (t.inMulti) curl_multi_remove_handle(multi, t.easy);
    t.inMulti = false;
    if (t.headerList) curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    if (t.easy) {
      if (spare.size() < 16) {
        spare.push_back(t.easy);
      } else {
        curl_easy_cleanup(t.easy);
      }
    }
    t.easy = nullptr;
  }

  std::vector<HttpResult> run(const HttpRequest* requests, std::size_t count) {
    // Sized once and never grown, which keeps the addresses given to libcurl valid.
    std::vector<Transfer> transfers(count);
    // Whatever ends this call, even an exception, no handle stays in the multi handle
    // pointing at a transfer that is gone: the next request must find the client usable.
    struct Cleanup {
      // Declared after transfers, so it is destroyed first, while they still exist.
      Impl& impl;
      std::vector<Transfer>& transfers;
      ~Cleanup() {
        for (Transfer& t : transfers) impl.release(t);
      }
    } cleanup{*this, transfers};
    std::size_t active = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // A request that cannot start leaves the others running; its error stays at its own
      // position.
      if (start(transfers[i], requests[i])) {
        ++active;
      } else {
        release(transfers[i]);
      }
    }
    while (active > 0) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        // Both fields are copied out first, because removing the handle makes the message invalid.
        CURL* e = m->easy_handle;
        CURLcode code = m->data.result;
        Transfer* t = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &t);
        // Needed before finish, as begin may add this same handle again for a redirect, and
        // libcurl refuses one that is already in.
        curl_multi_remove_handle(multi, e);
        t->inMulti = false;
        if (finish(*t, code)) {
          release(*t);
          --active;
        }
      }
      // Sleeps until there is activity or a second has passed; skipped after the last transfer so
      // the call returns at once.
      if (active > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    std::vector<HttpResult> results;
    results.reserve(transfers.size());
    for (auto& t : transfers) results.push_back(std::move(t.result));
    return results;
  }
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;

HttpResult HttpClient::send(const HttpRequest& request) {
  return std::move(impl_->run(&request, 1).front());
}

std::vector<HttpResult> HttpClient::sendAll(const std::vector<HttpRequest>& requests) {
  // An empty list starts nothing and gives an empty result.
  return impl_->run(requests.data(), requests.size());
}

}  // namespace kestrun::script
