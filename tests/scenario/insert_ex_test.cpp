// The template section written in front of a plain HAR file's log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "scenario/scenario.h"
#include "support/temp_dir.h"

namespace kestrun::scenario {
namespace {

using testkit::readAll;
using testkit::TempDir;
using testkit::writeAll;

// Runs InsertEx, which puts a template "ex" member in front of the "log" member of a HAR file in
// place, and compares the bytes on disk before and after. A test writes or copies a file into a
// TempDir, calls InsertEx and reads the file back with readAll, matching it against kHead, kTail
// and the original text. A file that needs no template also gives an ok result, so the bytes have
// to be compared as well as the result. The permission tests go through insertAsNobody, as root is
// not held back by mode bits.
constexpr std::string_view kHead = "\n{\n\t\"ex\": {\n\t\t\"title\" : \"My scenario title\",\n";
// Ends with the log's opening brace, so whatever follows a match is the log's content.
constexpr std::string_view kTail = "\t\t\"breakonerror\": true},\n\n\t\"log\": {";

TEST(InsertEx, RewritesAPlainArchiveOnce) {
  TempDir dir;
  std::string path = dir.file("plain.har");
  std::filesystem::copy_file(testkit::fixturePath("proxy-form-post.har"), path);
  std::string original = readAll(path);
  // 0640 differs from the 0644 a new file gets under the common umask 022, so the mode check below
  // shows that the old bits were carried over.
  chmod(path.c_str(), 0640);

  ASSERT_TRUE(InsertEx(path).ok());
  std::string rewritten = readAll(path);
  ASSERT_EQ(rewritten.rfind(kHead, 0), 0u);
  // Everything after the log's opening brace follows unchanged.
  std::size_t tail = rewritten.find(kTail);
  ASSERT_NE(tail, std::string::npos);
  // The search starts at 1 to pass the root brace at offset 0 and stop at the log's own brace.
  EXPECT_EQ(rewritten.substr(tail + kTail.size()), original.substr(original.find('{', 1) + 1));
  struct stat st {};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  HARex har;
  ASSERT_TRUE(decode(rewritten, har));
  EXPECT_EQ(har.Log.Entries.size(), 2u);
  EXPECT_EQ(har.Ex.Title, "My scenario title");
  EXPECT_EQ(har.Ex.Author, "My name");
  EXPECT_EQ(har.Ex.Organization, "My organization");
  EXPECT_TRUE(har.Ex.Breakonerror);
  EXPECT_EQ(har.Ex.Connection, "keep-alive");
  EXPECT_EQ(har.Ex.Useragent,
            "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko)");
  EXPECT_EQ(har.Ex.Intro.File, "Lua/some.lua");
  EXPECT_TRUE(har.Ex.Intro.Run);
  EXPECT_FALSE(har.Ex.Outro.Run);
  EXPECT_EQ(har.Ex.Intro.Functions.at("concat").Args, (std::vector<std::string>{"hello", "Lua"}));
  EXPECT_EQ(har.Ex.Intro.Functions.at("checkpage").Result, "200");
  EXPECT_EQ(har.Ex.Outro.Functions.at("concat").Result, "bye Lua");
  EXPECT_EQ(har.Ex.Outro.Functions.at("exec").Args, std::vector<std::string>{"ls -a"});
  EXPECT_EQ(har.Ex.Dicts.at("seats").Values, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(har.Ex.Dicts.at("towns").Values,
            (std::vector<std::string>{"Denver", "Paris", "London"}));

  // The file now has an "ex" member, so a second run must succeed and change nothing.
  ASSERT_TRUE(InsertEx(path).ok());
  EXPECT_EQ(readAll(path), rewritten);
}

TEST(InsertEx, WhitespaceAroundTheFirstBraceDisappears) {
  TempDir dir;
  std::string path = dir.file("s.har");
  writeAll(path, "\n\t {\r\n\t\"log\" \n:\t{\"version\":\"1.2\"}}\n");
  ASSERT_TRUE(InsertEx(path).ok());
  std::string text = readAll(path);
  EXPECT_EQ(text.rfind(kHead, 0), 0u);
  // 18 is the length of the text after kTail, from "version" to the line end, so this compares the
  // very end of the file. The blanks around the colon and the braces are gone, replaced by the
  // fixed text of kTail.
  EXPECT_EQ(text.substr(text.size() - kTail.size() - 18),
            std::string(kTail) + "\"version\":\"1.2\"}}\n");
}

TEST(InsertEx, LeavesOtherFilesUntouched) {
  TempDir dir;
  // In order: an "ex" already there, a key in the wrong case, a byte-order mark, an array as root,
  // a log that is no object, and an empty file.
  for (std::string text : {R"({"ex":{},"log":{}})", R"({"Log":{}})", "\xEF\xBB\xBF{\"log\":{}}",
                           R"(["log",{}])", R"({"log":[]})", ""}) {
    std::string path = dir.file("s.har");
    writeAll(path, text);
    ASSERT_TRUE(InsertEx(path).ok());
    EXPECT_EQ(readAll(path), text);
  }
}

TEST(InsertEx, SymbolicLinkStaysALink) {
  TempDir dir;
  writeAll(dir.file("real.har"), R"({"log":{}})");
  std::filesystem::create_symlink(dir.file("real.har"), dir.file("link.har"));
  ASSERT_TRUE(InsertEx(dir.file("link.har")).ok());
  // A rename onto the link's own path would have put a regular file in its place and left real.har
  // as it was.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.har")));
  EXPECT_EQ(readAll(dir.file("real.har")).rfind(kHead, 0), 0u);
}

// The failure text of InsertEx run as an unprivileged user, so that permissions apply; the
// run happens in a child process, as root cannot be given back.
std::string insertAsNobody(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    auto r = InsertEx(path);
    std::string text = r ? "ok" : r.error().text;
    if (write(fds[1], text.data(), text.size()) < 0) _exit(98);
    // _exit ends the child here; returning would let it run the remaining tests a second time.
    _exit(0);
  }
  // While the parent holds a write end open, read never reports the end of the data and the loop
  // below would hang.
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Reaps the child. Its status is not looked at: a child that quit early has written nothing, and
  // the empty text then fails the caller's comparison.
  waitpid(pid, &status, 0);
  return text;
}

TEST(InsertEx, FailedWriteKeepsTheOriginal) {
  TempDir dir;
  // A read-only file in a folder anyone may write to: the rename would succeed.
  chmod(dir.path().c_str(), 0777);
  const std::string plain = R"({"log":{"entries":[]}})";

  std::string readOnly = dir.file("ro.har");
  writeAll(readOnly, plain);
  chmod(readOnly.c_str(), 0444);
  EXPECT_EQ(insertAsNobody(readOnly), readOnly + ": Permission denied");
  EXPECT_EQ(readAll(readOnly), plain);

  // A writable file in a folder where no temporary file can be made.
  std::string locked = dir.file("locked.har");
  writeAll(locked, plain);
  chmod(locked.c_str(), 0666);
  // Without write permission on the folder no file can be created in it, although the target
  // itself is writable. The message still names the target.
  chmod(dir.path().c_str(), 0555);
  EXPECT_EQ(insertAsNobody(locked), locked + ": Permission denied");
  // Restored so that files in the folder can be removed again.
  chmod(dir.path().c_str(), 0777);
  EXPECT_EQ(readAll(locked), plain);
  // ro.har and locked.har, with no temporary file beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(InsertEx, NamesWithoutAReadableFileFail) {
  TempDir dir;
  // An empty name is a usage failure, while a name that cannot be opened is fatal and carries the
  // system's reason.
  EXPECT_EQ(InsertEx("").error(), Failure::usage("No scenario"));
  EXPECT_EQ(InsertEx(dir.file("missing.har")).error(),
            Failure::fatal(dir.file("missing.har") + ": No such file or directory"));
}

}  // namespace
}  // namespace kestrun::scenario
