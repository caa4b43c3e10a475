/*
 * Runs parseTarget over accepted and refused URLs and compares the parts it returns, a refusal
 * being a Target with an empty host. Port 80 and the path /api/v1/write are filled in where the
 * URL names none.
 */
#include <gtest/gtest.h>

#include "prometheus/exporter.h"

namespace kestrun::prometheus {
namespace {

TEST(PrometheusTarget, PlainHttpUrlsOnly) {
  struct Case {
    std::string url, host, port, path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9090/api/v1/write", "127.0.0.1", "9090", "/api/v1/write"},
      {"http://prom.local/push", "prom.local", "80", "/push"},
      {"http://[::1]:9090", "::1", "9090", "/api/v1/write"},
      {"https://127.0.0.1:9090/api/v1/write", "", "", ""},
      {"http://user:pw@127.0.0.1/api/v1/write", "", "", ""},
      {"http://127.0.0.1:90x/", "", "", ""},
      {"http://:9090/", "", "", ""},
      {"http://127.0.0.1/a b", "", "", ""},
  };
  for (const auto& c : cases) {
    const Target t = parseTarget(c.url);
    EXPECT_EQ(t.host, c.host) << c.url;
    // After a refusal port and path are not looked at.
    if (!c.host.empty()) {
      EXPECT_EQ(t.port, c.port) << c.url;
      EXPECT_EQ(t.path, c.path) << c.url;
    }
  }
}

}  // namespace
}  // namespace kestrun::prometheus
