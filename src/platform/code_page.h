// Code page 437, the system's character set, in UTF-8: the forms of its
// 256 bytes and of the glyphs it shows for control bytes, as tables made
// when the program is compiled, so that other tables can be built on them.
#pragma once

#include <string_view>

namespace neb::platform {

namespace code_page {

// Unicode code points of code page 437 bytes 0x80 to 0xFF.
inline constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Unicode code points of the glyphs code page 437 shows for bytes 1 to 31.
inline constexpr char16_t kCp437Low[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};

// UTF-8 forms of all 256 bytes: bytes below 0x80 stand for themselves.
struct Utf8Table {
  char bytes[256][3];
  unsigned char length[256];
};

// Puts the UTF-8 form of `cp` (below 0x10000) at `out`; returns its length.
constexpr unsigned char EncodeUtf8(unsigned cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (cp >> 12));
  out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

constexpr Utf8Table MakeUtf8Table() {
  Utf8Table t{};
  for (unsigned b = 0; b < 256; ++b)
    t.length[b] = EncodeUtf8(b < 0x80 ? b : kCp437High[b - 0x80], t.bytes[b]);
  return t;
}

constexpr Utf8Table MakeGlyphTable() {
  Utf8Table t{};
  for (unsigned b = 1; b < 32; ++b) t.length[b] = EncodeUtf8(kCp437Low[b], t.bytes[b]);
  return t;
}

inline constexpr Utf8Table kUtf8 = MakeUtf8Table();
inline constexpr Utf8Table kGlyphs = MakeGlyphTable();  // length 0 outside 1 to 31

}  // namespace code_page

/// The UTF-8 form of one code page 437 byte (bytes below 0x80 unchanged).
constexpr std::string_view Cp437ToUtf8(unsigned char byte) {
  return std::string_view(code_page::kUtf8.bytes[byte], code_page::kUtf8.length[byte]);
}

/// The UTF-8 form of the glyph that code page 437 shows for a control byte
/// (1 to 31); empty for any other byte.
constexpr std::string_view ControlGlyph(unsigned char byte) {
  return std::string_view(code_page::kGlyphs.bytes[byte], code_page::kGlyphs.length[byte]);
}

}  // namespace neb::platform
