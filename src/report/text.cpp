// Text helpers of the reports: valid UTF-8, padding, fixed decimals, whole-file writes.
#include "report/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "text/utf8.h"

namespace kestrun::report {

// Prepares text for the reports and puts finished files in place. The string helpers work on UTF-8
// and return new strings, while writeWhole reports failure through its return value, not by
// throwing on a failed write. Here a malformed sequence costs one byte and decoding resumes at the
// next, so the loop always advances.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp = 0;
    const std::size_t n = text::decodeUtf8(s, cp);
    if (n == 0)
      out += text::replacementChar;
    else
      out.append(s.substr(0, n));
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

std::string encodeUtf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) text::appendUtf8(out, cp);
  return out;
}

std::string padLeft(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: a two-byte "é" counts
  // once.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  std::string s;
  if (chars < width) s.assign(width - chars, ' ');
  s.append(text);
  return s;
}

std::string fixed2(double v) {
  // The largest double has 309 digits before the point, so every fixed form fits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return ec == std::errc{} ? std::string(buf, end) : std::string("nan");
}

std::string writeWhole(const std::filesystem::path& file, std::string_view bytes) {
  std::string name = file.filename().string();
  auto fail = [&](int err) { return name + ": " + std::strerror(err); };
  std::filesystem::path dir = file.parent_path();
  // In the same directory, because rename cannot cross file systems.
  std::string tmp = ((dir.empty() ? "." : dir) / ("." + name + ".XXXXXX")).string();
  int fd = mkstemp(tmp.data());
  if (fd < 0) return fail(errno);
  int err = 0;
  for (std::size_t done = 0; done < bytes.size() && err == 0;) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write leaves `done` as it was and is tried again; a short one goes on from
    // where it stopped.
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable by its owner alone.
  if (err == 0 && fchmod(fd, 0644) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return {};
}

}  // namespace kestrun::report
