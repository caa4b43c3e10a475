// Reading responses from bytes, whole and split into pieces as a socket may deliver them.
#include "net/response_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "net/head_bytes.h"

namespace kestrun::net {
namespace {

// Feeds literal HTTP/1.x bytes to the response reader and compares status, body, headers, the
// keep-alive verdict and the number of bytes used. Tables of cases go through readResponse, whose
// step argument splits the same bytes in different ways. The reader has a one-pass route for the
// usual response and a general parser for others; one helper reads a response by both and demands
// equal results. Tests that use ResponseReader directly call start before feed and keep the
// Response alive, since the reader fills it. The last tests check what reset keeps for reuse.
struct Good {
  const char* name;
  std::string bytes;
  bool head;
  int status;
  std::string body;
  bool keepAlive;
};

TEST(ResponseReader, ReadsWellFormedResponses) {
  const Good cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", false, 200, "hello",
       true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nT: "
       "v\r\n\r\n",
       false, 200, "abcde", true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nrest of stream", false, 200, "rest of stream", false},
      {"100 skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 201 "
       "Created\r\nContent-Length: 2\r\n\r\nok",
       false, 201, "ok", true},
      {"103 skipped",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       false, 200, "", true},
      {"head has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true, 200, "", true},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, 204, "", true},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 304, "", true},
      {"302 kept", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, 302,
       "", true},
      {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, 200, "hi", false},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi",
       false, 200, "hi", true},
      {"close asked", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", false,
       200, "hi", false},
      {"gzip untouched",
       std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n") +
           std::string("\x1f\x8b\x08\x00", 4),
       false, 200, std::string("\x1f\x8b\x08\x00", 4), true},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", true},
      {"bare LF", "HTTP/1.1 404 Not Found\nContent-Length: 2\nX: y\n\nno", false, 404, "no", true},
      {"mixed line ends", "HTTP/1.0 200\nConnection: keep-alive\r\nContent-Length: 2\n\r\nok",
       false, 200, "ok", true},
      {"folded line", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 2\r\n\r\nok", false, 200,
       "ok", true},
      {"loose interim", "HTTP/1.1 100\n\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       200, "ok", true},
      {"40 interims",
       [] {
         std::string s;
         // Forty interim heads in a row must all be skipped before the real status, so the reader
         // may not give up after a small number of them.
         for (int i = 0; i < 40; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
       }(),
       false, 200, "ok", true},
      {"binary body",
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n") + std::string("\0\xff\r", 3),
       false, 200, std::string("\0\xff\r", 3), true},
  };
  for (const auto& c : cases) {
    // A step of 1 puts a break between any two bytes, 7 makes breaks fall inside tokens and line
    // ends, and the full size delivers everything in one piece.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      Response r;
      // Starts as true, so a case that expects false passes only if the reader wrote it.
      bool keepAlive = true;
      std::size_t used = 0;
      const auto ec = readResponse(c.bytes, step, c.head, r, keepAlive, used);
      ASSERT_FALSE(ec) << c.name << " step " << step << ": " << ec.message();
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.body, c.body) << c.name << " step " << step;
      EXPECT_EQ(keepAlive, c.keepAlive) << c.name;
      // Nothing may be left over: interim heads, chunk sizes, trailers and the final blank line
      // count as used too. A remainder would be taken for the start of the next response on a kept
      // connection.
      EXPECT_EQ(used, c.bytes.size()) << c.name;
    }
  }
}

TEST(ResponseReader, KeepsHeadersInOrder) {
  // The two B fields stay separate and in their places, not merged under one name. In the second
  // input "2 ", a line break and "\t x  y" become "2 x  y": the blanks around the fold shrink to
  // one space, while the two spaces inside the value stay.
  const std::vector<std::pair<std::string, std::string>> want{
      {"B", "1"}, {"A", "2 x  y"}, {"B", "3"}, {"Content-Length", "0"}};
  // Folded lines are joined by one space; a bare LF ends a line like CRLF.
  for (const char* bytes :
       {"HTTP/1.1 200 OK\r\nB: 1\r\nA: 2 x  y\r\nB: 3\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nB: 1\r\nA: 2 \r\n\t x  y\r\nB: 3\nContent-Length: 0\n\n"}) {
    // With a step of 1 the fold's line end and the blank that marks it arrive in different pieces,
    // so the reader cannot end a field at its line end before it sees the next byte.
    for (std::size_t step : {std::size_t{1}, std::size_t{64}}) {
      Response r;
      bool keepAlive;
      std::size_t used;
      ASSERT_FALSE(readResponse(bytes, step, false, r, keepAlive, used)) << bytes;
      EXPECT_EQ(r.headers, want) << bytes;
    }
  }
}

TEST(ResponseReader, StatusZeroReadsAs200) {
  Response r;
  bool keepAlive;
  std::size_t used;
  ASSERT_FALSE(
      readResponse("HTTP/1.1 000 X\r\nContent-Length: 0\r\n\r\n", 64, false, r, keepAlive, used));
  // The raw status stays 0 as received; only statusOrOk() turns it into 200, so code that reads
  // the field directly sees the 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.statusOrOk(), 200);
}

TEST(ResponseReader, MalformedResponsesFail) {
  // Some of these are wrong in form, others merely stop early. In "chunk cut" the size 10 is
  // hexadecimal, so 16 bytes are promised and 3 arrive. "endless header" holds 2 MiB without a
  // line end, which must end in an error and not in unbounded buffering.
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"bad status line", "HTTP/1.1 2000 OK\r\n\r\n"},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"},
      {"truncated header", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"empty", ""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"endless header", "HTTP/1.1 200 OK\r\n" + std::string(2 << 20, 'a')},
      {"bare LF, cut", "HTTP/1.1 200 OK\nContent-Length: 2\n"},
      // A folded line after a status line of blanks once read before the header's buffer.
      {"blank status line, folded line", "\t\t\t\n \n\n\x1d"},
      {"long blank status line, folded line", std::string(40, '\t') + "\n \n\n"},
      {"empty status line, folded line", "\r\n \r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    Response r;
    // Set to true on purpose: a failed read has to turn it off, because after an error nobody
    // knows where the next response would begin and the connection cannot be used again.
    bool keepAlive = true;
    std::size_t used = 0;
    EXPECT_TRUE(readResponse(bytes, 4096, false, r, keepAlive, used)) << name;
    EXPECT_FALSE(keepAlive) << name;
  }
}

