// Small pure functions on the system's texts: cut, pad, fit, trim, convert
// numbers, and turn header dates into sortable keys. Texts are single-byte
// strings; no function returns more than 255 characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace neb {

/// Longest text the system produces.
inline constexpr size_t kMaxText = 255;

/// Count copies of ch.
std::string RepeatChar(char ch, int count);
/// 1-based position of the last ch in text, 0 when absent.
int LastPos(std::string_view text, char ch);
/// Removes ch by mode: L leading run, T trailing run, B both, A all.
std::string StripChar(std::string_view text, char ch, char mode);
/// a when flag, else b.
std::string IfText(bool flag, std::string_view a, std::string_view b);
/// Exactly width characters: cut, or filled with fill.
std::string PadRight(std::string_view text, char fill, int width);
/// Every old_ch replaced by new_ch.
std::string ReplaceChar(std::string_view text, char old_ch, char new_ch);
/// A-Z to a-z; every other byte unchanged.
char LowerChar(char ch);
/// LowerChar on every character.
std::string LowerText(std::string_view text);
/// a-z to A-Z; every other byte unchanged.
std::string UpperText(std::string_view text);
/// The first count characters.
std::string LeftText(std::string_view text, int count);
/// The last count characters; the whole text when count exceeds its length.
std::string RightText(std::string_view text, int count);
/// Trailing blanks dropped, then padded to width or cut to width-1 + 0x10.
std::string FitText(std::string_view text, int width);
/// Decimal, right-aligned in width columns; wider numbers written whole.
std::string IntText(int64_t value, int width);
/// Fixed point with `decimals` digits (half away from zero), right-aligned.
std::string RealText(double value, int width, int decimals);
/// DD-Mon-YY to YYMMDD; an unknown month counts as 01. The product writes
/// it in place (PutSortableDate); this form is the tests' seam.
std::string SortableDate(std::string_view date);
/// Room that PutSortableDate needs.
inline constexpr size_t kSortableDateRoom = 6;
/// Writes SortableDate(date) at out (kSortableDateRoom bytes at most) and
/// returns its length.
size_t PutSortableDate(std::string_view date, char* out);
/// Removes and returns the first item of a comma-separated list.
std::string PopListItem(std::string& list);

}  // namespace neb
