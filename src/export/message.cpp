// Field by field conversion of one message. Header texts are taken from the
// message's own lines, since the parser's record keeps only their first
// 50, 11 or 60 characters and an Internet address is longer than 11.
#include "export/message.h"

#include <array>
#include <cstdint>

#include "export/mail_text.h"

namespace neb {

namespace {

// The name starts at index 7, behind "From:" and two more characters: blanks, or "!`" in a marked
// message.
constexpr size_t kFromColumn = 7;       // column 8, counted from 0
constexpr size_t kLongestLine = 998;    // RFC 5322 limit, line end excluded
constexpr std::string_view kDatePrefix = "Date:  ";
constexpr std::string_view kMadeUpDomain = "cis.invalid";
constexpr std::string_view kIdDomain = "neb-export.invalid";

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Day 0, 1970-01-01, was a Thursday, so the list starts there and a day count modulo 7 is the
// index.
constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun",
                                                       "Mon", "Tue", "Wed"};  // from 1970-01-01

struct Zone {
  std::string_view name;
  int minutes;
};
// Minutes east of UTC, so the American zones are negative. GMT and UTC have the same 0 as an
// unknown zone, but finding them here sets zone_known and so gives "+0000" instead of "-0000".
constexpr Zone kZones[] = {{"EST", -300}, {"EDT", -240}, {"CST", -360}, {"CDT", -300},
                           {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420},
                           {"GMT", 0},    {"UTC", 0}};

// substr throws when pos lies past the end; this gives an empty view instead, so that a header
// line cut short yields an empty field.
std::string_view From(std::string_view text, size_t pos) {
  return pos < text.size() ? text.substr(pos) : std::string_view();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'z'); }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// Reads 1 to `most` digits from the front of s.
