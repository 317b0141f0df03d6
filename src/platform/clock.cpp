// The clock: local time, or the instant in SOURCE_DATE_EPOCH in UTC.
#include "platform/clock.h"

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <limits>

namespace neb::platform {
namespace {

// The value of SOURCE_DATE_EPOCH when it is a whole number of seconds
// (digits only, at least one, not too large for time_t).
bool EpochFromEnvironment(time_t* out) {
  const char* text = getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return false;
  constexpr auto kMax = std::numeric_limits<time_t>::max();
  time_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const int digit = *p - '0';
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

}  // namespace

DateTime Now() {
  time_t t = 0;
  tm parts{};
  bool ok;
  if (EpochFromEnvironment(&t)) {
    ok = gmtime_r(&t, &parts) != nullptr;
  } else {
    t = time(nullptr);
    ok = localtime_r(&t, &parts) != nullptr;
  }
  if (!ok) return DateTime{1980, 1, 1, 0, 0, 0};  // beyond what tm can hold
  // tm_sec may read 60 during a leap second; DOS times stop at 59.
  return DateTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour,        parts.tm_min,     parts.tm_sec > 59 ? 59 : parts.tm_sec};
}

}  // namespace neb::platform