TEST(ResponseReader, BodiesOverTheLimitFail) {
  // One byte above the limit is the smallest size that must be refused, so an off-by-one in the
  // comparison shows up here.
  const std::string over = std::to_string(maxBodyBytes + 1);
  char hex[32];
  // Chunk sizes are written in hexadecimal. A 64-bit value takes at most 16 digits and the
  // terminator, which fits the 32 characters.
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(maxBodyBytes + 1));
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: " + over + "\r\n\r\nabc",
      // A chunk that would carry the body past the limit is refused at its header.
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(hex) + "\r\nabc",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    Response out;
    bool keepAlive = true;
    std::size_t used = 0;
    EXPECT_TRUE(readResponse(bytes, 1024, false, out, keepAlive, used));
    // Only "abc" follows either head, so the refusal has to come from the announced size; at most
    // those three bytes may have reached the body.
    EXPECT_LT(out.body.size(), 4u);
  }
}

// The usual response is read without the general parser. A response read as it is and with
// a field that sends it to the general parser (a value with a byte above 0x7f) must read the
// same, fed whole and in pieces.
void expectReadAsTheGeneralParserReadsIt(const std::string& name, const std::string& bytes) {
  struct Reading {
    boost::system::error_code ec;
    int status;
    std::string body;
    bool keepAlive;
    std::size_t used;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  auto read = [](const std::string& bytes, std::size_t step) {
    Response out;
    Reading r;
    r.ec = readResponse(bytes, step, false, out, r.keepAlive, r.used);
    r.status = out.status;
    r.body = out.body;
    // The marker field exists in one of the two readings only, so it is left out before the header
    // lists are compared.
    for (auto& h : out.headers)
      if (h.first != "X-General") r.headers.push_back(h);
    return r;
  };
  // The position just after the first line end, where the marker goes in: 17 for "HTTP/1.1 200
  // OK". The input must contain a CRLF, since npos + 2 would wrap to 1 and split the status line.
  const auto lineEnd = bytes.find("\r\n") + 2;
  const std::string field = "X-General: \x80\r\n";
  const std::string general = bytes.substr(0, lineEnd) + field + bytes.substr(lineEnd);
  // The copy with the marker is 14 bytes longer, so at a step of bytes.size() it spans two pieces
  // while the plain one comes whole.
  for (std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
    const Reading plain = read(bytes, step);
    const Reading slow = read(general, step);
    EXPECT_EQ(plain.ec, slow.ec) << name;
    // Both must fail with the same error or both succeed. After an error the other values are not
    // compared, as the two routes may have got to different points before they stopped.
    if (plain.ec || slow.ec) continue;
    EXPECT_EQ(plain.status, slow.status) << name;
    EXPECT_EQ(plain.body, slow.body) << name;
    EXPECT_EQ(plain.keepAlive, slow.keepAlive) << name;
    // The marker's own 14 bytes are the only difference allowed in the count, so both readings
    // stop at the same place in the response, also when more bytes follow it as in "bytes after".
    EXPECT_EQ(plain.used + field.size(), slow.used) << name;
    EXPECT_EQ(plain.headers, slow.headers) << name;
  }
}

TEST(ResponseReader, PlainResponsesReadAsTheGeneralParserReadsThem) {
  // No results are listed because the general parser supplies them. A new case needs only a name
  // and bytes with a CRLF; it proves that both routes agree, not that the response is accepted.
  const std::pair<const char*, std::string> cases[] = {
      {"1.1 length", "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"1.1 close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"1.1 CLOSE", "HTTP/1.1 200 OK\r\nconnection:CLOSE \r\ncontent-length:2\r\n\r\nok"},
      {"1.0 plain", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n"},
      {"two connections",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\nContent-Length: "
       "0\r\n\r\n"},
      {"connection list", "HTTP/1.1 200 OK\r\nConnection: close, x\r\nContent-Length: 0\r\n\r\n"},
      {"empty reason", "HTTP/1.1 404 \r\nContent-Length: 1\r\n\r\nx"},
      {"tab in value", "HTTP/1.1 500 Oops\r\nX-A: \t a\tb \t\r\nContent-Length: 1\r\n\r\nx"},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx"},
      {"length list", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\nx"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx"},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
      {"no length", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nto the end"},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"},
      {"bytes after", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1"},
      {"204 with length", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n"},
      {"interim first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
      {"space before colon", "HTTP/1.1 200 OK\r\nX-A : b\r\nContent-Length: 0\r\n\r\n"},
      {"empty name", "HTTP/1.1 200 OK\r\n: b\r\nContent-Length: 0\r\n\r\n"},
      {"no colon", "HTTP/1.1 200 OK\r\nX-A\r\nContent-Length: 0\r\n\r\n"},
      {"control in value", "HTTP/1.1 200 OK\r\nX-A: a\x01\r\nContent-Length: 0\r\n\r\n"},
      {"lone CR", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 0\r\n\r\n"},
      {"version 1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"version 2", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"short status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"},
      {"upgrade", "HTTP/1.1 200 OK\r\nUpgrade: x\r\nContent-Length: 0\r\n\r\n"},
      {"over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n"},
      {"long head",
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(5000, 'v') + "\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (const auto& [name, bytes] : cases) expectReadAsTheGeneralParserReadsIt(name, bytes);
}

// Heads of every length, so that line ends and the blank line fall at every place of the
// reader's 16-byte blocks, some with one fault somewhere.
TEST(ResponseReader, PlainHeadsOfEveryShapeReadAsTheGeneralParserReadsThem) {
  const std::string faults[] = {"\x01", "\x7f", "\xff", "\r",   "\n",
                                " ",    ":",    "\t",   "\r\n", "\r\n "};
  // The fixed seed repeats the same heads on each run of a build, so the round number in a failure
  // message is enough to find the input again.
  unsigned seed = 12345;
  auto next = [&](unsigned bound) {
    // Unsigned arithmetic wraps by definition, which this generator relies on. The low 16 bits are
    // shifted away because they vary least in such a sequence, and the result lies between 0 and
    // bound - 1, so bound must not be 0.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int round = 0; round < 600; ++round) {
    std::string bytes = "HTTP/1.1 200 " + std::string(next(20), 'r') + "\r\n";
    // Between none and five fields, with name, blanks and value of varying length, move the later
    // line ends to different offsets.
    const unsigned fields = next(6);
    for (unsigned i = 0; i < fields; ++i)
      bytes += "X-" + std::string(next(12), 'n') + ":" + std::string(next(3), ' ') +
               std::string(next(40), 'v') + "\r\n";
    bytes += "Content-Length: 3\r\n\r\nabc";
    // Rounds 0, 3, 6 and so on get a fault, 200 of the 600; the other 400 stay well formed.
    if (round % 3 == 0) {
      // After the status line, where the general reading adds its field.
      const std::size_t statusEnd = bytes.find("\r\n") + 2;
      // Subtracting 5 keeps the blank line and "abc" whole. The last possible place is between the
      // CR and LF that end the Content-Length line. Even without other fields 24 bytes follow the
      // status line, so the bound is at least 19.
      const std::size_t at = statusEnd + next(static_cast<unsigned>(bytes.size() - statusEnd - 5));
      bytes.insert(at, faults[next(std::size(faults))]);
    }
    // A fault need not make the head invalid, as a space inside a value is harmless, so the test
    // asks only that both routes agree.
    expectReadAsTheGeneralParserReadsIt("round " + std::to_string(round), bytes);
    if (round % 3 != 0) {
      // Without a fault, whole, the usual form is read in one pass.
      Response out;
      ResponseReader reader;
      reader.start(out, false);
      boost::system::error_code ec;
      EXPECT_EQ(reader.feed(bytes, ec), bytes.size());
      // Without this check the comparison above could pass with the general parser on both sides,
      // and the one-pass route would go untested.
      EXPECT_TRUE(reader.done() && !reader.usedGeneralParser()) << round;
    }
  }
}

TEST(ResponseReader, HeadBytesAreClassifiedAsByteByByte) {
  // Sixteen blocks cover all 256 byte values, each once, at the place given by its low four bits.
  // The first block, for example, has LF at index 10 and CR at index 13.
  for (int first = 0; first < 256; first += 16) {
    char block[16];
    for (int i = 0; i < 16; ++i) block[i] = static_cast<char>(first + i);
    // The block classifier is held against the version that looks at single bytes; a difference in
    // any of the three results fails with the first value of its block.
    const auto fast = head::classify(block), each = head::classifyEach(block);
    EXPECT_EQ(fast.lf, each.lf) << first;
    EXPECT_EQ(fast.cr, each.cr) << first;
    EXPECT_EQ(fast.bad, each.bad) << first;
  }
}

// Bytes that end where readable memory ends, the page after them unmapped: the one-pass
// reader reads no byte past what it was given, whole head or cut, at any place of its blocks.
TEST(ResponseReader, ReadsNothingPastTheBytesItIsGiven) {
  // Asked of the system because mprotect works on whole pages and needs an address on a page
  // boundary.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* const end = static_cast<char*>(map) + page;
  // From here on, touching the second page kills the process, so a read too far cannot go
  // unnoticed by returning some stray byte.
  ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
  // Forty paddings shift the later line ends through more than two 16-byte blocks.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string whole =
        "HTTP/1.1 200 OK\r\nX-P: " + std::string(pad, 'p') + "\r\nContent-Length: 0\r\n\r\n";
    for (std::size_t cut = 1; cut <= whole.size(); ++cut) {
      // The piece is placed by its end, so its last byte is the last readable one whatever its
      // length. The longest head is 84 bytes, well within the page.
      char* at = end - cut;
      std::memcpy(at, whole.data(), cut);
      Response out;
      ResponseReader reader;
      reader.start(out, false);
      boost::system::error_code ec;
      const std::size_t used = reader.feed(std::string_view(at, cut), ec);
      // A cut head is not an error, only unfinished: feed reports no failure and done() stays
      // false until the last LF is there.
      EXPECT_FALSE(ec) << pad << " " << cut;
      EXPECT_EQ(reader.done(), cut == whole.size()) << pad << " " << cut;
      // How much of a cut head the reader takes is left open; only the whole one must be used up.
      if (cut == whole.size()) {
        EXPECT_EQ(used, cut) << pad;
      }
    }
  }
  munmap(map, 2 * page);
}

TEST(ResponseReader, HeadersAreStoredOnlyWhenAskedFor) {
  // Headers are stored only when asked for; the response is read the same.
  Response out;
  ResponseReader reader;
  reader.start(out, false, nullptr, false);
  boost::system::error_code ec;
  const std::string bytes = "HTTP/1.1 201 Made\r\nX: y\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(reader.feed(bytes, ec), bytes.size());
  EXPECT_FALSE(ec);
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.body, "ok");
  // The fields are still read although none is stored: Content-Length had to be understood for the
  // body to end after "ok".
  EXPECT_TRUE(out.headers.empty());
}

TEST(Response, ResetGivesBackTheRoomOfALargeBody) {
  Response r;
  r.body.assign(1000, 'x');
  // Measured, not assumed to be 1000, because a string may reserve more than it was asked for.
  const std::size_t small = r.body.capacity();
  r.reset();
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.body.capacity(), small);  // an ordinary body's room is kept for the next one
  // 50 MiB, far more than an ordinary body. Clearing a string alone would keep that memory for as
  // long as the Response is reused.
  r.body.assign(50 << 20, 'x');
  r.reset();
  EXPECT_LE(r.body.capacity(), Response::keptBodyCapacity);
}

// Cookies a request gets past setHeader (a prepared head's, the jar's) are never taken back
// from the spares: pass after pass, the spares must not grow, nor keep a huge string.
TEST(Response, ResetKeepsTheSparesOfRequestAndResponseBounded) {
  // Adds up capacity, not size, because a spare that has been emptied still holds its buffer and
  // would count as nothing by size.
  auto spareBytes = [](const auto& spares) {
    std::size_t n = 0;
    for (const auto& [k, v] : spares) n += k.capacity() + v.capacity();
    return n;
  };
  Request req;
  Response resp;
  std::size_t after2 = 0;
  for (int pass = 0; pass < 20; ++pass) {
    // Added to the list directly, so these cookies take nothing from the spares; if reset stored
    // them all, the spares would gain 3000 entries per pass.
    for (int k = 0; k < 3000; ++k) req.cookies.emplace_back("c" + std::to_string(k), "value");
    // One string of 1 MiB exceeds the whole 64 KiB allowance below, so its buffer has to be let go
    // and not kept as a spare.
    req.setHeader("X-Big", std::string(1 << 20, 'b'));
    resp.headers.emplace_back("Set-Cookie", std::string(1 << 20, 's'));
    // Many small fields test the bound in the other direction, by number and not by the size of
    // one string.
    for (int k = 0; k < 3000; ++k) resp.headers.emplace_back("Set-Cookie", "c=v");
    req.reset();
    resp.reset();
    // Taken on the third pass, once the spares have had time to fill. The count after twenty
    // passes must equal it, which catches slow growth that still lies under the limits.
    if (pass == 2) after2 = req.spareHeaders.size() + resp.spareHeaders.size();
    EXPECT_LE(req.spareHeaders.size(), 256u);
    EXPECT_LE(spareBytes(req.spareHeaders), std::size_t{64} << 10);
    EXPECT_LE(spareBytes(resp.spareHeaders), std::size_t{64} << 10);
  }
  EXPECT_EQ(req.spareHeaders.size() + resp.spareHeaders.size(), after2);
}

}  // namespace
}  // namespace kestrun::net
