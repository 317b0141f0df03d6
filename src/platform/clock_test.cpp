/*
 * Checks both paths through Now(): a usable SOURCE_DATE_EPOCH must give a fixed UTC time, and a
 * missing or malformed one must fall back to the local clock. The fixed cases compare against a
 * literal date, while the fallback cases share ExpectLocalTime, which reads the system clock
 * directly. Each test sets up the environment through ScopedEnv before calling Now(), because
 * Now() reads the variable afresh on every call.
 */
#include "platform/clock.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/test_util.h"

namespace neb::platform {
namespace {

bool Same(const DateTime& a, const DateTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

DateTime LocalNow() {
  const time_t t = time(nullptr);
  tm parts{};
  localtime_r(&t, &parts);
  return DateTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

// Now() matches the local clock (read before and after, in case the second
// changes in between).
void ExpectLocalTime() {
  const DateTime before = LocalNow();
  const DateTime now = Now();
  const DateTime after = LocalNow();
  EXPECT_TRUE(Same(now, before) || Same(now, after))
      << now.year << "-" << now.month << "-" << now.day << " " << now.hour << ":" << now.minute
      << ":" << now.second;
}

// SOURCE_DATE_EPOCH pins the clock to that second, read in UTC whatever
// the time zone says.
struct EpochCase {
  const char* name;
  const char* seconds;
  const char* tz;
  DateTime want;
};

class ClockEpochTest : public ::testing::TestWithParam<EpochCase> {};

TEST_P(ClockEpochTest, GivesThatSecondInUtc) {
  const EpochCase& c = GetParam();
  testing::ScopedEnv tz("TZ", c.tz);
  testing::ScopedEnv epoch("SOURCE_DATE_EPOCH", c.seconds);
  const DateTime d = Now();
  EXPECT_TRUE(Same(d, c.want)) << d.year << "-" << d.month << "-" << d.day << " " << d.hour << ":"
                               << d.minute << ":" << d.second;
}

// 1700000000 is 22:13:20 in UTC but 17:13:20 in EST5EDT, so a conversion through local time would
// fail that case. Zero has to count as a set value, not as a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockEpochTest,
    ::testing::Values(EpochCase{"NewYear2000", "946684805", "UTC0", {2000, 1, 1, 0, 0, 5}},
                      EpochCase{"EasternZoneIgnored", "1700000000", "EST5EDT",
                                {2023, 11, 14, 22, 13, 20}},
                      EpochCase{"ZeroIsTheEpoch", "0", "UTC0", {1970, 1, 1, 0, 0, 0}},
                      EpochCase{"LeapDay", "951825599", "UTC0", {2000, 2, 29, 11, 59, 59}}),
    [](const ::testing::TestParamInfo<EpochCase>& info) { return std::string(info.param.name); });

TEST(ClockTest, WithoutTheVariableLocalTime) {
  testing::ScopedEnv v("SOURCE_DATE_EPOCH", nullptr);
  ExpectLocalTime();
}

class ClockBadValueTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ClockBadValueTest, IsIgnored) {
  testing::ScopedEnv v("SOURCE_DATE_EPOCH", GetParam());
  ExpectLocalTime();
}

// The last value is all digits but too large for time_t, so the overflow check rejects it. "5 "
// and "946684805x" fail only after valid digits have been read, and that partial number must not
// be used.
INSTANTIATE_TEST_SUITE_P(Values, ClockBadValueTest,
                         ::testing::Values("", "abc", "946684805x", "12abc", "-5", "+5", " 5",
                                           "5 ", "1.5", "0x10",
                                           "99999999999999999999999999999"));

}  // namespace
}  // namespace neb::platform
