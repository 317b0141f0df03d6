// Text forms of Internet mail for the export: code page 437 bytes as UTF-8
// with a glyph for every control byte, RFC 2047 encoded words, quoted-
// printable lines, and the 128-bit digest that names a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/code_page.h"

namespace neb {

/// Appends the UTF-8 form of code page 437 `text`. Tab and form feed stay
/// as they are; every other control byte, NUL and 0x7F included, becomes
/// its code page 437 glyph (NUL, which has none, becomes U+2400).
void AppendUtf8(std::string& out, std::string_view text);

/// The position of the first byte of p[0..n) that is not printable ASCII
/// (below 0x20 or from 0x7F on: line ends, controls, code page 437
/// letters), or n. Scans 16 bytes at a time, since every body byte passes.
size_t FindSpecialByte(const char* p, size_t n);

/// The UTF-8 form of one code page 437 byte, as AppendUtf8 writes it.
constexpr std::string_view Utf8Of(unsigned char byte) {
  // NUL and DEL have no glyph on the console; in a mail body they show as
  // U+2400 (the NUL symbol) and U+2302 (the house code page 437 draws).
  if (byte == 0) return "\xE2\x90\x80";
  if (byte == 0x7F) return "\xE2\x8C\x82";
  // Tab and form feed mean layout in a mail body too.
  if (byte < 0x20 && byte != 0x09 && byte != 0x0C) return platform::ControlGlyph(byte);
  return platform::Cp437ToUtf8(byte);
}

/// True when `text` is printable ASCII (blank to tilde) only.
bool IsPrintableAscii(std::string_view text);

/// Appends `utf8` as RFC 2047 encoded words (UTF-8, base64), each line at
/// most 78 characters when the first starts at column `column`; the words
/// are separated by a line end and a blank, which readers drop.
void AppendEncodedWords(std::string& out, std::string_view utf8, size_t column);

/// Appends one line of `utf8` in quoted-printable form with LF line ends,
/// broken softly before 76 characters. A line never starts with ">" or
/// "F", so no line of the result can be taken for an mbox "From " line.
void AppendQuotedPrintableLine(std::string& out, std::string_view utf8);

/// A 128-bit digest of `bytes`, as 32 lower-case hex digits. Equal bytes
/// give equal digests on every run and every host.
std::string Digest128(std::string_view bytes);
/// Appends Digest128(bytes) to `out`.
void AppendDigest128(std::string& out, std::string_view bytes);

}  // namespace neb
