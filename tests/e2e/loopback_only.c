// Preloaded into a whole-program run: every name look-up fails, and every connection to an
// address other than the loopback is refused. Each attempt is written, one a line, to the
// file that KESTRUN_TEST_NET_LOG names, so a test can tell that nothing public was tried.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void note(const char* what, const char* detail) {
  const char* path = getenv("KESTRUN_TEST_NET_LOG");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  char line[512];
  int n = snprintf(line, sizeof line, "%s %s\n", what, detail ? detail : "(null)");
  if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  (void)service;
  (void)hints;
  (void)res;
  note("lookup", node);
  return EAI_FAIL;
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t) = NULL;
  if (real == NULL) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  char text[INET6_ADDRSTRLEN] = "";
  int loopback = 1;
  if (addr != NULL && addr->sa_family == AF_INET) {
    const struct sockaddr_in* in = (const struct sockaddr_in*)addr;
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (addr != NULL && addr->sa_family == AF_INET6) {
    const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)addr;
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  if (!loopback) {
    note("connect", text);
    errno = ENETUNREACH;
    return -1;
  }
  return real(fd, addr, len);
}
