// Today's date, the current time and month names as texts, in the fixed
// forms the headings and the signature message print.
#pragma once

#include <string>
#include <string_view>

namespace neb {

/// Today as MM/DD/YY.
std::string TodayText();
/// Now as HH:MM:SS, 24-hour clock.
std::string NowText();
/// English name of month MM of an MM/DD/YY text, padded to 9 characters;
/// 9 blanks when the month is not 01 to 12.
std::string MonthName(std::string_view date);

}  // namespace neb
