// Code page 437 to UTF-8 through a table of 256 ready sequences; bodies run
// through it byte by byte, so plain runs are copied whole.
#include "export/mail_text.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace neb {

namespace {

struct Utf8Table {
  uint8_t length[256];
  char bytes[256][4];
  bool plain[256];  // printable ASCII, copied as it is
};

constexpr void Put(Utf8Table& t, int byte, std::string_view seq, bool plain) {
  const auto b = static_cast<uint8_t>(byte);
  for (size_t i = 0; i < seq.size(); ++i) t.bytes[b][i] = seq[i];
  t.length[b] = static_cast<uint8_t>(seq.size());
  t.plain[b] = plain;
}

constexpr Utf8Table BuildTable() {
  Utf8Table t{};
  for (int b = 0; b < 256; ++b) {
    // Tab and form feed are plain as well, since Utf8Of leaves them alone. CR and LF are not and
    // turn into glyphs, so AppendUtf8 must get text without its line ends.
    const bool plain = (b >= 0x20 && b < 0x7F) || b == 0x09 || b == 0x0C;
    Put(t, b, Utf8Of(static_cast<unsigned char>(b)), plain);
  }
  return t;
}

// Built during compilation: a sequence of more than four bytes would write outside its row and so
// stop the build.
constexpr Utf8Table kTable = BuildTable();

constexpr const Utf8Table& Table() { return kTable; }

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// Three bytes become four digits of six bits; a rest of one or two bytes is filled up with zero
// bits and padded with "=". For "Hi", v is 0x486900, whose digits 18, 6 and 36 give "SGk=".
void AppendBase64(std::string& out, std::string_view bytes) {
  size_t i = 0;
  // Made unsigned first, as a char of 0x80 or more can be negative and would spoil the higher bits
  // of v.
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kBase64[(v >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
  out.push_back(kBase64[(v >> 18) & 63]);
  out.push_back(kBase64[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
  out.push_back('=');
}

bool IsContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Little-endian on every host, so a digest never depends on the machine.
uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// r must be 1 to 63, since a shift by 64 is undefined.
uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t Finish(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  k ^= k >> 33;
  return k;
}

}  // namespace

size_t FindSpecialByte(const char* p, size_t n) {
  size_t k = 0;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i above = _mm_set1_epi8(0x7F);
  for (; k + 16 <= n; k += 16) {
    // As signed bytes, printable ASCII is exactly 0x20 to 0x7E.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i plain = _mm_and_si128(_mm_cmpgt_epi8(bytes, below), _mm_cmplt_epi8(bytes, above));
    // Inverted, a set bit marks a special byte, and the lowest one is the first in the text: with
    // the first CR at offset 5 of a block, k + 5 is returned.
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(plain)) ^ 0xFFFFu;
    if (mask != 0) return k + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  while (k < n && p[k] >= 0x20 && p[k] < 0x7F) ++k;
  return k;
}

void AppendUtf8(std::string& out, std::string_view text) {
  const Utf8Table& t = Table();
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && t.plain[p[run]]) ++run;
    out.append(text.data() + i, run - i);
    // No special byte ended this run, and p[n] must not be read.
    if (run == n) break;
    out.append(t.bytes[p[run]], t.length[p[run]]);
    i = run + 1;
  }
}

bool IsPrintableAscii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

void AppendEncodedWords(std::string& out, std::string_view utf8, size_t column) {
  constexpr size_t kLineWidth = 78;
  constexpr size_t kFrame = 12;  // "=?utf-8?b?" and "?="
  constexpr size_t kLeastBytes = 3;  // the longest character made here
  size_t pos = 0;
  bool first = true;
  // Runs at least once, so empty text still gives one empty encoded word.
  do {
    const size_t room = kLineWidth > column + kFrame ? kLineWidth - column - kFrame : 0;
    // Base64 takes 4 characters for 3 bytes. From column 9, room is 57, so 42 bytes make 56
    // characters and the line is 77 wide. The minimum keeps the loop moving when column leaves no
    // room, at the price of a longer line.
    size_t take = std::max(room / 4 * 3, kLeastBytes);
    // A cut inside a character moves back to its first byte, since each encoded word must decode
    // by itself.
    if (take >= utf8.size() - pos) {
      take = utf8.size() - pos;
    } else {
      while (take > 1 && IsContinuation(utf8[pos + take])) --take;
    }
    if (!first) out.append("\n ");
    out.append("=?utf-8?b?");
    AppendBase64(out, utf8.substr(pos, take));
    out.append("?=");
    pos += take;
    first = false;
    column = 1;
  } while (pos < utf8.size());
}

void AppendQuotedPrintableLine(std::string& out, std::string_view utf8) {
  constexpr size_t kWidth = 75;  // leaves room for the soft break's "="
  size_t column = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    const bool last = i + 1 == utf8.size();
    // A blank at the end of the line is coded, because mail transport may strip it.
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
    if (column == 0 && (c == '>' || c == 'F')) literal = false;
    const size_t width = literal ? 1 : 3;
    if (column + width > kWidth) {
      out.append("=\n");
      column = 0;
      // The break has put this byte in column 0, where the rule above holds again; its three
      // characters fit on the fresh line.
      if (c == '>' || c == 'F') literal = false;
    }
    if (literal) {
      out.push_back(static_cast<char>(c));
      column += 1;
    } else {
      out.push_back('=');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      column += 3;
    }
  }
  out.push_back('\n');
}

std::string Digest128(std::string_view bytes) {
  std::string hex;
  AppendDigest128(hex, bytes);
  return hex;
}

namespace {

constexpr uint64_t kDigestC1 = 0x87C37B91114253D5ull;
constexpr uint64_t kDigestC2 = 0x4CF5AD432745937Full;

// Folds one 16-byte block, as the two words k1 and k2, into the lanes.
void MixBlock(uint64_t& h1, uint64_t& h2, uint64_t k1, uint64_t k2) {
  k1 *= kDigestC1;
  k1 = Rotl(k1, 31);
  k1 *= kDigestC2;
  h1 ^= k1;
  // Each lane takes in the other, and h2 below uses the h1 already updated here, so the order of
  // these steps is part of the digest.
  h1 = Rotl(h1, 27) + h2;
  h1 = h1 * 5 + 0x52DCE729;
  k2 *= kDigestC2;
  k2 = Rotl(k2, 33);
  k2 *= kDigestC1;
  h2 ^= k2;
  h2 = Rotl(h2, 31) + h1;
  h2 = h2 * 5 + 0x38495AB5;
}

}  // namespace

void AppendDigest128(std::string& out, std::string_view bytes) {
  // Two 64-bit lanes over 16-byte blocks with multiply-rotate mixing: fast
  // enough to run over every byte of a large archive.
  uint64_t h1 = 0x6E65622D6D61696Cull;
  uint64_t h2 = 0x6369732D6D61696Cull;
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) MixBlock(h1, h2, Load64(p + i), Load64(p + i + 8));
  // Zero padding alone would make a short text and the same text with a NUL added look equal; the
  // length mixed in below makes the difference. When n is a multiple of 16 the tail is all zero
  // and changes nothing.
  char tail[16] = {};
  std::memcpy(tail, p + i, n - i);
  h1 ^= Rotl(Load64(tail) * kDigestC1, 31) * kDigestC2;
  h2 ^= Rotl(Load64(tail + 8) * kDigestC2, 33) * kDigestC1;
  h1 ^= n;
  h2 ^= n;
  h1 += h2;
  h2 += h1;
  h1 = Finish(h1);
  h2 = Finish(h2);
  h1 += h2;
  h2 += h1;
  for (uint64_t h : {h1, h2})
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back("0123456789abcdef"[(h >> shift) & 15]);
}

}  // namespace neb
