/*
 * Renders reports with report::printPdf into temporary directories and inspects the finished
 * report.pdf from outside through pdftotext, pdfinfo, pdfimages and qpdf. The helpers run a tool,
 * parse its text and hand back words with millimetre positions, page counts or image counts, which
 * the tests compare with the intended layout. Chart files have to be drawn into the directory
 * before the report is written, because printing places them and then deletes them. An empty
 * capture from writePdf means the report was saved; a failure shows up there as one line.
 */
#include "report/pdf.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "report_fixtures.h"
#include "support/temp_dir.h"

namespace {
using namespace kestrun;

// Dividing a length in points by this gives millimetres: 841.89 / 2.8346 is 297, the height of an
// A4 page.
constexpr double pt = 72 / 25.4;  // points per millimetre

struct Run {
  int status;
  std::string out;
};
// Error output is folded into `out`, so a complaint from a tool shows up in the text a failing
// test prints. In a pipeline the redirection covers the last command alone.
Run run(const std::string& cmd) {
  std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) s.append(buf, n);
  int st = pclose(p);
  // A process ended by a signal has no exit code; -1 keeps it from being taken for a success.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, s};
}

struct Word {
  int page;
  double xMin, yMin, xMax, yMax;  // millimetres from the top-left corner
  std::string text;
};

// Words keep the order in which pdftotext lists them. Their text is stored as it stands in the
// HTML, with entities left undecoded.
std::vector<Word> words(const std::string& pdf) {
  std::string html = run("pdftotext -bbox '" + pdf + "' -").out;
  std::vector<Word> out;
  int page = 0;
  // One pattern matches both page starts and words, so a single pass sees them in document order
  // and the running page number is right for each word. The capture groups are filled for words
  // only.
  std::regex re(
      R"re(<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (m.str(0) == "<page ") {
      ++page;
      continue;
    }
    out.push_back({page, std::stod(m.str(1)) / pt, std::stod(m.str(2)) / pt,
                   std::stod(m.str(3)) / pt, std::stod(m.str(4)) / pt, m.str(5)});
  }
  return out;
}

// Looks for a whole word, not a part of one. Pages count from 1 and `nth` from 0; short-circuiting
// lowers `nth` only at words that match in text and page. The pointer leads into `ws`, so the
// vector has to outlive it unchanged.
const Word* find(const std::vector<Word>& ws, const std::string& text, int page = 1, int nth = 0) {
  for (const Word& w : ws)
    if (w.text == text && w.page == page && nth-- == 0) return &w;
  return nullptr;
}

// Gives -1 when pdfinfo prints no page count, for instance because the file could not be opened.
int pageCount(const std::string& pdf) {
  std::smatch m;
  std::string info = run("pdfinfo '" + pdf + "'").out;
  return std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")) ? std::stoi(m.str(1)) : -1;
}

// Images per page, from `pdfimages -list`.
std::map<int, int> imagesPerPage(const std::string& pdf) {
  // Pages without images get no entry, so comparing with {{2, 5}} also shows that the other pages
  // have none.
  std::map<int, int> pages;
  // The first two lines of the list are its heading. The pattern then takes rows of type "image"
  // only, so an image's transparency mask is not counted as a second picture.
  std::string list = run("pdfimages -list '" + pdf + "' | tail -n +3").out;
  std::regex re(R"(^\s*(\d+)\s+\d+\s+image)", std::regex::multiline);
  for (std::sregex_iterator it(list.begin(), list.end(), re), end; it != end; ++it)
    ++pages[std::stoi((*it).str(1))];
  return pages;
}

// Draws one small chart per name into `dir` and lists them in order.
std::vector<report::ChartData> chartsIn(const testkit::TempDir& dir, int count) {
  // Names run scenario.png, m1.png, m2.png and so on. The last plotted value is the chart's index,
  // so the series differ from one another.
  std::vector<report::ChartData> charts;
  for (int i = 0; i < count; ++i) {
    std::string name = i == 0 ? "scenario.png" : "m" + std::to_string(i) + ".png";
    testkit::Captured out;
    report::drawChart(out.file(), name, {1, 3, 2, 5, 4, double(i)}, dir.path() / name);
    charts.push_back({name});
  }
  return charts;
}

