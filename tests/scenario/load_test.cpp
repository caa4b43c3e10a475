// Loading the named scenario, and the failures loading hands back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "scenario/file_io.h"
#include "scenario/scenario.h"
#include "support/temp_dir.h"

namespace kestrun::scenario {
namespace {

using testkit::TempDir;
using testkit::writeAll;

// Loads scenarios through loadScenario and exercises readScenarioFile and replaceFile beneath it.
// loadScenario reads the source, gives a plain HAR the template and decodes the text into a HARex;
// a failure comes back as a kind with a message: usage for an empty name, fatal for a source that
// cannot be read, wrong for text that does not decode. Tests with a FIFO need a second thread at
// the other end, because opening one blocks until both ends are open. They join that thread before
// the first ASSERT that could return, since destroying a joinable thread ends the program.
TEST(ScenarioConfiguration, LoadsTheNamedFile) {
  TempDir dir;
  writeAll(dir.file("s.har"), R"({"ex":{"title":"T"},"log":{"entries":[{},{}]}})");
  auto cfg = loadScenario(dir.file("s.har"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Ex.Title, "T");
  EXPECT_EQ(cfg->Log.Entries.size(), 2u);
}

TEST(ScenarioConfiguration, Failures) {
  TempDir dir;
  // The message names the mark's first byte, 0xEF, as the character U+00EF, which is C3 AF in
  // UTF-8.
  writeAll(dir.file("bom.har"), "\xEF\xBB\xBF{}");
  writeAll(dir.file("kind.har"), R"({"log":{"entries":[{"sleep":2.5}]}})");
  const struct {
    std::string name;
    Failure failure;
  } cases[] = {
      {"", Failure::usage("No scenario")},
      {dir.file("bom.har"),
       Failure::wrong(
           "Wrong scenario  invalid character '\xC3\xAF' looking for beginning of value")},
      {dir.file("kind.har"),
       Failure::wrong("Wrong scenario  json: cannot unmarshal number 2.5 into field Entry.Sleep "
                      "of type int64")},
      // Unreadable files: the file and the system's reason.
      {dir.file("missing.har"),
       Failure::fatal(dir.file("missing.har") + ": No such file or directory")},
      {dir.path().string(), Failure::fatal(dir.path().string() + ": Is a directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loadScenario(c.name);
    ASSERT_FALSE(r.ok());
    // Compares the kind as well as the text, so a right message under the wrong kind fails too.
    EXPECT_EQ(r.error(), c.failure);
  }
}

TEST(ScenarioConfiguration, EmptyFileIsUnexpectedEnd) {
  TempDir dir;
  writeAll(dir.file("empty.har"), "");
  HARex out;
  // Calls decode directly, so the text lacks the "Wrong scenario" prefix that loadScenario puts in
  // front.
  auto decoded = decode(testkit::readAll(dir.file("empty.har")), out);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "unexpected end of JSON input");
}

// Has no "ex" member, so a title in the loaded result can only come from the template.
constexpr const char* kPlain = R"({"log":{"entries":[{},{},{}]}})";

TEST(LoadScenario, APlainFileGetsTheTemplateWrittenBack) {
  TempDir dir;
  writeAll(dir.file("s.har"), kPlain);
  auto cfg = loadScenario(dir.file("s.har"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Ex.Title, "My scenario title");
  EXPECT_EQ(cfg->Log.Entries.size(), 3u);
  // Looks at the file itself, as the title above would also be right if the template had only been
  // added in memory.
  EXPECT_EQ(testkit::readAll(dir.file("s.har")).rfind("\n{\n\t\"ex\"", 0), 0u);
  // The next start leaves it alone.
  auto again = loadScenario(dir.file("s.har"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Ex.Title, "My scenario title");
}

TEST(LoadScenario, AFifoIsReadOnceAndNeverWritten) {
  TempDir dir;
  const std::string fifo = dir.file("s.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::thread writer([&] { writeAll(fifo, kPlain); });
  // A FIFO gives its bytes once, so the template has to be added to the text already read; opening
  // the source again would wait for another writer.
  auto cfg = loadScenario(fifo);
  writer.join();
  ASSERT_TRUE(cfg.ok()) << cfg.error().text;
  EXPECT_EQ(cfg->Ex.Title, "My scenario title");
  EXPECT_EQ(cfg->Log.Entries.size(), 3u);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path(), fifo);  // nothing beside
}

// An endless source of blanks and then an opening bracket: read until the limit.
void writeEndlessArray(const std::string& fifo, std::size_t bytes) {
  // By default the signal would kill the whole test process. Ignored, it turns into a short
  // fwrite, which ends the loop.
  std::signal(SIGPIPE, SIG_IGN);  // the reader stops at its limit
  std::FILE* f = std::fopen(fifo.c_str(), "w");
  if (f == nullptr) return;
  // A bracket can begin a JSON value, so the reader is not stopped by the first byte and has to
  // run into the size limit.
  const std::string chunk(65536, '[');
  std::fputs("  \n\t", f);
  for (std::size_t n = 0; n < bytes; n += chunk.size())
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) break;
  std::fclose(f);
}

TEST(LoadScenario, SourcesOverTheLimitAreRefused) {
  TempDir dir;
  writeAll(dir.file("big.har"), std::string(4096, ' ') + kPlain);
  const std::string fifo = dir.file("endless.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Offers 4 MiB against a limit of 1 MiB, so the reader gives up while the writer still has data.
  std::thread writer([&] { writeEndlessArray(fifo, 4 << 20); });
  auto endless = readScenarioFile(fifo, 1 << 20);
  writer.join();
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), Failure::fatal(fifo + ": larger than 1048576 bytes"));

  auto big = readScenarioFile(dir.file("big.har"), 1024);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), Failure::fatal(dir.file("big.har") + ": larger than 1024 bytes"));
  // The limit is inclusive: 4096 blanks and the 30 bytes of kPlain make 4126, and a limit of
  // exactly 4126 is accepted.
  auto fits = readScenarioFile(dir.file("big.har"), 4096 + std::string(kPlain).size());
  ASSERT_TRUE(fits.ok());
  EXPECT_TRUE(fits->regular());
  EXPECT_TRUE(fits->whole());
  EXPECT_EQ(loadScenario("").error(), Failure::usage("No scenario"));
}

// A first byte that cannot begin a JSON value ends the reading there, with the decoder's
// message about it; one that can (an array, say) has the whole text read for its message.
TEST(LoadScenario, AnImpossibleFirstByteIsRefusedAtOnce) {
  TempDir dir;
  writeAll(dir.file("bom.har"), "\xEF\xBB\xBF{}");
  writeAll(dir.file("array.har"), " [1, 2]");
  // whole tells whether the source was read to its end. /dev/zero has no end, so the load can only
  // finish by stopping early.
  const struct {
    std::string path;
    bool whole;
    std::string failure;
  } cases[] = {
      {"/dev/zero", false, "invalid character '\\x00' looking for beginning of value"},
      {dir.file("bom.har"), false, "invalid character '\xC3\xAF' looking for beginning of value"},
      {dir.file("array.har"), true, "json: cannot unmarshal array into value of type HARex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto text = readScenarioFile(c.path);
    // An impossible first byte is no reading failure: the text read so far is handed over, and
    // loadScenario gets the message from decoding it.
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->whole(), c.whole);
    EXPECT_LE(text->view().size(), 1u << 20);
    EXPECT_EQ(loadScenario(c.path).error(), Failure::wrong("Wrong scenario  " + c.failure));
  }
}

}  // namespace
}  // namespace kestrun::scenario
