/*
 * Pins the console report byte for byte. Each case starts from the shared sample output, changes a
 * few fields through its own function and compares the whole printed text, so a moved space or a
 * missing blank line fails too. The rows that don't change are held once in body, which every
 * expected text includes.
 */
#include <gtest/gtest.h>

#include "report/output.h"
#include "report_fixtures.h"

namespace {
using namespace kestrun;

std::string printed(const report::ScenarioOutput& o) {
  testkit::Captured out;
  report::printConsole(out.file(), o);
  return out.text();
}

// The rows that do not change between the cases below (every one non-zero, as in a run
// with network failures).
const std::string body =
    "Requests total:                       1234 req\n"
    "Network failed:                          7 req\n"
    "Ok 2xx requests:                      1200 req\n"
    "Non 2xx requests:                       27 req\n"
    "\n"
    "Step failed:                            34 steps\n"
    "Step ok:                              1200 steps\n"
    "\n"
    "Successful requests rate:               98 req/sec\n"
    "\n"
    "Read throughput:                   1048576 bytes/sec\n"
    "Write throughput:                    65536 bytes/sec\n"
    "\n"
    "Scenario time average:                 812 ms\n"
    "Response time average:                  45 ms\n"
    "Response time GET/DEL average:          40 ms\n"
    "Response time POST/PUT average:         61 ms\n"
    "Response HTML/text average:             52 ms\n"
    "Response binary average:                12 ms\n";

TEST(PrintConsole, ByteForByte) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(report::ScenarioOutput&);
    std::string expected;
  } cases[] = {
      {"no markers", [](report::ScenarioOutput&) {},
       "\nTitle: Shop smoke test \n"
       "Vusers:                                  5\n\n" +
           body +
           "\n"
           "Total time:                           7.50 sec\n"
           "\n"},
      {"short and long markers",
       [](report::ScenarioOutput& o) {
         // Names are padded to 10 columns after one space, and the accented letter counts as one
         // column though it takes two bytes. Longer names and numbers are printed whole and push
         // the rest of the row to the right.
         o.markers = {{"a", "3"}, {"caf\xC3\xA9", "12345678901"}, {"checkout-confirmation", "250"}};
         o.elapsed = 3.14159;
       },
       "\nTitle: Shop smoke test \n"
       "Vusers:                                  5\n\n" +
           body +
           "\n"
           "Response markers:\n"
           " >          a average:                   3 ms\n"
           " >       caf\xC3\xA9 average:          12345678901 ms\n"
           " > checkout-confirmation average:                 250 ms\n"
           "\n"
           "Total time:                           3.14 sec\n"
           "\n"},
      {"long elapsed time, empty title, wide user count",
       [](report::ScenarioOutput& o) {
         o.title = "";
         // Twelve digits are wider than the field, so this number too runs on to the right instead
         // of being cut.
         o.vusers = "123456789012";
         // Rounded to two decimals, 123.456 prints as 123.46.
         o.elapsed = 123.456;
       },
       "\nTitle:  \n"
       "Vusers:                         123456789012\n\n" +
           body +
           "\n"
           "Total time:                          123.46 sec\n"
           "\n"},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case, so no change carries over to the next.
    report::ScenarioOutput o = testkit::sampleOutput();
    c.change(o);
    EXPECT_EQ(printed(o), c.expected) << c.name;
  }
}

TEST(PrintConsole, AuthorAndOrganizationStayOffTheConsole) {
  // The sample has to contain these two names, or their absence from the text would prove nothing.
  std::string text = printed(testkit::sampleOutput());
  EXPECT_EQ(text.find("Jane Doe"), std::string::npos);
  EXPECT_EQ(text.find("ACME"), std::string::npos);
}

}  // namespace
