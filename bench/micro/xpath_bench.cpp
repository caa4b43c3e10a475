// Cost of one response check on a 100 KB page, split into its parts.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

#include "xpath/tree.h"
#include "xpath/xpath.h"

namespace {

using kestrun::xpath::GetByXpath;

// A page of navigation, rows of text and links, with the looked-for link near the end.
const std::string& page() {
  static const std::string p = [] {
    std::string s =
        "<!DOCTYPE html><html><head><title>Catalogue</title><meta charset=utf-8>"
        "<link rel=stylesheet href=/s.css></head><body><nav><ul>";
    for (int i = 0; i < 20; ++i) s += "<li><a href=\"/n/" + std::to_string(i) + "\">Menu</a></li>";
    s += "</ul></nav><div id=\"main\" class=\"content\">";
    int i = 0;
    while (s.size() < 100 * 1024 - 400) {
      s += "<div class=\"row\" data-n=\"" + std::to_string(i) + "\"><h3>Item " + std::to_string(i) +
           "</h3><p>Some description &amp; details of the item, with " +
           "<b>bold</b> words.</p><a href=\"/item?id=" + std::to_string(i) +
           "&amp;v=1\">Open</a></div>\n";
      ++i;
    }
    s += "<div class=row><a href=\"/last\">Next page x</a></div></div>"
         "<footer><p>&copy; 2024</p></footer></body></html>";
    return s;
  }();
  return p;
}

constexpr const char* kExpr = "//div[@id='main']//a[contains(., 'x')]";

void BM_Check(benchmark::State& state) {
  auto c = kestrun::xpath::compile(kExpr);
  for (auto _ : state) {
    auto r = GetByXpath(page(), *c.path);
    if (r.error || r.value != "Next page x") state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page().size()));
}
BENCHMARK(BM_Check)->Unit(benchmark::kMicrosecond);

void BM_CheckWithCompile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetByXpath(page(), kExpr));
}
BENCHMARK(BM_CheckWithCompile)->Unit(benchmark::kMicrosecond);

// The tree alone (parser included), to see what evaluation adds.
void BM_Tree(benchmark::State& state) {
  kestrun::xpath::Tree t;
  for (auto _ : state) {
    t.parse(page());
    benchmark::DoNotOptimize(t.nodes().data());
  }
  state.counters["nodes"] = static_cast<double>(t.nodes().size());
}
BENCHMARK(BM_Tree)->Unit(benchmark::kMicrosecond);

// The HTML parser alone with its default allocator: the floor under every check.
void BM_ParserOnly(benchmark::State& state) {
  GumboOptions opt = kGumboDefaultOptions;
  opt.fragment_context = GUMBO_TAG_HTML;
  opt.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&opt, page().data(), page().size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&opt, out);
  }
}
BENCHMARK(BM_ParserOnly)->Unit(benchmark::kMicrosecond);

// Sibling and reverse axes from every node of a long list or a deep nest, where nothing
// matches: each node's listing covers the previous node's, so the check stays linear only if
// that overlap is walked once. The 20,000-item following-sibling case is the time bound the
// XPath tests leave to this benchmark (a quadratic walk takes seconds there).
void BM_ReverseAxes(benchmark::State& state) {
  static const std::string list = [] {
    std::string s = "<ul>";
    for (int i = 0; i < 10000; ++i) s += "<li>" + std::to_string(i) + "</li>";
    return s;
  }();
  static const std::string wide = [] {
    std::string s = "<ul>";
    for (int i = 0; i < 20000; ++i) s += "<li>" + std::to_string(i) + "</li>";
    return s;
  }();
  static const std::string nest = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "<i>";
    return s;
  }();
  struct Case {
    const std::string& body;
    const char* expr;
  };
  const Case cases[] = {{list, "//li/preceding-sibling::li[.='x']"},
                        {list, "//li/preceding::li[.='x']"},
                        {nest, "//i/ancestor::*[@id='x']"},
                        {wide, "//li/following-sibling::li[.='x']"}};
  const Case& c = cases[state.range(0)];
  auto path = kestrun::xpath::compile(c.expr);
  for (auto _ : state) {
    auto r = GetByXpath(c.body, *path.path);
    if (!r.error) state.SkipWithError("wrong result");
  }
  state.SetLabel(c.expr);
}
BENCHMARK(BM_ReverseAxes)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A small product page and its check, as in a multi-step flow: here the fixed costs of a
// check (parser set-up, tree, evaluator) weigh more than the bytes.
const std::string& smallPage() {
  static const std::string p =
      "<!doctype html><html><head><title>Tea</title></head><body><div id='main'>"
      "<h1 class='name'>Tea</h1><span class='price'>4.20</span></div><p>" +
      std::string(600, 's') + "</p></body></html>\n";
  return p;
}

void BM_SmallCheck(benchmark::State& state) {
  auto c = kestrun::xpath::compile("//h1[@class='name']");
  for (auto _ : state) {
    auto r = GetByXpath(smallPage(), *c.path);
    if (r.error || r.value != "Tea") state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SmallCheck);

void BM_SmallTree(benchmark::State& state) {
  kestrun::xpath::Tree t;
  for (auto _ : state) {
    t.parse(smallPage());
    benchmark::DoNotOptimize(t.nodes().data());
  }
}
BENCHMARK(BM_SmallTree);

void BM_SmallParserOnly(benchmark::State& state) {
  GumboOptions opt = kGumboDefaultOptions;
  opt.fragment_context = GUMBO_TAG_HTML;
  opt.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&opt, smallPage().data(), smallPage().size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&opt, out);
  }
}
BENCHMARK(BM_SmallParserOnly);

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrun::xpath::compile(kExpr));
}
BENCHMARK(BM_Compile);

}  // namespace