// The charts are read from the directory the report is written to. What comes back is the printed
// text, not the PDF.
std::string writePdf(const testkit::TempDir& dir, const report::ScenarioOutput& o,
                     const std::vector<report::ChartData>& charts) {
  testkit::Captured out;
  report::printPdf(out.file(), o, charts, dir.path());
  return out.text();
}

TEST(PrintPdf, FirstPageLayout) {
  testkit::TempDir dir;
  report::ScenarioOutput o = testkit::sampleOutput();
  // Listed here as login, checkout; the position checks below expect checkout above login on the
  // page.
  o.markers = {{"login", "17"}, {"checkout", "230"}};
  auto charts = chartsIn(dir, 1);
  EXPECT_EQ(writePdf(dir, o, charts), "");
  std::string pdf = dir.file("report.pdf");
  // qpdf exits with 0 only if it finds neither errors nor warnings.
  EXPECT_EQ(run("qpdf --check '" + pdf + "'").status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("scenario.png")));  // placed, then removed

  auto ws = words(pdf);
  // Allows 0.3 mm for rounding and for glyph edges that do not quite fill their box.
  auto near = [](double a, double b) { return std::abs(a - b) < 0.3; };
  const Word* shop = find(ws, "Shop");
  const Word* test = find(ws, "test");
  ASSERT_TRUE(shop && test);
  // The outer edges of the title's first and last word give its middle, and (10 + 200) / 2 is 105.
  EXPECT_TRUE(near((shop->xMin + test->xMax) / 2, 105)) << "title centred across 10..200 mm";

  const Word* author = find(ws, "Doe");
  ASSERT_TRUE(author);
  // On a 210 mm page a 40 mm margin ends at 170; the text stops 1 mm inside it, just as the labels
  // start at 51 behind a 50 mm margin.
  EXPECT_TRUE(near(author->xMax, 169)) << author->xMax;  // right-aligned, right margin 40 mm
  const Word* vusers = find(ws, "Vusers:");
  ASSERT_TRUE(vusers);
  EXPECT_TRUE(near(vusers->xMin, 41)) << vusers->xMin;

  // Rows: label at 51 mm, value ending at 129 mm, unit at 131 mm; 6 mm apart, 4 mm more
  // between groups.
  const char* labels[] = {"Requests", "Network", "Ok", "Non"};
  // "1200" stands on the page twice, for success and stepOk, and find takes the first. That does
  // no harm, as only the right edge is compared and both rows share it.
  const char* values[] = {"1234", "7", "1200", "27"};
  const Word* first = find(ws, "Requests");
  ASSERT_TRUE(first);
  for (int i = 0; i < 4; ++i) {
    const Word* l = find(ws, labels[i]);
    const Word* v = find(ws, values[i]);
    ASSERT_TRUE(l && v) << labels[i];
    EXPECT_TRUE(near(l->xMin, 51)) << labels[i] << " " << l->xMin;
    EXPECT_TRUE(near(v->xMax, 129)) << values[i] << " " << v->xMax;
    EXPECT_TRUE(near(l->yMax - first->yMax, 6 * i)) << labels[i];
  }
  // The second "Step" row lies 34 mm below the first row: four rows of 6 mm, the 4 mm gap between
  // groups, and one more row within its own group.
  const Word* stepOk = find(ws, "Step", 1, 1);
  ASSERT_TRUE(stepOk);
  EXPECT_TRUE(near(stepOk->yMax - first->yMax, 4 * 6 + 4 + 6)) << stepOk->yMax;
  const Word* req = find(ws, "req");
  ASSERT_TRUE(req);
  EXPECT_TRUE(near(req->xMin, 131)) << req->xMin;

  // Markers block, then the total time 4 mm below the last marker row.
  const Word* markers = find(ws, "markers:");
  const Word* binary = find(ws, "binary");
  const Word* checkout = find(ws, "checkout");
  const Word* login = find(ws, "login");
  const Word* total = find(ws, "Total");
  // The elapsed 7.5 is printed with two decimals.
  const Word* seconds = find(ws, "7.50");
  ASSERT_TRUE(markers && binary && checkout && login && total && seconds);
  // The heading is 11 mm below the last row of the group before it: a 4 mm gap, 1 mm extra and a 6
  // mm row. The first marker follows 7 mm further down, the next one 6 mm after that.
  EXPECT_TRUE(near(markers->yMax - binary->yMax, 4 + 1 + 6)) << markers->yMax;
  EXPECT_TRUE(near(checkout->yMax - markers->yMax, 1 + 6));
  EXPECT_TRUE(near(login->yMax - checkout->yMax, 6));
  // Twelve Helvetica spaces (0.278 em at 11 pt) before the name.
  EXPECT_TRUE(near(checkout->xMin, 51 + 12 * 0.278 * 11 / pt)) << checkout->xMin;
  EXPECT_TRUE(near(seconds->xMax, 129)) << seconds->xMax;
  // A 4 mm gap and a 6 mm row make 10 mm, which these two bounds enclose.
  EXPECT_GT(total->yMax - login->yMax, 9.5);
  EXPECT_LT(total->yMax - login->yMax, 11);

  // Header and footer.
  const Word* kestrun = find(ws, "Kestrun");
  const Word* page = find(ws, "Page");
  // Meant to be the page number in the footer. A sample value of exactly "1" earlier on the page
  // would be found instead and spoil the centring check.
  const Word* one = find(ws, "1");
  ASSERT_TRUE(kestrun && page && one);
  EXPECT_TRUE(near(kestrun->xMin, 145)) << kestrun->xMin;
  // Margins of 50 mm left and 40 mm right leave 50..170, whose middle is 110, not the page's own
  // middle at 105.
  EXPECT_TRUE(near((page->xMin + one->xMax) / 2, 110)) << "footer centred between the margins";
  EXPECT_GT(page->yMin, 282);

  // Layout mode keeps label, value and unit on one line, so these patterns check that they belong
  // to the same row, which the position checks above do not.
  std::string layout = run("pdftotext -layout '" + pdf + "' -").out;
  for (const char* re : {R"(Shop smoke test\n)", R"(Requests total:\s+1234\s+req\n)",
                         R"(Response time POST/PUT average:\s+61\s+ms\n)", R"(Vusers: 5\n)",
                         R"(Response markers:\n)", R"(checkout average:\s+230\s+ms\n)",
                         R"(Total time:\s+7\.50\s+sec\n)", R"(Page 1\n)", R"(Page 2\n)"}) {
    EXPECT_TRUE(std::regex_search(layout, std::regex(re))) << re << "\n" << layout;
  }
  // A link's target is not part of the page text, so it has to be asked for separately.
  EXPECT_NE(run("pdfinfo -url '" + pdf + "'").out.find(report::productSite), std::string::npos);
}

