/*
 * Checks an XPath dialect from expression text to selected value. compile() turns an expression
 * into a Path or an error text, and GetByXpath parses a page and evaluates either an expression or
 * a compiled Path on it, returning a value or an error. Tables pin down the selected values, the
 * messages with their offsets and the accepted syntax. The remaining tests push on limits:
 * nesting, step count, deep and wide pages, page size, a stop flag, shared use by threads and lack
 * of memory. The memory test lowers a process-wide limit, so it does its work in a child process.
 */
#include "xpath/xpath.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::xpath {
namespace {

// One page, one expression and what it selects. An expected "" is a node that was found but has no
// text, as /html/head on a page with only a p; it is not the same as nullopt.
struct Case {
  std::string body;
  std::string expr;
  std::optional<std::string> value;  // nullopt: "xpath not found"
};

// Three siblings make the counting direction visible: from c, preceding-sibling::li[1] is b and
// preceding::li[2] is a, so reverse axes count away from the context node.
const char* kList = "<ul><li>a</li><li>b</li><li>c</li></ul>";
// The first p has five ancestors, nearest first: div i, div o, body, html and the root. So
// ancestor::div[2] is o, and ancestor::*[5] is the root, whose value is the text of the whole
// page, "xy".
const char* kNested = "<div id=o><div id=i><p>x</p></div></div><div><p id=q>y</p></div>";

TEST(GetByXpath, SelectsFirstNodeDepthFirst) {
  // In the row with two lists, //li[1 and .='b'] finds b because the second ul starts its own
  // count at 1. Counted over the whole page, b would be number 2 and the row would find nothing.
  const Case cases[] = {
      // the root's only child is html; head and body are implied
      {"<p>Hi</p>", "/html/body/p", "Hi"},
      {"<p>Hi</p>", "html/body/p", "Hi"},
      {"<p>Hi</p>", "body", std::nullopt},
      {"<p>Hi</p>", "/", "Hi"},
      {"<p>Hi</p>", "/html/head", ""},
      {"<p>Hi</p>", " /body", "Hi"},
      {"<p>Hi</p>", "//p/b ", std::nullopt},
      {"<title>T</title><p>x</p>", "/html/head/title", "T"},
      {"<div>x</div>", "//DIV", std::nullopt},
      // values: references decoded, CR LF normalised, nothing trimmed
      {"<a href=\"/x?a=1&amp;b=2\">l</a>", "//a/@href", "/x?a=1&b=2"},
      {"<p> a\r\nb </p>", "//p", " a\nb "},
      {"<p>Home page</p>", "//p[.='Home']", std::nullopt},
      {"<p>Home page</p>", "//p[contains(., 'Home')]", "Home page"},
      {"<p>Home page</p>", "//p[contains(., '')]", "Home page"},
      {"<div>a<b>b</b></div>", "//div[contains(., 'ab')]", "ab"},
      {"<div>a<b>b</b></div>", "//div[.='ab']", "ab"},
      {"<p>\xc3\xaa</p>", "//p[text()='\xc3\xa9']", std::nullopt},
      {"<p a='1&quot;'>x</p>", "//p[@a='1\"']", "x"},
      {"<p><!--c--></p>", "//p/comment()", "c"},
      {"<p><!--c--></p>", "//p[.='']/comment()", "c"},
      {"<p><?php x ?></p>", "//comment()", "?php x ?"},
      {"<p>x</p>", "//processing-instruction('php')", std::nullopt},
      // depth first: the outer div's own p comes before the inner div's
      {"<div><div><p>2</p></div><p>1</p></div>", "//div//p", "1"},
      // positions count per context node, before the predicate
      {"<ul><li>a</li></ul><ul><li>b</li></ul>", "//li[1 and .='b']", "b"},
      {kList, "//li[2]/preceding-sibling::li", "a"},
      {kList, "//li[3]/preceding-sibling::li[1]", "b"},
      {kList, "//li[1]/preceding-sibling::*", std::nullopt},
      {kList, "/preceding-sibling::x", std::nullopt},
      {kList, "//li[1]/following-sibling::li[2]", "c"},
      {kList, "//li[.='c']/preceding::li[2]", "a"},
      {kList, "//li[.='a']/following::node()", "b"},
      {kNested, "//p/ancestor::div[1]/@id", "i"},
      {kNested, "//p/ancestor::div[2]/@id", "o"},
      {kNested, "//p/ancestor-or-self::*[1]", "x"},
      {kNested, "//p/ancestor::*[5]", "xy"},  // the root, an element with no name
      {kNested, "//p[@id]/preceding::p", "x"},
      {kNested, "//div[@id='i']/parent::div/@id", "o"},
      {kNested, "//@id[.='q']/..", "y"},
      {kNested, "//@id[.='i']/following::text()", "x"},
      {kNested, "//@id/self::id[.='i']", "i"},
      {kNested, "//div/descendant::p[2]", std::nullopt},
      {kNested, "//body/descendant::p[2]", "y"},
      {kNested, "//div/attribute::*", "o"},
      {kNested, "//*[@id='i']/child::node()", "x"},
      {kNested, "/descendant-or-self::p[@id]", "y"},
      // a node from which the step already ran dry (an earlier context) is still listed
      // itself, and so is what its own listing leaves out
      {kList, "//li/preceding-sibling::li[.='a']", "a"},
      {"<div id=a><div><p>x</p></div></div>", "//div/ancestor::div[@id='a']/@id", "a"},
      {"<div id=o><div id=t><p>x</p></div></div>", "//p/ancestor::div/descendant::*[@id='t']", "x"},
      {"<div>1</div><div><i>z</i></div><span></span>", "//span/preceding-sibling::div/following::i",
       "z"},
      {"<div id=a><p>1</p></div><div><p>2</p></div>", "//p/preceding::div[@id='a']/@id", "a"},
      // predicates: and binds tighter than or; groups; not()
      {"<p a=1>x</p><p b=2 c=3>y</p>", "//p[@a='9' or @b='2' and @c='3']", "y"},
      {"<p a=1>x</p><p b=2 c=3>y</p>", "//p[(@a='1' or @b='2') and @c='3']", "y"},
      {"<p a=1>x</p><p b=2 c=3>y</p>", "//p[@c='3' and (@a='1' or @b='2')]", "y"},
      {"<p a=1>x</p><p b=2>y</p>", "//p[not(@a)]", "y"},
      {"<a href=x title=t>T</a>", "//a[@href='x' and @title]", "T"},
      {"<a href=x>1</a><a href=y>2</a>", "//a[ @href = \"y\"]/@href[1] ", "y"},
      {"<a href=x>1</a><a href=y>2</a>", "//a[2 or @href='x']", "1"},
      // tree: DOCTYPE ignored, comment after </html> dropped, names as parsed
      {"<!DOCTYPE html><p>x</p>", "/node()/node()[2]/p", "x"},
      {"<p>x</p></html><!--c-->", "//comment()", std::nullopt},
      {"<p>x</p></body><!--c-->", "//comment()", "c"},
      {"<p>x</p></body></html> <!--a--> <!--b-->", "//comment()", std::nullopt},
      {"<p id=a id=b>x</p>", "//p/@id", "a"},  // the parser keeps the first
      {"<MyTag Data-X=1>t</MyTag>", "//mytag[@data-x='1']", "t"},
      {"<svg><foreignObject>f</foreignObject></svg>", "//svg/foreignObject", "f"},
      {"<template><p>t</p></template>", "//template/p", "t"},
  };
  for (const Case& c : cases) {
    // Many rows share a page or an expression, so a failure needs both to be identified.
    SCOPED_TRACE(c.body + " | " + c.expr);
    CheckResult r = GetByXpath(c.body, c.expr);
    if (c.value) {
      // The streamed message is evaluated only when the expectation fails, which is when error is
      // set, so the dereference never meets an empty error.
      EXPECT_FALSE(r.error) << r.error->Msg;
      EXPECT_EQ(r.value, *c.value);
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences error. A failure here ends
      // the test and leaves the later rows unchecked.
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->Msg, "xpath not found");
      EXPECT_EQ(r.value, "");
    }
  }
}

