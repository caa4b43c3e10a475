// The scripts' own HTTP client, on libcurl, separate from the load's client.
// Internal to src/script: not for use outside it.
// One connection cache for single requests and batches, redirects followed by our own rules, gzip
// asked for and decoded. Nothing here touches a Lua state.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/version.h"

namespace kestrun::script {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  std::string caFile;  // trusted roots instead of the system bundle file (the system folder stays)
  std::string caPath;  // a further folder of hashed roots
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  std::string userAgent = kestrun::userAgent;
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // A response whose body passes either limit fails with "body too large": on the wire (as
  // received, before gzip decoding) and decoded (what the script gets).
  std::size_t maxWireBody = std::size_t{256} << 20;
  std::size_t maxBody = std::size_t{256} << 20;
};

// SSL_CERT_FILE and SSL_CERT_DIR as the load's client honours them, and HTTP_PROXY,
// HTTPS_PROXY, NO_PROXY in upper or lower case.
ClientOptions clientOptionsFromEnvironment();

struct HttpRequest {
  std::string method;  // "" means GET
  std::string url;
  std::optional<std::string> query;  // replaces the URL's whole query part
  std::optional<std::string> body;   // a request given a body is never redirected by 307/308
  HeaderList headers;                // canonical names, one entry per name
  std::string error;                 // set when the request could not be built: nothing is sent
};

struct HttpResponse {
  long status = 0;
  std::string body;
  HeaderList headers;  // canonical names, every value in the order received
  std::string url;     // of the last request made
};

struct HttpResult {
  bool ok = false;
  HttpResponse response;
  std::string error;
};

// "Content-type" -> "Content-Type"; names with bytes outside a token are left as they are.
std::string canonicalHeaderName(std::string_view name);

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult send(const HttpRequest& request);
  // All requests at once on one thread; returns when every one has finished.
  std::vector<HttpResult> sendAll(const std::vector<HttpRequest>& requests);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrun::script
