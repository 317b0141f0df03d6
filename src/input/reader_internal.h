// The reader's steps below whole lines, which ReaderReadLine is made of:
// the current byte, skips, and reads up to any set of delimiters. Only the
// reader's tests take them one by one.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "input/reader.h"

namespace neb {

using Delimiters = std::bitset<256>;

/// {13, 10}: the line ends the parser reads up to.
constexpr Delimiters LineEnds() { return Delimiters((1ULL << 13) | (1ULL << 10)); }

/// The current byte; 0 when all loaded data is used.
uint8_t ReaderChar(const MessageReader& r);

/// Moves forward n bytes.
void ReaderSkip(MessageReader& r, uint8_t n);
/// Skips one CR and then one LF, where present.
void ReaderSkipLineEnd(MessageReader& r);
/// The bytes up to the first delimiter or the end of the file, cut to 255;
/// the delimiter is not consumed. A copy of ReaderReadUntilView, for tests.
std::string ReaderReadUntil(MessageReader& r, const Delimiters& delims);
/// As ReaderReadUntil, but a view of the bytes, valid until the reader's
/// next call: the parser reads millions of lines without a copy each.
std::string_view ReaderReadUntilView(MessageReader& r, const Delimiters& delims);

}  // namespace neb
