/*
 * Checks the text functions by comparing their results with literal texts and lengths, with most
 * weight on the edges: negative and oversized counts, empty texts, and bytes just outside the
 * letter ranges. Tables drive the cases where several inputs interact. The appending forms are
 * compared with the plain forms, so their expected values rest on the literal checks of those
 * plain forms. The tests share no state, and each can run alone.
 */
#include "util/text.h"
#include "util/text_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace neb {
namespace {

TEST(TextTest, RepeatChar) {
  EXPECT_EQ(RepeatChar('.', 0), "");
  EXPECT_EQ(RepeatChar('-', 3), "---");
  EXPECT_EQ(RepeatChar('x', -4), "");
  EXPECT_EQ(RepeatChar('x', 300).size(), 255u);
}

TEST(TextTest, LastPos) {
  // Positions count from 1, which leaves 0 free to mean absent; the last blank here is at index
  // 14, so the result is 15.
  EXPECT_EQ(LastPos("From:  Ann Lee [7,1]", ' '), 15);
  EXPECT_EQ(LastPos("abc", 'a'), 1);
  EXPECT_EQ(LastPos("abc", 'z'), 0);
  EXPECT_EQ(LastPos("", ' '), 0);
}

TEST(TextTest, StripCharModes) {
  struct Case {
    const char* text;
    char mode;
    const char* want;
  } cases[] = {
      {"  ab  ", 'L', "ab  "}, {"  ab  ", 'T', "  ab"}, {"  ab  ", 'B', "ab"},
      {"  ab  ", 'A', "ab"},   {"  ab  ", 'x', "  ab  "}, {"  ab  ", 'l', "ab  "},
      {"  ab  ", 't', "  ab"}, {"   ", 'L', ""},         {"   ", 'T', ""},
      {"   ", 'B', ""},        {"   ", 'A', ""},         {"a b c", 'A', "abc"},
      {"a b c", 'B', "a b c"}, {"", 'A', ""},
  };
  // A mode outside L, T, B and A, such as 'x', returns the text untrimmed, and lower-case modes
  // act as their capitals.
  for (const Case& c : cases)
    EXPECT_EQ(StripChar(c.text, ' ', c.mode), c.want) << '"' << c.text << "\" mode " << c.mode;
  EXPECT_EQ(StripChar("xxaxbxx", 'x', 'a'), "ab");
}

TEST(TextTest, IfText) {
  EXPECT_EQ(IfText(true, "exists", "new"), "exists");
  EXPECT_EQ(IfText(false, "exists", "new"), "new");
}

TEST(TextTest, PadRight) {
  EXPECT_EQ(PadRight("abc", ' ', 0), "");
  EXPECT_EQ(PadRight("abcdef", ' ', 3), "abc");
  EXPECT_EQ(PadRight("ab", '*', 5), "ab***");
  EXPECT_EQ(PadRight("ab", ' ', -1), "");
  EXPECT_EQ(PadRight("ab", ' ', 1000).size(), 255u);
}

TEST(TextTest, ReplaceAndCase) {
  EXPECT_EQ(ReplaceChar("a.b.c", '.', '/'), "a/b/c");
  EXPECT_EQ(LowerChar('Q'), 'q');
  EXPECT_EQ(LowerChar('@'), '@');
  // '@' and '[' are the neighbours of 'A' and 'Z', so a range check off by one would change them.
  EXPECT_EQ(LowerChar('['), '[');
  EXPECT_EQ(LowerChar('\x8E'), '\x8E');
  EXPECT_EQ(LowerText("C:\\MAIL\\CisMail.MES"), "c:\\mail\\cismail.mes");
  EXPECT_EQ(UpperText("abc xyz `{ \x84"), "ABC XYZ `{ \x84");
}

TEST(TextTest, LeftText) {
  EXPECT_EQ(LeftText("hello", 2), "he");
  EXPECT_EQ(LeftText("hello", 9), "hello");
  EXPECT_EQ(LeftText("hello", 0), "");
  EXPECT_EQ(LeftText("hello", -3), "");
}

TEST(TextTest, RightText) {
  EXPECT_EQ(RightText("05-Mar-93", 2), "93");
  EXPECT_EQ(RightText("05-Mar-93", 0), "");
  EXPECT_EQ(RightText("05-Mar-93", 9), "05-Mar-93");
  // A count one past the length must take the whole-text path: the start is an unsigned size minus
  // count, which would wrap around.
  EXPECT_EQ(RightText("05-Mar-93", 10), "05-Mar-93");
  EXPECT_EQ(RightText("05-Mar-93", 50), "05-Mar-93");
  EXPECT_EQ(RightText("", 2), "");
}

TEST(TextTest, FitText) {
  EXPECT_EQ(FitText("Hello   ", 5), "Hello");
  EXPECT_EQ(FitText("Hello   ", 4), "Hel\x10");
  EXPECT_EQ(FitText("", 3), "   ");
  EXPECT_EQ(FitText("  ab", 6), "  ab  ");
  // Width 1 keeps w - 1 = 0 characters, so only the marker remains.
  EXPECT_EQ(FitText("abc", 1), "\x10");
}

TEST(TextTest, IntText) {
  struct Case {
    int64_t value;
    int width;
    const char* want;
  } cases[] = {
      {7, 3, "  7"},   {123, 2, "123"}, {-5, 3, " -5"}, {0, 1, "0"},
      {1000, 3, "1000"}, {42, 0, "42"}, {-2147483648LL, 1, "-2147483648"},
  };
  for (const Case& c : cases) EXPECT_EQ(IntText(c.value, c.width), c.want) << c.value;
  EXPECT_EQ(IntText(1, 400).size(), 255u);
}

TEST(TextTest, RealTextRoundsHalfAwayFromZero) {
  struct Case {
    double value;
    int width, decimals;
    const char* want;
  } cases[] = {
      {75.0 / 24, 1, 2, "3.13"},     {1000.0 / 75, 1, 2, "13.33"}, {75.0 / 74, 1, 2, "1.01"},
      {75.0 / 10, 1, 2, "7.50"},     {75.0 / 75, 1, 2, "1.00"},   {100.0 / 75, 1, 2, "1.33"},
      {-3.125, 1, 2, "-3.13"},       {2.5, 1, 0, "3"},            {-2.5, 1, 0, "-3"},
      {0.004, 1, 2, "0.00"},         {-0.004, 1, 2, "0.00"},      {0.05, 1, 1, "0.1"},
      {7.5, 8, 2, "    7.50"},       {123456.789, 3, 1, "123456.8"}, {0.0, 1, 3, "0.000"},
      {1e20, 1, 2, "100000000000000000000.00"},
  };
  // 75.0 / 24 is 3.125, scaled to 312.5 and rounded to 313, giving 3.13. -0.004 rounds to
  // magnitude 0 and loses its sign. 1e20 scales past 1e15 and is printed by snprintf directly.
  for (const Case& c : cases)
    EXPECT_EQ(RealText(c.value, c.width, c.decimals), c.want) << c.value;
}

TEST(TextTest, SortableDate) {
  EXPECT_EQ(SortableDate("05-Mar-93"), "930305");
  EXPECT_EQ(SortableDate("31-dec-99"), "991231");
  EXPECT_EQ(SortableDate("01-Xyz-93"), "930101");
  EXPECT_EQ(SortableDate("15-Jan-00"), "000115");
  // The tenth character is the blank after the year, so the last two are "2 ", followed by month
  // 10 and day 15.
  EXPECT_EQ(SortableDate("15-Oct-92 trailing"), "2 1015");  // only the first 10 count
  EXPECT_EQ(SortableDate("12"), "120112");
  // Year and day are empty here, but the month is still written, as 01.
  EXPECT_EQ(SortableDate(""), "01");
}

// The "pre" prefix shows that existing contents survive, which the plain forms, starting from an
// empty string, cannot show.
TEST(TextTest, AppendVariantsAddWhatTheTextFunctionsReturn) {
  const std::string texts[] = {"", "ab", "Hello   ", "05-Mar-93", "1-n,f-9", std::string(300, 'q')};
  for (const std::string& t : texts) {
    for (int width : {-1, 0, 1, 4, 30, 300}) {
      std::string out = "pre";
      AppendPadRight(out, t, '*', width);
      EXPECT_EQ(out, "pre" + PadRight(t, '*', width)) << t << " " << width;
      out = "pre";
      AppendFitText(out, t, width);
      EXPECT_EQ(out, "pre" + FitText(t, width)) << t << " " << width;
      out = "pre";
      AppendIntText(out, static_cast<int64_t>(t.size()) - 3, width);
      EXPECT_EQ(out, "pre" + IntText(static_cast<int64_t>(t.size()) - 3, width)) << width;
    }
    std::string out = "pre";
    AppendSortableDate(out, t);
    EXPECT_EQ(out, "pre" + SortableDate(t)) << t;
    // UpperText cuts at 255 characters while UpperFrom keeps the length, so the 300-character text
    // would differ.
    if (t.size() <= 255) {
      out = "pre" + t;
      UpperFrom(out, 3);
      EXPECT_EQ(out, "pre" + UpperText(t));
    }
  }
  // ",FE" is found at index 3 of the month list, and (3 + 1) / 4 + 1 gives month 2.
  EXPECT_EQ(SortableDate("01-,fe-93"), "930201");  // month names are found inside the list
}

TEST(TextTest, PopListItem) {
  std::string list = "mes,msg";
  EXPECT_EQ(PopListItem(list), "mes");
  EXPECT_EQ(list, "msg");
  EXPECT_EQ(PopListItem(list), "msg");
  EXPECT_EQ(list, "");
  // An empty list yields an empty item, just as a leading comma does, so callers must test the
  // list itself to know when to stop.
  EXPECT_EQ(PopListItem(list), "");
  EXPECT_EQ(list, "");
  list = ",x";
  EXPECT_EQ(PopListItem(list), "");
  EXPECT_EQ(list, "x");
}

TEST(TextTest, ResultsNeverExceed255) {
  const std::string long_text(400, 'a');
  EXPECT_EQ(LowerText(long_text).size(), 255u);
  EXPECT_EQ(StripChar(long_text, ' ', 'B').size(), 255u);
  EXPECT_EQ(RightText(long_text, 255).size(), 255u);
  EXPECT_EQ(FitText(long_text, 255).size(), 255u);
  // The marker appears only because the fit measures the uncut text; cut to 255 first, it would
  // seem to fit exactly.
  EXPECT_EQ(FitText(long_text, 255).back(), '\x10');
}

}  // namespace
}  // namespace neb
