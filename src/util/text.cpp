// Text utilities. Every result is cut to kMaxText characters;
// widths and counts outside their ranges are clamped.
#include "util/text.h"
#include "util/text_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace neb {

namespace {

std::string Cut(std::string s) {
  // A copy of the prefix rather than a cut in place: GCC 12's whole-program
  // build misreads the in-place cut of a short string as an overflow.
  if (s.size() > kMaxText) return s.substr(0, kMaxText);
  return s;
}

std::string Cut(std::string_view s) {
  return std::string(s.substr(0, std::min(s.size(), kMaxText)));
}

size_t ClampCount(int64_t n) {
  if (n < 0) return 0;
  if (n > static_cast<int64_t>(kMaxText)) return kMaxText;
  return static_cast<size_t>(n);
}

std::string AlignRight(std::string digits, int width) {
  size_t w = ClampCount(width);
  if (digits.size() < w) digits.insert(0, w - digits.size(), ' ');
  return Cut(std::move(digits));
}

char UpperChar(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

constexpr std::string_view kMonthTable = "JAN,FEB,MAR,APR,MAY,JUN,JUL,AUG,SEP,OCT,NOV,DEC,";

}  // namespace

std::string RepeatChar(char ch, int count) { return std::string(ClampCount(count), ch); }

int LastPos(std::string_view text, char ch) {
  size_t p = text.rfind(ch);
  return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

std::string StripChar(std::string_view text, char ch, char mode) {
  char m = static_cast<char>(mode >= 'a' && mode <= 'z' ? mode - 'a' + 'A' : mode);
  if (m != 'L' && m != 'T' && m != 'B' && m != 'A') return Cut(text);
  std::string_view t = text;
  if (m == 'L' || m == 'B' || m == 'A') {
    size_t p = t.find_first_not_of(ch);
    t = p == std::string_view::npos ? std::string_view() : t.substr(p);
  }
  if (m == 'T' || m == 'B' || m == 'A') {
    size_t p = t.find_last_not_of(ch);
    t = p == std::string_view::npos ? std::string_view() : t.substr(0, p + 1);
  }
  if (m != 'A') return Cut(t);
  std::string out;
  out.reserve(t.size());
  for (char c : t)
    if (c != ch) out.push_back(c);
  return Cut(std::move(out));
}

std::string IfText(bool flag, std::string_view a, std::string_view b) { return Cut(flag ? a : b); }

std::string PadRight(std::string_view text, char fill, int width) {
  std::string out;
  AppendPadRight(out, text, fill, width);
  return out;
}

void AppendPadRight(std::string& out, std::string_view text, char fill, int width) {
  size_t w = ClampCount(width);
  size_t n = std::min(text.size(), w);
  out.append(text.substr(0, n));
  out.append(w - n, fill);
}

std::string ReplaceChar(std::string_view text, char old_ch, char new_ch) {
  std::string out = Cut(text);
  for (char& c : out)
    if (c == old_ch) c = new_ch;
  return out;
}

char LowerChar(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string LowerText(std::string_view text) {
  std::string out = Cut(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string UpperText(std::string_view text) {
  std::string out = Cut(text);
  UpperFrom(out, 0);
  return out;
}

void UpperFrom(std::string& out, size_t from) {
  char* p = out.data();  // a plain pointer lets the loop run on many bytes at once
  for (size_t k = from, n = out.size(); k < n; ++k) p[k] = UpperChar(p[k]);
}

std::string LeftText(std::string_view text, int count) {
  return Cut(text.substr(0, std::min(text.size(), ClampCount(count))));
}

std::string RightText(std::string_view text, int count) {
  size_t n = ClampCount(count);
  if (n >= text.size()) return Cut(text);  // any larger count gives the whole text
  return Cut(text.substr(text.size() - n));
}

std::string FitText(std::string_view text, int width) {
  std::string out;
  AppendFitText(out, text, width);
  return out;
}

void AppendFitText(std::string& out, std::string_view text, int width) {
  size_t w = ClampCount(width);
  if (w == 0) return;
  // Trimmed here rather than with StripChar, whose result is already cut:
  // an overlong text must still show the cut marker.
  size_t end = text.find_last_not_of(' ');
  std::string_view t = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  if (t.size() > w) {
    out.append(t.substr(0, w - 1));
    out.push_back('\x10');
    return;
  }
  AppendPadRight(out, t, ' ', static_cast<int>(w));
}

std::string IntText(int64_t value, int width) {
  std::string out;
  AppendIntText(out, value, width);
  return out;
}

void AppendIntText(std::string& out, int64_t value, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const size_t n = static_cast<size_t>(end - digits);
  // At most 20 digits: never beyond the longest text, whatever the width.
  size_t w = ClampCount(width);
  if (n < w) out.append(w - n, ' ');
  out.append(digits, n);
}

std::string RealText(double value, int width, int decimals) {
  int d = decimals < 0 ? 0 : decimals > 30 ? 30 : decimals;
  std::string text;
  double scaled = value * std::pow(10.0, d);
  if (std::isfinite(scaled) && std::fabs(scaled) < 1e15) {
    // Half away from zero on the decimal value: the product of a binary
    // fraction and 10^d may land a few ulps below an exact half (3.125 is
    // exact, 1.005 is not), so nudge the magnitude up by a relative 1e-12.
    double mag = std::round(std::fabs(scaled) * (1.0 + 1e-12));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", mag);
    std::string digits = buf;
    if (d > 0) {
      if (digits.size() <= static_cast<size_t>(d)) digits.insert(0, d + 1 - digits.size(), '0');
      digits.insert(digits.size() - d, ".");
    }
    text = (value < 0 && mag != 0 ? "-" : "") + digits;
  } else {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", d, value);
    text = buf;
  }
  return AlignRight(std::move(text), width);
}

std::string SortableDate(std::string_view date) {
  std::string out;
  AppendSortableDate(out, date);
  return out;
}

void AppendSortableDate(std::string& out, std::string_view date) {
  char sortable[kSortableDateRoom];
  out.append(sortable, PutSortableDate(date, sortable));
}

size_t PutSortableDate(std::string_view date, char* out) {
  std::string_view d = date.substr(0, std::min<size_t>(date.size(), 10));
  char m[3];
  size_t m_size = d.size() > 3 ? std::min<size_t>(d.size() - 3, 3) : 0;
  for (size_t k = 0; k < m_size; ++k) m[k] = UpperChar(d[3 + k]);
  size_t p = 0;
  if (m_size > 0) {
    size_t at = kMonthTable.find(std::string_view(m, m_size));
    p = at == std::string_view::npos ? 0 : at + 1;
  }
  int month = static_cast<int>(p / 4) + 1;  // 1 to 13
  const std::string_view year = d.size() > 2 ? d.substr(d.size() - 2) : d;
  const std::string_view day = d.substr(0, std::min<size_t>(d.size(), 2));
  char* at = out;
  at = std::copy(year.begin(), year.end(), at);
  *at++ = static_cast<char>('0' + month / 10);
  *at++ = static_cast<char>('0' + month % 10);
  at = std::copy(day.begin(), day.end(), at);
  return static_cast<size_t>(at - out);
}

std::string PopListItem(std::string& list) {
  size_t p = list.find(',');
  std::string item;
  if (p == std::string::npos) {
    item = list;
    list.clear();
  } else {
    item = list.substr(0, p);
    list.erase(0, p + 1);
  }
  return Cut(std::move(item));
}

}  // namespace neb
