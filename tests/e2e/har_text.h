// The text of small scenario files for whole-program runs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kestrun::e2e {

struct HarEntry {
  std::string method = "GET";
  std::string url;
  int status = 200;
  std::string mime = "text/html";
  std::string xpath{};
  std::string marker{};
  std::string body{};
  int sleep = 0;  // the entry's think time setting; left out when 0
};

// A JSON string literal: quotes, backslashes and control characters escaped.
inline std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      q += escaped;
      continue;
    }
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// A scenario: `ex` is the extension section as a JSON object, or empty for a plain HAR as a
// browser writes it (which the run then gives the template).
inline std::string harText(const std::string& ex, const std::vector<HarEntry>& entries) {
  std::string s = "{";
  if (!ex.empty()) s += R"("ex":)" + ex + ",";
  s += R"("log":{"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const HarEntry& e = entries[i];
    if (i) s += ",";
    s += R"({"request":{"method":)" + quoted(e.method) + R"(,"url":)" + quoted(e.url) +
         R"(,"headers":[],"postData":{"text":)" + quoted(e.body) + R"(}},"response":{"status":)" +
         std::to_string(e.status) + R"(,"content":{"mimeType":)" + quoted(e.mime) +
         R"(}},"xpath":)" + quoted(e.xpath) + R"(,"marker":)" + quoted(e.marker) +
         (e.sleep ? R"(,"sleep":)" + std::to_string(e.sleep) : "") + "}";
  }
  return s + "]}}";
}

}  // namespace kestrun::e2e
