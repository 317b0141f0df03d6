#include "util/dates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace neb {
namespace {

// Sets SOURCE_DATE_EPOCH (nullptr: removes it) for the length of a test.
class PinnedClock {
 public:
  explicit PinnedClock(const char* seconds) {
    const char* old = getenv("SOURCE_DATE_EPOCH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (seconds)
      setenv("SOURCE_DATE_EPOCH", seconds, 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
  }
  ~PinnedClock() {
    if (had_)
      setenv("SOURCE_DATE_EPOCH", old_.c_str(), 1);
    else
      unsetenv("SOURCE_DATE_EPOCH");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(DatesTest, NewYear2000) {
  PinnedClock clock("946684805");  // 2000-01-01 00:00:05 UTC
  EXPECT_EQ(TodayText(), "01/01/00");
  EXPECT_EQ(NowText(), "00:00:05");
}

TEST(DatesTest, EveningTimeAndLeadingZeros) {
  PinnedClock clock("731365624");  // 1993-03-05 21:07:04 UTC
  EXPECT_EQ(TodayText(), "03/05/93");
  EXPECT_EQ(NowText(), "21:07:04");
}

TEST(DatesTest, ShapesOfTheLiveClock) {
  PinnedClock clock(nullptr);
  const std::string today = TodayText(), now = NowText();
  ASSERT_EQ(today.size(), 8u);
  EXPECT_EQ(today[2], '/');
  EXPECT_EQ(today[5], '/');
  ASSERT_EQ(now.size(), 8u);
  EXPECT_EQ(now[2], ':');
  EXPECT_EQ(now[5], ':');
}

TEST(DatesTest, MonthName) {
  struct Case {
    const char* date;
    const char* want;
  } cases[] = {
      {"01/01/00", "January  "}, {"02/28/93", "February "}, {"05/01/93", "May      "},
      {"09/30/93", "September"}, {"12/31/99", "December "}, {"  /  /  ", "         "},
      {"00/01/93", "         "}, {"13/01/93", "         "}, {"", "         "},
      {"7/", "         "},
  };
  for (const Case& c : cases) EXPECT_EQ(MonthName(c.date), c.want) << '"' << c.date << '"';
}

}  // namespace
}  // namespace neb
