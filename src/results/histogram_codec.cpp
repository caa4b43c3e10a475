// The HdrHistogram V2 encoding of a histogram, plain and compressed, and its decoding.
// The encoding is a 40-byte header, then the counts as ZigZag LEB128 words where a negative word
// stands for that many empty slots; the compressed form deflates all of it behind an 8-byte header
// of its own.
#include <zlib.h>

#include <array>
#include <bit>
#include <cstring>

#include "results/histogram.h"

namespace kestrun::results {

namespace {

// The plain and the compressed form have different cookies, so each decoder refuses the other's
// data.
constexpr std::uint32_t encodingCookie = 0x1c849303 | 0x10;
constexpr std::uint32_t compressedCookie = 0x1c849304 | 0x10;
// Must equal what encodeRaw writes before the payload: four 32-bit and three 64-bit fields, 16 +
// 24 bytes.
constexpr std::size_t headerSize = 40;

// Highest byte first, whatever the machine's own byte order; getBE reads it back.
void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void putU64(std::string& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v >> 32));
  putU32(out, static_cast<std::uint32_t>(v));
}
// Does not check bounds: the caller makes sure that at + bytes lies within the input. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended over the others.
std::uint64_t getBE(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// LEB128 of the ZigZag form, at most nine bytes: the ninth carries a whole byte.
void putZigZag(std::string& out, std::int64_t value) {
  // ZigZag puts the sign in the lowest bit so that small negatives stay short: 0, -1, 1, -2 become
  // 0, 1, 2, 3.
  auto v = (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  for (int i = 0; i < 8; ++i) {
    if (v < 0x80) {
      out += static_cast<char>(v);
      return;
    }
    // Seven bits at a time, lowest first, the top bit saying that more follow. A count of 300
    // becomes 600 and is written as 0xd8 0x04.
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  // Eight groups of seven bits have gone, so the 8 bits left fill this byte and leave no room for
  // a flag.
  out += static_cast<char>(v);
}
// Moves `at` past the word read. False means the input ended inside a word.
bool getZigZag(std::string_view in, std::size_t& at, std::int64_t& value) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= in.size()) return false;
    const auto byte = static_cast<unsigned char>(in[at++]);
    if (i == 8) {
      v |= std::uint64_t{byte} << 56;
      break;
    }
    v |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  // Undoes the ZigZag: 3 gives 1 ^ -1, which is -2.
  value = static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  return true;
}

std::string encodeRaw(const Histogram& h) {
  std::string payload;
  // Slots after the largest value are not written; the decoder leaves them at zero.
  const std::size_t used = h.usedLength();
  for (std::size_t i = 0; i < used;) {
    const std::uint64_t n = h.countAt(i++);
    if (n != 0) {
      putZigZag(payload, static_cast<std::int64_t>(n));
      continue;
    }
    std::int64_t zeros = 1;
    while (i < used && h.countAt(i) == 0) ++zeros, ++i;
    // A lone empty slot is written as a zero count, a longer run as its negated length: 5, 0, 0,
    // 0, 7 becomes 5, -3, 7.
    putZigZag(payload, zeros > 1 ? -zeros : 0);
  }
  std::string out;
  putU32(out, encodingCookie);
  // The header holds the payload's size, which is why the payload is built first.
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  putU32(out, 0);  // normalizing index offset
  putU32(out, Histogram::significantDigits);
  putU64(out, Histogram::lowestValue);
  putU64(out, Histogram::highestValue);
  putU64(out, std::bit_cast<std::uint64_t>(1.0));  // integer-to-double ratio
  return out + payload;
}

Failure bad(std::string why) {
  return Failure::wrong("histogram: " + why);
}

// Reads the counts in one pass, then works out the extremes and sum from the filled slots in a
// second.
Result<Histogram> decodeRaw(std::string_view in) {
  // The size is tested first, as getBE needs the whole header present; it also keeps the
  // subtraction below from wrapping.
  if (in.size() < headerSize || getBE(in, 0, 4) != encodingCookie)
    return bad("not an HdrHistogram V2 encoding");
  const std::uint64_t payloadSize = getBE(in, 4, 4);
  if (payloadSize > in.size() - headerSize) return bad("encoding cut short");
  // Bytes 8 to 11 (the normalizing index offset) are left alone: plain histograms never
  // shift, and the JavaScript port writes 1 there.
  if (getBE(in, 12, 4) != Histogram::significantDigits || getBE(in, 16, 8) != 1)
    return bad("only histograms of 3 significant digits from 1 are supported");
  Histogram h;
  std::string_view payload = in.substr(headerSize, payloadSize);
  std::size_t at = 0, index = 0;
  while (at < payload.size()) {
    std::int64_t word = 0;
    if (!getZigZag(payload, at, word)) return bad("count cut short");
    if (word < 0) {
      // Negating the lowest 64-bit value would overflow, so one is added before and after: -3
      // gives 2 + 1 = 3.
      const auto zeros = static_cast<std::uint64_t>(-(word + 1)) + 1;
      // Compared with the room left rather than by adding to index, which a huge run could wrap.
      // Index may reach countsLength here, so a count that follows needs its own check.
      if (zeros > Histogram::countsLength - index) return bad("value beyond one hour");
      index += zeros;
      continue;
    }
    if (index >= Histogram::countsLength) return bad("value beyond one hour");
    h.setCountAt(index++, static_cast<std::uint64_t>(word));
  }
  // The encoding has no extremes or sum: the equivalent ranges stand in for them.
  std::int64_t min = 0, max = 0;
  std::uint64_t sum = 0;
  bool first = true;
  for (std::size_t i = 0; i < index; ++i) {
    const std::uint64_t n = h.countAt(i);
    if (n == 0) continue;
    const std::int64_t low = Histogram::lowestEquivalent(i);
    const std::int64_t high = Histogram::highestEquivalent(i);
    // Slots rise in value, so the first filled one gives the minimum and the last one to overwrite
    // max gives the maximum.
    if (first) min = low, first = false;
    // A slot's range can end beyond one hour, the highest value a histogram records.
    max = std::min(high, Histogram::highestValue);
    // Slots below 2048 hold a single value and add it exactly. Slot 2048 to 2049 counts as 2049,
    // so 3 counts there add 6147.
    sum += static_cast<std::uint64_t>(low + (high - low + 1) / 2) * n;
  }
  // Needed even for the counts to be seen: usedLength goes by the maximum, and with it left at 0
  // encoding again would write only the first slot.
  h.setExtremes(min, max, sum);
  return h;
}

}  // namespace

