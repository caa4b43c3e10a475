// Files written whole or not at all: a new file's bits, an old file's kept, a FIFO written
// through, no temporary left behind.
#include "base/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace kestrun {
namespace {

using testkit::TempDir;

// The summary file's write: made whole or not at all, with a new file's usual bits; a path
// that is no regular file is written through, never renamed over.
TEST(ReplaceFile, CreatesAMissingFileAndWritesThroughAFifo) {
  TempDir dir;
  const std::string made = dir.file("new.json");
  EXPECT_FALSE(replaceFile(made, "old", IfMissing::fail));
  EXPECT_FALSE(std::filesystem::exists(made));

  const mode_t before = umask(027);
  auto written = replaceFile(made, "{}\n", IfMissing::create);
  umask(before);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(testkit::readAll(made), "{}\n");
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(chmod(made.c_str(), 0604), 0);
  ASSERT_TRUE(replaceFile(made, "again", IfMissing::create));
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);  // an existing file keeps its bits
  EXPECT_EQ(testkit::readAll(made), "again");

  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = testkit::readAll(fifo); });
  written = replaceFile(fifo, "through", IfMissing::create);
  reader.join();
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(got, "through");
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  const std::string nowhere = dir.file("no/such/folder.json");
  EXPECT_EQ(replaceFile(nowhere, "x", IfMissing::create).error(),
            Failure::wrong(nowhere + ": No such file or directory"));
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace kestrun