bool TakeNumber(std::string_view& s, size_t least, size_t most, int* value) {
  size_t n = 0;
  int v = 0;
  while (n < s.size() && n < most && IsDigit(s[n])) v = v * 10 + (s[n++] - '0');
  // On failure both s and *value are still as they were, since nothing is taken off before this
  // test.
  if (n < least) return false;
  s.remove_prefix(n);
  *value = v;
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// The blank after the word stays in s and is skipped by the next call. At the end of the text the
// word is empty.
std::string_view TakeWord(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  size_t n = 0;
  while (n < s.size() && s[n] != ' ' && s[n] != '\t') ++n;
  const std::string_view word = s.substr(0, n);
  s.remove_prefix(n);
  return word;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table unchecked; ParseCisDate refuses an unknown month
// before it calls this.
int DaysInMonth(int y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March here, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. Taking 399 off a negative year makes the truncating
  // division round down, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year. 15 Mar 1993 gives doy 14, era 4, yoe 393 and doe 143554, and so
  // day 8474 since 1970; 8474 % 7 is 4, a Monday.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years. Only year, month and day are set;
// the clock and zone keep their defaults.
MailDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days passed so far out of doe before dividing by 365; without that the last
  // days of a leap year would count as the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  MailDate d;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  d.year = static_cast<int>(yoe + era * 400 + (d.month <= 2 ? 1 : 0));
  return d;
}

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Digits come out lowest first and are then written in reverse. The do loop runs once even for 0,
// which gives "0"; v must not be negative.
void AppendNumber(std::string& out, int v) {
  char digits[12];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + v % 10);
  while ((v /= 10) > 0);
  while (n > 0) out.push_back(digits[--n]);
}

void AppendClock(std::string& out, int h, int m, int s) {
  AppendTwoDigits(out, h);
  out.push_back(':');
  AppendTwoDigits(out, m);
  out.push_back(':');
  AppendTwoDigits(out, s);
}

// The remainder of a negative number is negative in C++, so 7 is added before the second modulo:
// day -1, 31 Dec 1969, gives 6, "Wed".
std::string_view Weekday(int64_t days) { return kWeekdays[static_cast<size_t>(((days % 7) + 7) % 7)]; }

// Appends the RFC 5322 form, "Mon, 15 Mar 1993 14:23:00 -0500" ("-0000"
// for an unknown zone).
void AppendRfcDate(std::string& out, const MailDate& d) {
  out += Weekday(DaysFromCivil(d.year, d.month, d.day));
  out += ", ";
  AppendNumber(out, d.day);
  out.push_back(' ');
  out += kMonths[d.month - 1];
  out.push_back(' ');
  AppendNumber(out, d.year);
  out.push_back(' ');
  AppendClock(out, d.hour, d.minute, d.second);
  // The sign is split off first, because AppendTwoDigits can't take negative numbers: -300 becomes
  // 300, written as "-" and "0500".
  const int offset = d.zone < 0 ? -d.zone : d.zone;
  // An unknown zone has offset 0 but takes the minus sign; in RFC 5322 "-0000" says that nothing
  // is known about the local zone.
  out += d.zone < 0 || !d.zone_known ? " -" : " +";
  AppendTwoDigits(out, offset / 60);
  AppendTwoDigits(out, offset % 60);
}

// The zone counts east of UTC, so it is subtracted: 14:23 EST, at -300 minutes, becomes 19:23 UTC.
int64_t Seconds(const MailDate& d) {
  return DaysFromCivil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second -
         int64_t{d.zone} * 60;
}

// Appends the asctime form of the instant in UTC, as mbox "From " lines
// hold it; the Unix epoch when `date` is null.
void AppendAsctime(std::string& out, const MailDate* date) {
  const int64_t seconds = date ? Seconds(*date) : 0;
  // Rounds down for instants before 1970 as well, so that in_day stays within 0 to 86399. Second
  // -1 gives day -1 and in_day 86399, which is 23:59:59 on 31 Dec 1969.
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const auto in_day = static_cast<int>(seconds - days * 86400);
  const MailDate c = CivilFromDays(days);
  out += Weekday(days);
  out.push_back(' ');
  out += kMonths[c.month - 1];
  // asctime pads the day to two columns with a blank, as in "Jan  1".
  out += c.day < 10 ? "  " : " ";
  AppendNumber(out, c.day);
  out.push_back(' ');
  AppendClock(out, in_day / 3600, in_day / 60 % 60, in_day % 60);
  out.push_back(' ');
  AppendNumber(out, c.year);
}

// atext of RFC 5322, less "=" and "?", which a reader could take for the
// start of an encoded word.
bool IsAtomChar(char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-/^_`{|}~").find(c) != std::string_view::npos;
}

// A domain may hold only letters, digits, "-" and single inner dots. The local part may also hold
// "=" and "?", which IsAtomChar leaves out for display names.
bool IsDotAtom(std::string_view s, bool domain) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      // Reading s[i - 1] is in range: a leading dot was refused above, so i is at least 1 at a
      // dot.
      if (s[i - 1] == '.') return false;
    } else if (domain ? !(IsAlnum(c) || c == '-') : !(IsAtomChar(c) || c == '=' || c == '?')) {
      return false;
    }
  }
  return true;
}

// Exactly one "@" is allowed, with a dot-atom on both sides; "eve@@host" fails and ends up with a
// made-up address.
bool IsAddrSpec(std::string_view s) {
  const size_t at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return false;
  return IsDotAtom(s.substr(0, at), false) && IsDotAtom(s.substr(at + 1), true);
}

// Letters and digits of `text` with every other run of bytes made one
// ".", so that any sender ID gives a valid local part.
std::string MadeUpLocalPart(std::string_view text) {
  std::string local;
  for (char c : text) {
    // "INTERNET:eve@@host" becomes "INTERNET.eve.host": a dot goes in only after a letter or
    // digit, so none leads and no two meet, and the loop below drops a trailing one.
    if (IsAlnum(c))
      local.push_back(c);
    else if (!local.empty() && local.back() != '.')
      local.push_back('.');
  }
  while (!local.empty() && local.back() == '.') local.pop_back();
  return local.empty() ? "unknown" : local;
}

// Atoms with single blanks between them, which can stand in a From field without quotes.
// after_blank starts true, so a leading blank fails, and so do an empty name, a double blank and a
// trailing blank. "J. King" fails too, for its dot.
bool IsPhrase(std::string_view name) {
  bool after_blank = true;
  for (char c : name) {
    if (c == ' ') {
      if (after_blank) return false;
      after_blank = true;
    } else if (IsAtomChar(c)) {
      after_blank = false;
    } else {
      return false;
    }
  }
  return !after_blank;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// An unstructured field: as it is when it is plain, short ASCII that no
// reader would alter; else encoded words.
void AppendField(std::string& out, std::string_view name, std::string_view text) {
  out.append(name);
  out.push_back(':');
  if (text.empty()) {
    out.push_back('\n');
    return;
  }
  out.push_back(' ');
  // Blanks at either end could get lost in reading, and "=?" could be taken for an encoded word.
  // The 2 counts the colon and blank: for "Subject", up to 989 bytes of text fit.
  const bool plain = IsPrintableAscii(text) && text.front() != ' ' && text.back() != ' ' &&
                     text.find("=?") == std::string_view::npos &&
                     name.size() + 2 + text.size() <= kLongestLine;
  if (plain) {
    out.append(text);
  } else {
    std::string utf8;
    AppendUtf8(utf8, text);
    // The value starts in this column, as the name, the colon and the blank already stand on the
    // first line.
    AppendEncodedWords(out, utf8, name.size() + 2);
  }
  out.push_back('\n');
}

// ">From ", ">>From " ... and "From " itself.
bool LooksLikeFromLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == '>') ++i;
  return line.substr(i).starts_with("From ");
}

// The body in 8bit form, in one pass that finds the line ends and converts.
// False, with part of the body appended, when a line would be longer than
// a line of 8bit mail may be.
bool AppendBody8bit(std::string& out, std::string_view body, MailFormat format) {
  const char* p = body.data();
  const size_t n = body.size();
  const bool mbox = format == MailFormat::kMbox;
  size_t pos = 0;
  size_t line_bytes = 0;
  bool line_start = true;
  while (pos < n) {
    if (line_start) {
      line_start = false;
      // The first byte is tested before the costlier scan. Lines that already have ">" get one
      // more, so ">From " becomes ">>From " and a reader of the mboxrd form can undo the quoting
      // by taking one ">" off.
      if (mbox && (p[pos] == '>' || p[pos] == 'F') && LooksLikeFromLine(body.substr(pos))) {
        out.push_back('>');
        ++line_bytes;
      }
    }
    // Everything before the next special byte is copied in one piece. The byte that stops the run
    // is either a line end or one that Utf8Of replaces; with no such byte left, the run reaches n.
    const size_t run = FindSpecialByte(p + pos, n - pos);
    out.append(p + pos, run);
    line_bytes += run;
    pos += run;
    if (pos == n) break;
    const char c = p[pos];
    if (c == '\r' || c == '\n') {
      // The limit holds for the bytes written, including an added ">" and the longer UTF-8 forms,
      // not for the bytes read: 400 bytes that grow to three each make 1200 and fail.
      if (line_bytes > kLongestLine) return false;
      out.push_back('\n');
      line_bytes = 0;
      line_start = true;
      // CR, LF and CR LF each count as one line end, as in TakeMessageLine, so both body encodings
      // see the same lines.
      if (p[pos] == '\r') ++pos;
      if (pos < n && p[pos] == '\n') ++pos;
      continue;
    }
    const std::string_view glyph = Utf8Of(static_cast<unsigned char>(c));
    out.append(glyph);
    line_bytes += glyph.size();
    ++pos;
  }
  if (line_bytes > kLongestLine) return false;
  // A last line without a line end gets one. line_start is still true for an empty body and after
  // a line end, and then nothing is added.
  if (!line_start) out.push_back('\n');
  return true;
}

// The loop ends because TakeMessageLine takes at least one byte off a body that isn't empty. An
// empty line is passed on too, so the line count is kept.
void AppendBodyQuotedPrintable(std::string& out, std::string_view body) {
  std::string utf8;
  while (!body.empty()) {
    utf8.clear();
    AppendUtf8(utf8, TakeMessageLine(body));
    AppendQuotedPrintableLine(out, utf8);
  }
}

constexpr std::string_view kInternet = "INTERNET:";

// A second comma fails as well, since it would be among what must be digits; an empty part on
// either side also fails.
bool IsCompuServeId(std::string_view id) {
  const size_t comma = id.find(',');
  return comma != std::string_view::npos && AllDigits(id.substr(0, comma)) &&
         AllDigits(id.substr(comma + 1));
}

bool IsInternetId(std::string_view id) {
  // The first substr may come out shorter than the prefix and then doesn't match. Only a match
  // lets the second substr run, which would throw for a shorter id.
  return SameLetters(id.substr(0, kInternet.size()), kInternet) &&
         IsAddrSpec(id.substr(kInternet.size()));
}

bool IsKnownId(std::string_view id) { return IsCompuServeId(id) || IsInternetId(id); }

std::string_view WithoutBrackets(std::string_view id) {
  if (id.starts_with('[')) id.remove_prefix(1);
  if (id.ends_with(']')) id.remove_suffix(1);
  return id;
}

}  // namespace

// The line is a view into the same bytes as rest. An empty line and the end of the text both
// return an empty view; the caller can tell them apart by whether rest got shorter.
std::string_view TakeMessageLine(std::string_view& rest) {
  size_t end = 0;
  while (end < rest.size() && rest[end] != '\r' && rest[end] != '\n') ++end;
  const std::string_view line = rest.substr(0, end);
  if (end < rest.size() && rest[end] == '\r') ++end;
  if (end < rest.size() && rest[end] == '\n') ++end;
  rest.remove_prefix(end);
  return line;
}

CisMessage SplitCisMessage(std::string_view raw) {
  CisMessage m;
  std::string_view rest = raw;
  m.date_text = From(TakeMessageLine(rest), kDatePrefix.size());
  const std::string_view from_line = TakeMessageLine(rest);
  const std::string_view subj_line = TakeMessageLine(rest);
  // The empty line after the Subj line ends the header block; the mail's
  // own separator takes its place, so it is not part of the body.
  std::string_view body = rest;
  // If the next line holds text there was no separator, and the body starts with that line. If
  // nothing was consumed, the message ended after its Subj line and the body is empty.
  if (!TakeMessageLine(body).empty() || body.size() == rest.size()) body = rest;
  m.body = body;

  // The size test comes first because it makes indexes 5 and 6 valid.
  m.marked = from_line.size() >= 7 && from_line[5] == '!' && from_line[6] == '`';
  m.from_text = From(from_line, kFromColumn);
  // In "From:  Ann Lee [71234,567]" the last blank is at 14, so the name is "Ann Lee" and the ID
  // "71234,567". In "From:  Moderator" it is at 6, before the name column, so there is just one
  // word to judge.
  const size_t blank = from_line.rfind(' ');
  if (blank == std::string_view::npos || blank < kFromColumn) {
    // A line with only an ID or address has no name before it.
    const std::string_view id = WithoutBrackets(m.from_text);
    m.has_id = IsKnownId(id);
    m.name = m.has_id ? std::string_view() : m.from_text;
    if (m.has_id) m.id = id;
  } else {
    // The last word is taken as the ID whatever its form, such as "SYSOP"; CisAddress decides
    // later whether it is a real address.
    m.has_id = true;
    m.name = from_line.substr(kFromColumn, blank - kFromColumn);
    m.id = WithoutBrackets(from_line.substr(blank + 1));
  }

  // Without a colon the whole line is the subject. Only blanks are skipped: a tab stays and makes
  // AppendField encode the text.
  size_t i = subj_line.find(':');
  i = i == std::string_view::npos ? 0 : i + 1;
  while (i < subj_line.size() && subj_line[i] == ' ') ++i;
  m.subject = From(subj_line, i);
  return m;
}

// Works on a local copy and assigns *date only at the end, so a refused text leaves the caller's
// value as it was.
bool ParseCisDate(std::string_view text, MailDate* date) {
  MailDate d;
  std::string_view word = TakeWord(text);
  int year = 0;
  // At least four characters must be left, the month and what follows it, as remove_prefix(3) is
  // undefined on a shorter view.
  if (!TakeNumber(word, 1, 2, &d.day) || !TakeChar(word, '-') || word.size() < 4) return false;
  const std::string_view month = word.substr(0, 3);
  word.remove_prefix(3);
  d.month = 0;
  for (size_t m = 0; m < kMonths.size(); ++m)
    if (SameLetters(month, kMonths[m])) d.month = static_cast<int>(m) + 1;
  if (d.month == 0 || !TakeChar(word, '-') || !AllDigits(word)) return false;
  if (word.size() == 2) {
    TakeNumber(word, 2, 2, &year);
    d.year = year >= 70 ? 1900 + year : 2000 + year;
  } else if (word.size() == 4) {
    TakeNumber(word, 4, 4, &d.year);
  } else {
    return false;
  }
  // The day can be checked only once the year is known: 29-Feb-00 is 2000 and passes, 29-Feb-93
  // does not.
  if (d.day < 1 || d.day > DaysInMonth(d.year, d.month)) return false;

  word = TakeWord(text);
  if (!TakeNumber(word, 1, 2, &d.hour) || !TakeChar(word, ':') ||
      !TakeNumber(word, 2, 2, &d.minute))
    return false;
  // Seconds may be missing and then stay 0, but after a second colon two digits must follow.
  if (TakeChar(word, ':') && !TakeNumber(word, 2, 2, &d.second)) return false;
  // Anything left in the word, as in "14:23x", refuses the whole date.
  if (!word.empty() || d.hour > 23 || d.minute > 59 || d.second > 59) return false;

  // A missing or unknown zone doesn't refuse the date; zone stays 0 and zone_known false. Text
  // after the zone is ignored.
  const std::string_view zone = TakeWord(text);
  for (const Zone& z : kZones) {
    if (SameLetters(zone, z.name)) {
      d.zone = z.minutes;
      d.zone_known = true;
    }
  }
  *date = d;
  return true;
}

int64_t SecondsSince1970(const MailDate& date) { return Seconds(date); }

MailAddress CisAddress(const CisMessage& m) {
  if (m.has_id) {
    if (IsCompuServeId(m.id)) {
      const size_t comma = m.id.find(',');
      return {std::string(m.id.substr(0, comma)) + "." + std::string(m.id.substr(comma + 1)) +
                  "@compuserve.com",
              false};
    }
    if (IsInternetId(m.id)) return {std::string(m.id.substr(kInternet.size())), false};
  }
  // Without an ID the From text itself supplies the local part. made_up makes AppendHeader keep
  // the original text in X-CIS-From.
  return {MadeUpLocalPart(m.has_id ? m.id : m.from_text) + "@" + std::string(kMadeUpDomain), true};
}

namespace {

// Appends the From field's value: the name as display name (bare, quoted
// or encoded, as it needs), then the address in angle brackets.
void AppendFromValue(std::string& out, std::string_view name, const std::string& address) {
  name = TrimBlanks(name);
  // With no name the address stands alone, without angle brackets.
  if (name.empty()) {
    out += address;
    return;
  }
  constexpr size_t kFieldColumn = 6;  // "From: "
  if (IsPhrase(name) && name.size() <= kLongestLine / 2) {
    out.append(name);
  } else if (IsPrintableAscii(name) && name.find("=?") == std::string_view::npos &&
             name.size() <= kLongestLine / 2) {
    // A printable name that is no phrase, for instance one with a dot, goes in quotes. Each quote
    // and backslash inside gets a backslash, which can double the length; hence the limit of half
    // a line.
    out.push_back('"');
    for (char c : name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  } else {
    std::string utf8;
    AppendUtf8(utf8, name);
    AppendEncodedWords(out, utf8, kFieldColumn);
  }
  out += " <";
  out += address;
  out.push_back('>');
}

void AppendHeader(std::string& out, const CisMessage& m, std::string_view raw, MailFormat format,
                  bool quoted_printable) {
  MailDate date;
  const bool dated = ParseCisDate(m.date_text, &date);
  const MailAddress from = CisAddress(m);
  // The "From " line must come before all fields, since it is what marks the start of a message in
  // an mbox file. Its time is UTC, unlike that of the Date field.
  if (format == MailFormat::kMbox) {
    out += "From ";
    out += from.address;
    out += ' ';
    AppendAsctime(out, dated ? &date : nullptr);
    out += '\n';
  }
  out += "From: ";
  AppendFromValue(out, m.name, from.address);
  out += '\n';
  AppendField(out, "Subject", m.subject);
  // A date that can't be read gives no Date field at all; X-CIS-Date below keeps the original text
  // either way.
  if (dated) {
    out += "Date: ";
    AppendRfcDate(out, date);
    out += '\n';
  }
  // The ID is a digest of the raw message, so it is the same for mbox and Maildir and doesn't
  // depend on how the body gets encoded.
  out += "Message-ID: <";
  AppendDigest128(out, raw);
  out += '@';
  out += kIdDomain;
  out += ">\n";
  AppendField(out, "X-CIS-Date", m.date_text);
  if (from.made_up) AppendField(out, "X-CIS-From", m.from_text);
  out += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n";
  out += quoted_printable ? "Content-Transfer-Encoding: quoted-printable\n"
                          : "Content-Transfer-Encoding: 8bit\n";
  // mbox keeps the read and marked state in these fields; a Maildir file has its flags in its
  // name.
  if (format == MailFormat::kMbox) out += m.marked ? "Status: RO\nX-Status: F\n" : "Status: RO\n";
  out += '\n';
}

}  // namespace

// raw must not point into out, as appending can move the bytes of out while the views in m still
// refer to raw.
bool AppendMailMessage(std::string& out, std::string_view raw, MailFormat format) {
  const CisMessage m = SplitCisMessage(raw);
  // out may already hold other messages, so a second attempt cuts back to this point and not to
  // empty.
  const size_t start = out.size();
  // The header names the encoding before the body has been looked at. 8bit is assumed, and only a
  // line that turns out too long makes both parts start over.
  AppendHeader(out, m, raw, format, false);
  if (!AppendBody8bit(out, m.body, format)) {
    // Rare: a line too long for 8bit. The whole message is made again.
    out.resize(start);
    AppendHeader(out, m, raw, format, true);
    AppendBodyQuotedPrintable(out, m.body);
  }
  // The empty line that sets this message off from the next "From " line in the file.
  if (format == MailFormat::kMbox) out += '\n';
  return m.marked;
}

}  // namespace neb