TEST(PrintPdf, DocumentInformation) {
  testkit::TempDir dir;
  report::ScenarioOutput o = testkit::sampleOutput();
  // Covers a letter outside ASCII, the characters that need escaping in a PDF string, and one
  // outside Latin-1. The hex escape for the accent ends where it should because "s" is no hex
  // digit.
  o.title = "T\xC3\xA9st (\\) \xE2\x9C\x93";  // Tést (\) ✓
  o.author = "";
  EXPECT_EQ(writePdf(dir, o, {}), "");
  std::string pdf = dir.file("report.pdf");
  EXPECT_EQ(run("qpdf --check '" + pdf + "'").status, 0);
  std::string info = run("pdfinfo '" + pdf + "'").out;
  // pdfinfo pads its labels to 17 columns, so the run of spaces is part of the text searched for.
  EXPECT_NE(info.find("Title:           T\xC3\xA9st (\\) \xE2\x9C\x93\n"), std::string::npos)
      << info;
  EXPECT_NE(info.find("Subject:         Kestrun report\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:         kestrun.example \xC2\xA9\n"), std::string::npos) << info;
  // The time changes with each run, so only its shape is checked.
  EXPECT_TRUE(std::regex_search(
      info, std::regex(R"(CreationDate:\s+\w{3} \w{3} +\d+ \d\d:\d\d:\d\d \d{4})")))
      << info;
  EXPECT_EQ(pageCount(pdf), 1);  // no charts, no chart page
  // The empty author is still there, as a byte-order mark alone.
  std::string raw = run("qpdf --qdf --object-streams=disable '" + pdf + "' -").out;
  EXPECT_NE(raw.find("/Author <feff>"), std::string::npos);
}