// Offsets count from 0 and equal the length when the text runs out: "a/" fails at 2. A bare path
// cannot stand to the left of and/or, so //a[@href and @title] stops at 10, where "and" begins,
// while @href='x' and @title is accepted. After a quoted literal, a blank before ']' is refused at
// the blank itself.
TEST(Compile, RejectsWithMessageAndOffset) {
  // The second text omits the common prefix "compiling xml path ", which the loop puts in front
  // before comparing.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\":0: empty path"},
      {"//a[@href and @title]", "\"//a[@href and @title]\":10: expected ']'"},
      {"//a[b or c]", "\"//a[b or c]\":6: expected ']'"},
      {"//a[@a='x' ]", "\"//a[@a='x' ]\":10: expected ']'"},
      {"//a[@a='x' and@b]", "\"//a[@a='x' and@b]\":10: expected ']'"},
      {"//a[@a!='x']", "\"//a[@a!='x']\":6: expected ']'"},
      {"//a[1][2]", "\"//a[1][2]\":6: unexpected '['"},
      {"//a/@href ", "\"//a/@href \":9: unexpected ' '"},
      {"a|b", "\"a|b\":1: unexpected '|'"},
      {".()", "\".()\":1: unexpected '('"},
      {"//p[-1]", "\"//p[-1]\":6: positions must be positive"},
      {"//p[0]", "\"//p[0]\":5: positions start at 1"},
      {"//p[last()]", "\"//p[last()]\":9: unsupported expression: last()"},
      {"//p[count (x)]", "\"//p[count (x)]\":11: unsupported expression: count()"},
      {"//x:y", "\"//x:y\":4: missing ':'"},
      {"namespace::x", "\"namespace::x\":11: unsupported axis: \"namespace\""},
      {"child:: ", "\"child:: \":8: missing name"},
      {"a/", "\"a/\":2: missing name"},
      {"//", "\"//\":2: missing name"},
      {"//a[]", "\"//a[]\":4: missing name"},
      {"//a[((@a='x'))]", "\"//a[((@a='x'))]\":5: missing name"},
      {"//@", "\"//@\":3: missing name after @"},
      {"attribute::text()",
       "\"attribute::text()\":16: text() cannot succeed on axis \"attribute\""},
      {"text('x')", "\"text('x')\":5: text() has no arguments"},
      {"comment( ", "\"comment( \":9: comment() missing ')'"},
      {"processing-instruction('x'",
       "\"processing-instruction('x'\":26: processing-instruction() missing ')'"},
      {"//a[contains(@href 'x')]",
       "\"//a[contains(@href 'x')]\":19: contains() expected ',' followed by a literal string"},
      {"//a[contains(@href, 'x']", "\"//a[contains(@href, 'x']\":23: contains() missing ')'"},
      {"//a[not(@a='x')]", "\"//a[not(@a='x')]\":10: not() missing ')'"},
      {"//a[(@a='x']", "\"//a[(@a='x']\":11: expected ')'"},
      {"//a[@a='x')]", "\"//a[@a='x')]\":10: unexpected ')'"},
      {"//a[@a=x]", "\"//a[@a=x]\":7: expected a literal string"},
      {"//a[@a=1]", "\"//a[@a=1]\":7: expected a literal string"},
      {"//a[@a='x]", "\"//a[@a='x]\":10: missing \"'\""},
      {"//a[@a=\"x]", "\"//a[@a=\\\"x]\":10: missing '\"'"},
      // the expression is quoted with escapes
      {"a\tb\\\xff\xc2\xa0", "\"a\\tb\\\\\\xff\\u00a0\":1: unexpected '\\t'"},
  };
  for (const auto& [expr, want] : cases) {
    SCOPED_TRACE(expr);
    CompileResult r = compile(expr);
    // A rejected expression must leave no path behind, so callers can test path alone.
    EXPECT_FALSE(r.path);
    EXPECT_EQ(r.error, "compiling xml path " + want);
  }
}

