#include "platform/clock.h"

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace neb::platform {
namespace {

// Sets SOURCE_DATE_EPOCH for one test and puts the old value back.
class EpochVariable {
 public:
  explicit EpochVariable(const char* value) {
    if (const char* old = getenv("SOURCE_DATE_EPOCH")) old_ = old;
    if (value)
      setenv("SOURCE_DATE_EPOCH", value, 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
  }
  ~EpochVariable() {
    if (old_)
      setenv("SOURCE_DATE_EPOCH", old_->c_str(), 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
  }

 private:
  std::optional<std::string> old_;
};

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

TEST(ClockTest, SourceDateEpochIsUtc) {
  EpochVariable v("946684805");
  const DateTime d = Now();
  EXPECT_EQ(d.year, 2000);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 1);
  EXPECT_EQ(d.hour, 0);
  EXPECT_EQ(d.minute, 0);
  EXPECT_EQ(d.second, 5);
}

TEST(ClockTest, SourceDateEpochIgnoresTheTimeZone) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "EST5EDT", 1);
  tzset();
  {
    EpochVariable v("1700000000");  // 2023-11-14 22:13:20 UTC
    EXPECT_TRUE(Same(Now(), DateTime{2023, 11, 14, 22, 13, 20}));
  }
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ClockTest, ZeroIsTheEpoch) {
  EpochVariable v("0");
  EXPECT_TRUE(Same(Now(), DateTime{1970, 1, 1, 0, 0, 0}));
}

TEST(ClockTest, LeapDay) {
  EpochVariable v("951825599");  // 2000-02-29 11:59:59 UTC
  EXPECT_TRUE(Same(Now(), DateTime{2000, 2, 29, 11, 59, 59}));
}

TEST(ClockTest, WithoutTheVariableLocalTime) {
  EpochVariable v(nullptr);
  ExpectLocalTime();
}

class ClockBadValueTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ClockBadValueTest, IsIgnored) {
  EpochVariable v(GetParam());
  ExpectLocalTime();
}

INSTANTIATE_TEST_SUITE_P(Values, ClockBadValueTest,
                         ::testing::Values("", "abc", "946684805x", "12abc", "-5", "+5", " 5",
                                           "5 ", "1.5", "0x10",
                                           "99999999999999999999999999999"));

}  // namespace
}  // namespace neb::platform