TEST(PrintPdf, ChartsFiveToAPage) {
  // The page counts fit 1 + n / 5 + 1 in whole numbers: 5 charts give 1 + 1 + 1 = 3, 6 give 3 as
  // well, and 1 gives 1 + 0 + 1 = 2. Without charts there is no chart page at all, which
  // DocumentInformation checks.
  struct Case {
    int charts;
    int pages;
    std::map<int, int> images;
  } cases[] = {
      {5, 3, {{2, 5}}},          // 4 markers: a full page, then an empty one
      {6, 3, {{2, 5}, {3, 1}}},  // 5 markers: the sixth goes to the third page
      {1, 2, {{2, 1}}},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    // The charts are drawn while the arguments are evaluated, so they are on disk before printing
    // starts.
    EXPECT_EQ(writePdf(dir, testkit::sampleOutput(), chartsIn(dir, c.charts)), "");
    std::string pdf = dir.file("report.pdf");
    EXPECT_EQ(pageCount(pdf), c.pages) << c.charts;
    EXPECT_EQ(imagesPerPage(pdf), c.images) << c.charts;
    std::string layout = run("pdftotext -layout '" + pdf + "' -").out;
    for (int p = 1; p <= c.pages; ++p) {
      EXPECT_NE(layout.find("Page " + std::to_string(p) + "\n"), std::string::npos) << p;
    }
    // pdftotext ends each page with a form feed, so even an empty page adds one.
    EXPECT_EQ(std::count(layout.begin(), layout.end(), '\f'), c.pages);
    EXPECT_TRUE(
        std::filesystem::is_empty(dir.path()) ||
        std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir.path()), {}) ==
            std::vector<std::filesystem::path>{dir.path() / "report.pdf"});
  }
}

// Image placements on the chart pages, as bottom edges in millimetres from the top.
std::vector<double> imageSlots(const std::string& pdf) {
  std::string raw = run("qpdf --qdf --object-streams=disable '" + pdf + "' -").out;
  std::vector<double> tops;
  // The numbers before "cm" are the image's matrix in points: 566.9 is 200 mm of width, 141.7 is
  // 50 mm of height, 19.8 is 7 mm from the left, and the captured one is the lower edge measured
  // up from the bottom of the page.
  std::regex re(R"(566\.9\d* 0 0 141\.7\d* 19\.8\d* ([\d.]+) cm)");
  // Subtracting from the page height turns the lower edge into a distance from the top, and taking
  // off the 50 mm image height gives the upper edge. For 629.29 that is 212.6 pt, 75 mm, and so
  // 25. Rounding to whole millimetres allows comparing with ==.
  for (std::sregex_iterator it(raw.begin(), raw.end(), re), end; it != end; ++it)
    tops.push_back(std::round((841.89 - std::stod((*it).str(1))) / pt - 50));
  return tops;
}

// Slots are 50 mm apart, at 25, 75 and 125. With the second file gone the third chart stays at 125
// instead of moving up, and nothing is printed: a missing chart is no error.
TEST(PrintPdf, MissingChartFilesLeaveTheirSlotEmpty) {
  testkit::TempDir dir;
  auto charts = chartsIn(dir, 3);
  std::filesystem::remove(dir.path() / charts[1].ChartFileName);
  EXPECT_EQ(writePdf(dir, testkit::sampleOutput(), charts), "");
  EXPECT_EQ(imageSlots(dir.file("report.pdf")), (std::vector<double>{25, 125}));

  // The only chart missing: an empty chart page and one more empty page.
  testkit::TempDir dir2;
  EXPECT_EQ(writePdf(dir2, testkit::sampleOutput(), {{"scenario.png"}}), "");
  // The same single chart with its file present gives two pages, as in ChartsFiveToAPage.
  EXPECT_EQ(pageCount(dir2.file("report.pdf")), 3);
}