// A bad second argument of contains() gives only the literal's own message, without prefix, quoted
// expression or offset. The same mistake after '=' does get them, as //a[@a=x] shows in the table
// above, whose loop would add the prefix here too.
TEST(Compile, ContainsLiteralErrorsAreBare) {
  EXPECT_EQ(compile("//a[contains(@href, x)]").error, "expected a literal string");
  EXPECT_EQ(compile("//a[contains(@href, 'x)]").error, "missing \"'\"");
  EXPECT_EQ(compile("//a[contains(@href, \"x)]").error, "missing '\"'");
}

TEST(Compile, BoundsNesting) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "a[";
  // Each "a[" takes two bytes, so offset 202 lies just after the 101st bracket: 100 levels pass
  // and the next one is refused.
  EXPECT_TRUE(compile(deep).error.ends_with(":202: expression nested too deeply"));
  // Parentheses count as nesting too, even with just one predicate open.
  std::string groups = "a[";
  for (int i = 0; i < 5000; ++i) groups += "@b='1' and (";
  EXPECT_TRUE(compile(groups).error.ends_with(": expression nested too deeply"));
  std::string ok;
  for (int i = 0; i < 100; ++i) ok += "a[";
  ok += "b" + std::string(100, ']');
  // At exactly 100 levels the error is a plain miss and not a compile message, which proves that
  // the expression compiled and was evaluated.
  EXPECT_EQ(GetByXpath("<a><a>x</a></a>", ok).error->Msg, "xpath not found");
}

