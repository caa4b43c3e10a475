// The owned descriptor: closed when it goes, unless it was handed on first.
#include "base/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace kestrun {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(Fd, ClosesWhatItHoldsUnlessReleased) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  { Fd held(p[0]); }
  EXPECT_FALSE(isOpen(p[0]));
  int kept = -1;
  {
    Fd handedOn(p[1]);
    kept = handedOn.release();
    EXPECT_EQ(handedOn.get(), -1);
  }
  EXPECT_EQ(kept, p[1]);
  EXPECT_TRUE(isOpen(p[1]));
  ::close(p[1]);
  { Fd none(-1); }  // nothing to close, and nothing closed by mistake
}

}  // namespace
}  // namespace kestrun