TEST(PrintPdf, LongMarkerListsBreakOntoNewPages) {
  testkit::TempDir dir;
  report::ScenarioOutput o = testkit::sampleOutput();
  // Names run from markA0 to markD9 in sorted order, so markB5 is the 16th row and markB6 the
  // 17th. The 16th ends at 176 + 16 * 6 = 272 mm; a 17th would end at 278, past the limit.
  for (int i = 0; i < 40; ++i)
    o.markers[std::string("mark") + char('A' + i / 10) + char('0' + i % 10)] = "1";
  EXPECT_EQ(writePdf(dir, o, {}), "");
  std::string pdf = dir.file("report.pdf");
  EXPECT_EQ(run("qpdf --check '" + pdf + "'").status, 0);
  EXPECT_EQ(pageCount(pdf), 2);
  auto ws = words(pdf);
  // Rows start at 176 mm and are 6 mm high: 16 fit above 277 mm, the 17th opens page 2
  // 10 mm below the top margin, still at the 50 mm left margin.
  const Word* last1 = find(ws, "markB5", 1);
  const Word* first2 = find(ws, "markB6", 2);
  ASSERT_TRUE(last1 && first2);
  const Word* head = find(ws, "Kestrun", 2);
  const Word* foot = find(ws, "Page", 2);
  ASSERT_TRUE(head && foot);
  // The row of markB5 starts at 176 + 15 * 6 = 266 mm. Taking that off leaves how deep the text
  // sits in its row, and the first row on page 2 starts at 20 mm.
  EXPECT_NEAR(first2->yMax, last1->yMax - (176 + 15 * 6) + 20 + 0.0, 0.3);
  EXPECT_NE(find(ws, "Total", 2), nullptr);
  // Each marker's value is "1", so a "2" on this page can only come from the footer.
  EXPECT_NE(find(ws, "2", 2), nullptr);
}

TEST(PrintPdf, LongTextsAreShortenedInsteadOfOverlapping) {
  testkit::TempDir dir;
  report::ScenarioOutput o = testkit::sampleOutput();
  o.title = "Title" + std::string(300, 'W');
  o.author = "Author" + std::string(300, 'W');
  o.markers = {{"start-" + std::string(100, 'x') + "-end", "4321"}, {"short", "5"}};
  EXPECT_EQ(writePdf(dir, o, {}), "");
  auto ws = words(dir.file("report.pdf"));
  // Applies to the header, footer and labels too, on both sides of the 10..200 mm area.
  for (const Word& w : ws) {
    EXPECT_GE(w.xMin, 10) << w.text;
    EXPECT_LE(w.xMax, 200) << w.text;
  }
  std::string layout = run("pdftotext -layout '" + dir.file("report.pdf") + "' -").out;
  std::smatch m;
  // The name has to keep its beginning and its end and be cut in the middle. What replaces the cut
  // part is left open, as long as it holds no space, so that the shortened name is still a single
  // word for find.
  ASSERT_TRUE(std::regex_search(layout, m, std::regex("(start-x+\\S*x+-end) average:")));
  const Word* name = find(ws, m.str(1));
  const Word* value = find(ws, "4321");
  ASSERT_TRUE(name && value) << m.str(1);
  const Word* average = nullptr;
  // Many rows contain "average:". Rows are 6 mm apart, so a lower edge within 0.5 mm of the
  // value's picks the one on the same line.
  for (const Word& w : ws)
    if (w.text == "average:" && std::abs(w.yMax - value->yMax) < 0.5) average = &w;
  ASSERT_TRUE(average);
  EXPECT_LT(average->xMax, value->xMin - 1.5);
  // A name that fits keeps its indent.
  const Word* shortName = find(ws, "short");
  ASSERT_TRUE(shortName);
  // Twelve leading spaces put an unshortened name near 63.9 mm; losing the indent would bring it
  // back to 51.
  EXPECT_GT(shortName->xMin, 60);
}