TEST(Compile, BoundsSteps) {
  // Builds a path of n steps: chain(3) is "/a/a/a".
  auto chain = [](int n) {
    std::string s = "/a";
    for (int i = 1; i < n; ++i) s += "/a";
    return s;
  };
  EXPECT_TRUE(compile(chain(1000)).path);
  EXPECT_TRUE(compile(chain(1001)).error.ends_with(": more than 1000 steps"));
  EXPECT_TRUE(compile(chain(100000)).error.ends_with(": more than 1000 steps"));
  // Steps inside predicates count too.
  std::string inPredicates = "a";
  // Each round adds 12 steps inside a predicate and one outside, so 90 rounds make 1 + 90 * 13 =
  // 1171 steps, of which only 91 are on the outer path. The predicates are closed before the next
  // one opens, so the nesting limit plays no part. substr(1) drops the leading slash to make the
  // inner path relative.
  for (int i = 0; i < 90; ++i) inPredicates += "[" + chain(12).substr(1) + "]/a";
  EXPECT_TRUE(compile(inPredicates).error.ends_with(": more than 1000 steps"));
}

// The counterpart of the rejection table: these must compile, and nothing is evaluated. Blanks may
// surround names, '/' and '::' and pad the parentheses. In a[01] the leading zero is harmless,
// since the position is still 1.
TEST(Compile, AcceptsTheWholeDialect) {
  for (const char* expr : {
           "/",
           "//a/b ",
           " /body",
           "a // b",
           "@*",
           "*",
           ".",
           "..",
           ". / ..",
           "self::node()",
           "child :: p",
           "descendant::*",
           "ancestor-or-self::node( )",
           "following::text()",
           "preceding-sibling::comment() ",
           "attribute::*",
           "processing-instruction(\"t\")",
           "a[01]",
           "a [ 1] / b",
           "a[b[c='x']/d]",
           "a[contains( . , 'x' )]",
           "a[not( b )]",
           "a[@x='1' or @y='2' and (@z='3' or 1)]",
           "a[(@x='1')]",
           "a[@x=\"it's\"]",
           "x.y-z_1/\xc3\xa9",
       }) {
    SCOPED_TRACE(expr);
    CompileResult r = compile(expr);
    EXPECT_TRUE(r.path) << r.error;
  }
}

TEST(GetByXpath, ErrorsComeBackAsValues) {
  CheckResult r = GetByXpath("", "[[[");
  ASSERT_TRUE(r.error);
  // The expression is malformed as well, so this also fixes the order of checks: an empty page is
  // reported before the expression is.
  EXPECT_EQ(r.error->Msg, "empty html");

  r = GetByXpath("<p>x</p>", "//p[0]");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "compiling xml path \"//p[0]\":5: positions start at 1");
  EXPECT_EQ(r.value, "");

  // a compiled path is reusable and shareable
  CompileResult c = compile("//li[2]");
  ASSERT_TRUE(c.path);
  // Evaluating through a copy must leave the original usable, here on a different page.
  Path copy = *c.path;
  EXPECT_EQ(GetByXpath(kList, copy).value, "b");
  EXPECT_EQ(GetByXpath("<li>q</li><li>r</li>", *c.path).value, "r");
}

// Four threads evaluate the same Path at once without a lock, so evaluation must not keep state in
// it. From b, the only following sibling is c.
TEST(GetByXpath, OnePathManyThreads) {
  CompileResult c = compile("//li[contains(., 'b')]/following-sibling::li");
  ASSERT_TRUE(c.path);
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value: the loop changes t while the threads run, and a reference
    // would race with it.
    threads.emplace_back([&, t] {
      // The comparison binds tighter than +=, so a right answer adds 1. Each thread writes only
      // its own int, which needs no lock; the packed bits of a vector<bool> would not allow that.
      for (int i = 0; i < 200; ++i) good[t] += GetByXpath(kList, *c.path).value == "c";
    });
  }
  // The counts may be read only after all threads are joined.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(4, 200));
}

