// The scripts and the PDF report live in modules the run opens when it needs them: a run
// without them maps none of their libraries, the installed layout finds them, and a missing
// one ends the run as a failed script or an unsaved PDF would, naming the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/har_text.h"
#include "e2e/run_binary.h"
#include "support/test_server.h"

namespace {
namespace fs = std::filesystem;
using kestrun::e2e::Outcome;
using kestrun::e2e::Scratch;
using kestrun::e2e::slurp;
using kestrun::testkit::makeReply;
using kestrun::testkit::TestServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    server.handle("/page", makeReply(200, "<html><body>hi</body></html>"));
    noScripts = dir.write("plain.har",
                          kestrun::e2e::harText(R"({"title":"m"})", {{.url = server.url("/page")}}))
                    .string();
    std::string lua = dir.write("intro.lua", "function pick() return math.random(7, 7) end\n");
    withIntro =
        dir.write("intro.har", kestrun::e2e::harText(
                                   R"({"title":"m","intro":{"file":)" + kestrun::e2e::quoted(lua) +
                                       R"(,"run":true,"functions":{"pick":{"run":true,)"
                                       R"("args":[],"result":"7"}}}})",
                                   {{.url = server.url("/page")}}))
            .string();
    fs::create_directories(dir.path("work"));
  }

  // Runs `program` with `args` in the work folder.
  Outcome runIn(const fs::path& program, const std::string& args,
                const std::function<void(pid_t)>& watch = {}) {
    return kestrun::e2e::spawnAndWatch(
        dir,
        {"/bin/sh", "-c",
         "cd '" + dir.path("work").string() + "' && exec '" + program.string() + "' " + args},
        watch);
  }

  // The files mapped by a run of `args` while its load runs, sampled every 100 ms.
  std::set<std::string> mappedDuring(const std::string& args) {
    std::set<std::string> files;
    auto last = std::chrono::steady_clock::now();
    Outcome o = runIn(KESTRUN_BINARY, args, [&](pid_t pid) {
      if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(100)) return;
      last = std::chrono::steady_clock::now();
      for (const std::string& line :
           kestrun::e2e::lines(slurp("/proc/" + std::to_string(pid) + "/maps")))
        if (auto slash = line.find('/'); slash != std::string::npos)
          files.insert(fs::path(line.substr(slash)).filename().string());
    });
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    return files;
  }

  TestServer server;
  Scratch dir;
  std::string noScripts, withIntro;
};

bool mapsAny(const std::set<std::string>& files, const std::vector<std::string>& prefixes) {
  for (const std::string& f : files)
    for (const std::string& p : prefixes)
      if (f.starts_with(p)) return true;
  return false;
}

TEST_F(Modules, ARunWithoutScriptsOrPdfMapsNoneOfTheirLibraries) {
  const std::vector<std::string> scripts = {"kestrun-scripts.so", "liblua", "libcurl", "libgnutls"};
  const std::vector<std::string> pdf = {"kestrun-pdf.so", "libcairo", "libhpdf", "libfreetype",
                                        "libpixman"};
  std::set<std::string> plain = mappedDuring("-sc '" + noScripts + "' -vu 1 -t 1");
  ASSERT_TRUE(plain.contains("libc.so.6"));  // the sampling saw the process
  EXPECT_FALSE(mapsAny(plain, scripts)) << ::testing::PrintToString(plain);
  EXPECT_FALSE(mapsAny(plain, pdf)) << ::testing::PrintToString(plain);
  // An intro script loads the scripts' module and its libraries only.
  std::set<std::string> scripted = mappedDuring("-sc '" + withIntro + "' -vu 1 -t 1");
  EXPECT_TRUE(scripted.contains("kestrun-scripts.so"));
  EXPECT_TRUE(mapsAny(scripted, {"liblua", "libcurl"}));
  EXPECT_FALSE(mapsAny(scripted, pdf)) << ::testing::PrintToString(scripted);
}

TEST_F(Modules, FoundInTheInstalledLayoutAndNamedWhenMissing) {
  // The program alone in a folder of its own, as a package would install it without them.
  const fs::path bin = dir.path("usr/bin/kestrun");
  const fs::path lib = (bin.parent_path() / KESTRUN_MODULES_FROM_BIN).lexically_normal();
  fs::create_directories(bin.parent_path());
  fs::copy_file(KESTRUN_BINARY, bin);
  const std::string missing = "cannot load " + lib.string() + "/%s: cannot open shared object " +
                              "file: No such file or directory";
  auto named = [&](const char* file) {
    std::string text = missing;
    return text.replace(text.find("%s"), 2, file);
  };

  // As a script that cannot be loaded: the line on standard error, status 2, nothing sent.
  Outcome o = runIn(bin, "-sc '" + withIntro + "' -vu 1");
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_EQ(o.err, "kestrun: " + named("kestrun-scripts.so") + "\n");
  EXPECT_EQ(server.requests("/page"), 0u);

  // As a PDF that cannot be saved: the report, the reason, status 0, no file left.
  o = runIn(bin, "-sc '" + noScripts + "' -vu 1 -pdf");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("\nTotal time: "));
  EXPECT_THAT(o.out, EndsWith("\nCan`t save pdf " + named("kestrun-pdf.so") + "\n"));
  EXPECT_EQ(o.err, "kestrun: " + named("kestrun-pdf.so") + "\n");
  EXPECT_TRUE(fs::is_empty(dir.path("work")));

  // Installed where the installation puts them, both are found.
  fs::create_directories(lib);
  fs::copy_file(KESTRUN_SCRIPTS_MODULE, lib / "kestrun-scripts.so");
  fs::copy_file(KESTRUN_PDF_MODULE, lib / "kestrun-pdf.so");
  o = runIn(bin, "-sc '" + withIntro + "' -vu 1 -pdf");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, HasSubstr("   $ pick []\n           : Ok\n"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("Can`t")));
  EXPECT_TRUE(fs::exists(dir.path("work/report.pdf")));
}

}  // namespace
