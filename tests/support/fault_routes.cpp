#include "support/fault_routes.h"

#include <atomic>
#include <memory>
#include <string>

namespace kestrun::testkit {

void addFaultRoutes(TestServer& server, std::chrono::milliseconds slow) {
  const std::string page = "<html><body><p>" + std::string(200, 'k') + "</p></body></html>\n";
  server.handle("/ok", makeReply(200, page, {{"Content-Type", "text/html"}}));
  Reply late = makeReply(200, page, {{"Content-Type", "text/html"}});
  late.delay = slow;
  server.handle("/slow", late);
  Reply stall;
  stall.fault = Fault::hang;
  server.handle("/stall", stall);
  Reply reset;
  reset.fault = Fault::reset;
  server.handle("/reset", reset);
  server.handle("/missing", makeReply(404, "no such page"));

  // The turn is taken from the order in which requests arrive, so the server's count of
  // requests to /flaky tells how many faults it served (flakyFaults).
  auto turn = std::make_shared<std::atomic<std::size_t>>(0);
  server.handle("/flaky", [turn, page](const RecordedRequest&) {
    Reply r = makeReply(200, page, {{"Content-Type", "text/html"}});
    switch (turn->fetch_add(1) % 4) {
      case 0:
        r.fault = Fault::closeMidway;
        break;
      case 1:
        r.raw = "HTP/1.1 two hundred\r\n\x01\x02 garbage \xff\r\n\r\n";
        r.closeAfter = true;
        break;
      default:
        break;
    }
    return r;
  });
}

}  // namespace kestrun::testkit