TEST(GetByXpath, DeepAndWideMarkup) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  deep += "<p>bottom</p>";
  // The divs are never closed, so they nest 10000 deep around the p. Its ancestor number 10000 is
  // therefore the outermost div, whose child div still contains the text "bottom".
  CheckResult r = GetByXpath(deep, "//div[p]/p[.='bottom']/ancestor::div[10000]/div");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, "bottom");
  // No span exists, so no early match can end the search. Visiting each div together with the divs
  // below it would take 49,995,000 pairs.
  r = GetByXpath(deep, "//div//div//span");
  EXPECT_TRUE(r.error);
  // The only text lies inside the p itself, and the preceding axis leaves out ancestors, so
  // nothing is selected.
  r = GetByXpath(deep, "//p/preceding::text()");
  EXPECT_TRUE(r.error);

  std::string wide = "<ul>";
  for (int i = 0; i < 20000; ++i) wide += "<li>" + std::to_string(i) + "</li>";
  // The last item has 19999 siblings before it; counted backwards, number 19999 is the first item,
  // "0".
  r = GetByXpath(wide, "//li[.='19999']/preceding-sibling::li[19999]");
  EXPECT_EQ(r.value, "0");
  // Its time is bounded in bench/micro/xpath_bench.cpp (BM_ReverseAxes/3), not here.
  r = GetByXpath(wide, "//li/following-sibling::li[.='x']");
  // No item equals x, so none of the 20000 starting items can end the search early.
  EXPECT_TRUE(r.error);
  r = GetByXpath(wide, "//li[.='0']/following-sibling::li[19999]");
  EXPECT_EQ(r.value, "19999");
}

TEST(GetByXpath, PagesTooLargeStopsAndMemory) {
  // Takes the Path out of the temporary result, which is gone after this statement.
  const Path p = *compile("//p").path;
  // One byte over the limit is refused with a message of its own.
  EXPECT_EQ(GetByXpath(std::string(maxCheckedPage + 1, 'x'), p).error->Msg,
            "page too large for an xpath check (over 32 MiB)");
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  // Told to stop: in the parser, or (with a stop that comes later) in the evaluation.
  const std::atomic<bool> stop{true};
  // The flag is already set when the call begins. The page has no p either, so the message must
  // tell a stopped check from a miss.
  EXPECT_EQ(GetByXpath(deep, p, &stop).error->Msg, "xpath check stopped");
  // The thread's tree is fine afterwards.
  EXPECT_EQ(GetByXpath("<p>after</p>", p, nullptr).value, "after");
}

// The size of this process's address space in kB, from Linux's /proc, or -1 when the entry is not
// found. The 7 skips "VmSize:"; atol then passes over the blanks and stops at the unit.
long virtualKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
  return -1;
}

// In a child process: 0 when the check fails for want of memory and the next one works.
int checkWithLittleRoom(const std::string& page, const Path& p) {
  // Kilobytes become bytes by the shift, and 128 MiB are added on top: 200000 kB gives 204,800,000
  // + 134,217,728 = 339,017,728 bytes. A fixed limit could already lie below what the process has
  // mapped.
  const rlim_t room = (static_cast<rlim_t>(virtualKb()) << 10) + (128u << 20);
  rlimit as{room, room};
  // From here on the limit holds for the whole process, and lowering the hard limit too means an
  // unprivileged process cannot raise it again.
  setrlimit(RLIMIT_AS, &as);
  CheckResult r = GetByXpath(page, p);
  const bool failed = r.error && r.error->Msg == "out of memory in the xpath check";
  // The second check runs under the same limit, so it passes only if the failed one left enough
  // memory and a usable parser behind.
  return failed && GetByXpath("<p>x</p>", "//p").value == "x" ? 0 : 1;
}

// The parser cannot report a failed allocation; the check fails instead of the process.
TEST(GetByXpath, RunningOutOfMemoryFailsTheCheckOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory cannot live under an address-space limit";
#endif
  // The page is built before the limit is measured, so it does not use up the 128 MiB. At 30 bytes
  // a piece, 8 MiB make 279,621 div and p pairs, whose tree must outgrow that room.
  std::string page;
  while (page.size() < (8u << 20)) page += "<div class=a><p>text</p></div>";
  const Path p = *compile("//p[.='none']").path;
  // EXPECT_EXIT runs the statement in a child process, so the lowered limit ends with it, and
  // std::exit hands the helper's result over as the exit code.
  EXPECT_EXIT(std::exit(checkWithLittleRoom(page, p)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrun::xpath