std::string encodeCompressed(const Histogram& h) {
  const std::string raw = encodeRaw(h);
  // Goes in as the room available, enough for the worst case, and comes back as the bytes written,
  // to which the buffer is then cut.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(size, '\0');
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
            Z_DEFAULT_COMPRESSION);
  deflated.resize(size);
  std::string out;
  putU32(out, compressedCookie);
  putU32(out, static_cast<std::uint32_t>(deflated.size()));
  return base64Encode(out + deflated);
}

// Peels the layers in turn: base64, the 8-byte header, the deflated data, and then decodeRaw for
// the rest.
Result<Histogram> decodeCompressed(std::string_view base64) {
  auto bytes = base64Decode(base64);
  if (!bytes) return bad("not base64");
  std::string_view in = *bytes;
  if (in.size() < 8 || getBE(in, 0, 4) != compressedCookie)
    return bad("not an HdrHistogram V2 compressed encoding");
  const std::uint64_t deflatedSize = getBE(in, 4, 4);
  if (deflatedSize > in.size() - 8) return bad("encoding cut short");
  // Inflated in steps, so a hostile length claims no memory it does not fill.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return bad("cannot inflate");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + 8));
  z.avail_in = static_cast<uInt>(deflatedSize);
  std::string raw;
  // Beyond this, the counts of one hour's range cannot need more room.
  const std::size_t maxRaw = headerSize + Histogram::countsLength * 9;
  int rc = Z_OK;
  // Nine bytes for each of 23552 slots plus the header make the limit 212008 bytes. The last chunk
  // may pass it, but a stream still unfinished then is refused below.
  while (rc == Z_OK && raw.size() < maxRaw) {
    std::array<char, 16384> chunk;
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = chunk.size();
    rc = inflate(&z, Z_NO_FLUSH);
    raw.append(chunk.data(), chunk.size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Released before the result is judged, so broken data frees zlib's state too.
  inflateEnd(&z);
  // Only Z_STREAM_END shows that the stream was complete and its checksum matched; running out of
  // input or room ends here.
  if (rc != Z_STREAM_END) return bad("deflated data broken");
  return decodeRaw(raw);
}

// Each three bytes become four characters, with = for the missing ones: the single byte M gives
// TQ==.
std::string base64Encode(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// Takes both the standard and the URL alphabet. Padding may be missing, and leftover bits short of
// a byte are dropped: TQ gives 12 bits, of which the first 8 are M.
Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  bool ended = false;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=') {
      ended = true;
      continue;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
      continue;
    else
      return bad("not base64");
    // After the first = only further = and blanks may follow.
    if (ended) return bad("not base64");
    // Bits already written out are never cleared; they drift off the top, and the mask below keeps
    // them out of the next byte.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

}  // namespace kestrun::results