TEST(PrintPdf, UnsavableReportsPrintOneLine) {
  {
    testkit::TempDir dir;
    auto charts = chartsIn(dir, 2);
    // Made after the charts, which could not be drawn into a read-only directory. It is also
    // destroyed before `dir`, so the guard has ended when the temporary directory goes.
    testkit::ReadOnlyDir ro(dir.path());
    if (ro.effective()) {
      std::string out = writePdf(dir, testkit::sampleOutput(), charts);
      // Systems differ in which of the two errors they give for a directory that refuses writing.
      EXPECT_TRUE(out == "Can`t save pdf report.pdf: Permission denied\n" ||
                  out == "Can`t save pdf report.pdf: Operation not permitted\n")
          << out;
    }
  }
  {
    testkit::TempDir dir;
    auto charts = chartsIn(dir, 3);
    // Unlike a missing file, an unreadable one stops the whole report, and the message names the
    // chart instead of report.pdf.
    testkit::writeAll(dir.file(charts[1].ChartFileName), "not a png");
    EXPECT_EQ(writePdf(dir, testkit::sampleOutput(), charts),
              "Can`t save pdf m1.png: not a readable PNG image\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no report, every chart file removed
  }
}

}  // namespace

// Compares a report with detail text against the same report without it. Page 1 is followed by two
// detail pages, which moves the chart from page 2 to page 4.
TEST(PrintPdf, DetailPageFollowsTheFirstPageAndLeavesTheOthersAsTheyWere) {
  testkit::TempDir plain, detailed;
  EXPECT_EQ(writePdf(plain, testkit::sampleOutput(), chartsIn(plain, 1)), "");
  // Enough rows to run on to a second page of detail.
  std::string detail = "\nSteps:\n   # method  path   count\n";
  // The number is padded to four columns, so in a fixed-width font the "ok" ends at the same place
  // for row 1 and row 80.
  for (int i = 1; i <= 80; ++i) {
    char row[64];
    std::snprintf(row, sizeof row, "%4d GET     /p   ok\n", i);
    detail += row;
  }
  detail += "\nFailure causes and other statuses:\n   1 refused   3\n";
  testkit::Captured out;
  report::printPdf(out.file(), testkit::sampleOutput(), chartsIn(detailed, 1), detailed.path(),
                   detailed.path(), detail);
  EXPECT_EQ(out.text(), "");
  const std::string pdf = detailed.file("report.pdf");
  EXPECT_EQ(run("qpdf --check '" + pdf + "'").status, 0);
  EXPECT_EQ(pageCount(pdf), pageCount(plain.file("report.pdf")) + 2);
  EXPECT_EQ(imagesPerPage(pdf), (std::map<int, int>{{4, 1}}));

  auto ws = words(pdf);
  const Word* steps = find(ws, "Steps:", 2);
  const Word* row80 = find(ws, "80", 3);
  const Word* causes = find(ws, "Failure", 3);
  ASSERT_TRUE(steps && row80 && causes);
  EXPECT_NEAR(steps->xMin, 11, 0.2);  // the page's own margin, not the first page's
  EXPECT_LT(row80->yMax, causes->yMin);
  // Fixed width: the count column lines up whatever the row number's width.
  const Word* count1 = find(ws, "ok", 2);
  const Word* countLast = find(ws, "ok", 3);
  ASSERT_TRUE(count1 && countLast);
  EXPECT_NEAR(count1->xMax, countLast->xMax, 0.1);
  // Every footer sits where it sits without the detail pages.
  auto plainWords = words(plain.file("report.pdf"));
  const Word* plainFooter = find(plainWords, "Page", 2);
  ASSERT_TRUE(plainFooter);
  for (int page = 1; page <= 4; ++page) {
    const Word* footer = find(ws, "Page", page);
    ASSERT_TRUE(footer) << page;
    EXPECT_NEAR(footer->xMin, plainFooter->xMin, 0.1) << page;
  }
}
