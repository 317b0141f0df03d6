// Date and time texts from the platform clock.
#include "util/dates.h"

#include <string>

#include "platform/clock.h"
#include "util/text.h"

namespace neb {

namespace {

std::string TwoDigits(int value) {
  // Keeps the last two digits, so the year 1993 gives 93 and 2000 gives 00.
  value %= 100;
  // The remainder takes the sign of the value: -7 becomes 93 here, where a negative digit would
  // give characters below '0'.
  if (value < 0) value += 100;
  return std::string(1, static_cast<char>('0' + value / 10)) +
         static_cast<char>('0' + value % 10);
}

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

}  // namespace

std::string TodayText() {
  // A single reading keeps the three fields from straddling midnight.
  platform::DateTime now = platform::Now();
  return TwoDigits(now.month) + "/" + TwoDigits(now.day) + "/" + TwoDigits(now.year);
}

std::string NowText() {
  platform::DateTime now = platform::Now();
  return TwoDigits(now.hour) + ":" + TwoDigits(now.minute) + ":" + TwoDigits(now.second);
}

std::string MonthName(std::string_view date) {
  int month = 0;
  // The size test comes first because it guards both indexes. A text that fails leaves month at 0,
  // which the range check below turns into blanks.
  if (date.size() >= 2 && date[0] >= '0' && date[0] <= '9' && date[1] >= '0' && date[1] <= '9')
    month = (date[0] - '0') * 10 + (date[1] - '0');
  if (month < 1 || month > 12) return std::string(9, ' ');
  return PadRight(kMonthNames[month - 1], ' ', 9);
}

}  // namespace neb
