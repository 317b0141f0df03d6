/*
 * Tests the conversion of whole messages by the text it produces. Raw messages are put together
 * from a date, a From line, a Subj line and a body, run through AppendMailMessage, and the output
 * is searched for lines that must or must not be there. A table covers the single rules for dates,
 * addresses, names, subjects and bodies; separate tests check zones, framing, line lengths and
 * message IDs. The last test checks the digest behind those IDs by itself.
 */
#include "export/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/mail_text.h"

namespace neb {
namespace {

// date is only the text behind the prefix, while from and subj are whole lines. body starts right
// after the Subj line's end, so the default's first CR LF is the empty line that ends the header
// block; a body given without one tests a message that lacks it.
std::string Message(const std::string& date, const std::string& from, const std::string& subj,
                    const std::string& body = "\r\nHello.\r\n") {
  return "Date:  " + date + "\r\n" + from + "\r\n" + subj + "\r\n" + body;
}

std::string Convert(const std::string& raw, MailFormat format = MailFormat::kMbox) {
  std::string out;
  AppendMailMessage(out, raw, format);
  return out;
}

// Only text closed by "\n" counts as a line; anything after the last one is dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Compares whole lines, so ">From here" doesn't count as "From here".
bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text))
    if (l == line) return true;
  return false;
}

// The prefix must stand at the start of a line, so "Date:" is not found in "X-CIS-Date:". Body
// lines are searched as well as fields.
bool HasFieldStarting(const std::string& text, const std::string& prefix) {
  for (const std::string& l : Lines(text))
    if (l.starts_with(prefix)) return true;
  return false;
}

// These two must stay above kCases: its entries copy them while it is built, and objects in one
// source file are initialized in the order they are defined.
const std::string kFrom = "From:  Ann Lee [71234,567]";
const std::string kSubj = "Subj:  Modem settings";

// An entry of absent that ends with ":" is matched as the start of a line, any other as a whole
// line.
struct Case {
  const char* what;
  std::string raw;
  MailFormat format;
  std::vector<std::string> lines;   // lines the result must hold
  std::vector<std::string> absent;  // field names or lines it must not hold
};

// Expected "From " lines are in UTC, Date fields in the zone given: 22:30 PST on 31 Dec 1999 is
// 06:30 on 1 Jan 2000. Some literals are split, as in "\xA4" "ez", because a hex escape would
// otherwise take in the next letter or digit. The body with control bytes gives its length, 12,
// since it holds a zero byte that would end the string early.
const std::vector<Case> kCases = {
    {"time without seconds and a zone",
     Message("15-Mar-93 14:23 EST", kFrom, kSubj), MailFormat::kMbox,
     {"From 71234.567@compuserve.com Mon Mar 15 19:23:00 1993",
      "Date: Mon, 15 Mar 1993 14:23:00 -0500", "X-CIS-Date: 15-Mar-93 14:23 EST"}, {}},
    {"time with seconds and no zone",
     Message("12-Mar-93 19:44:10", kFrom, kSubj), MailFormat::kMbox,
     {"From 71234.567@compuserve.com Fri Mar 12 19:44:10 1993",
      "Date: Fri, 12 Mar 1993 19:44:10 -0000"}, {}},
    {"unknown zone", Message("01-Jan-93 00:05 XYZ", kFrom, kSubj), MailFormat::kMbox,
     {"Date: Fri, 1 Jan 1993 00:05:00 -0000"}, {}},
    {"zone moves the From line into the day before or after",
     Message("31-Dec-99 22:30 PST", kFrom, kSubj), MailFormat::kMbox,
     {"From 71234.567@compuserve.com Sat Jan  1 06:30:00 2000",
      "Date: Fri, 31 Dec 1999 22:30:00 -0800"}, {}},
    {"two-digit years 00 to 69 are this century",
     Message("29-Feb-00 08:00:00", kFrom, kSubj), MailFormat::kMbox,
     {"Date: Tue, 29 Feb 2000 08:00:00 -0000"}, {}},
    {"year 69 and year 70", Message("01-Jul-69 12:00", kFrom, kSubj), MailFormat::kMbox,
     {"Date: Mon, 1 Jul 2069 12:00:00 -0000"}, {}},
    {"day that does not exist", Message("29-Feb-93 10:00 EST", kFrom, kSubj), MailFormat::kMbox,
     {"From 71234.567@compuserve.com Thu Jan  1 00:00:00 1970", "X-CIS-Date: 29-Feb-93 10:00 EST"},
     {"Date:"}},
    {"hour out of range", Message("01-Jan-93 24:00:00", kFrom, kSubj), MailFormat::kMbox,
     {"X-CIS-Date: 01-Jan-93 24:00:00"}, {"Date:"}},
    {"garbage date line", Message("next Tuesday", kFrom, kSubj), MailFormat::kMbox,
     {"From 71234.567@compuserve.com Thu Jan  1 00:00:00 1970"}, {"Date:"}},
    {"CompuServe ID without brackets",
     Message("01-Jan-93 10:00", "From:  Ann Lee 76711,1060", kSubj), MailFormat::kMbox,
     {"From: Ann Lee <76711.1060@compuserve.com>"}, {"X-CIS-From:"}},
    {"Internet address longer than the record's ID field",
     Message("01-Jan-93 10:00", "From:  Bob Carter [INTERNET:bob.carter@mail.example.com]", kSubj),
     MailFormat::kMbox,
     {"From bob.carter@mail.example.com Fri Jan  1 10:00:00 1993",
      "From: Bob Carter <bob.carter@mail.example.com>"}, {"X-CIS-From:"}},
    {"ID of another form", Message("01-Jan-93 10:00", "From:  Forum Sysop [SYSOP]", kSubj),
     MailFormat::kMbox,
     {"From: Forum Sysop <SYSOP@cis.invalid>", "X-CIS-From: Forum Sysop [SYSOP]"}, {}},
    {"broken Internet address",
     Message("01-Jan-93 10:00", "From:  Eve [INTERNET:eve@@host]", kSubj), MailFormat::kMbox,
     {"From: Eve <INTERNET.eve.host@cis.invalid>", "X-CIS-From: Eve [INTERNET:eve@@host]"}, {}},
    {"no ID at all", Message("01-Jan-93 10:00", "From:  Moderator", kSubj), MailFormat::kMbox,
     {"From: Moderator <Moderator@cis.invalid>", "X-CIS-From: Moderator"}, {}},
    {"name that needs quotes",
     Message("01-Jan-93 10:00", "From:  J. \"Jack\" King [70707,7070]", kSubj), MailFormat::kMbox,
     {"From: \"J. \\\"Jack\\\" King\" <70707.7070@compuserve.com>"}, {}},
    {"name with code page 437 letters",
     Message("01-Jan-93 10:00", "From:  Jos\x82 \xA5\xA3\xA4" "ez [70707,7070]", kSubj),
     MailFormat::kMbox,
     {"From: =?utf-8?b?Sm9zw6kgw5HDusOxZXo=?= <70707.7070@compuserve.com>"}, {}},
    {"subject with code page 437 characters",
     Message("01-Jan-93 10:00", kFrom, "Subj:  Caf\x82 \x9C" "5 \xC4\xC4"), MailFormat::kMbox,
     {"Subject: =?utf-8?b?Q2Fmw6kgwqM1IOKUgOKUgA==?="}, {}},
    {"subject behind a tab", Message("01-Jan-93 10:00", kFrom, "Subj:\tTab"), MailFormat::kMbox,
     {"Subject: =?utf-8?b?CVRhYg==?="}, {}},
    {"subject that looks like an encoded word",
     Message("01-Jan-93 10:00", kFrom, "Subj:  =?utf-8?q?x?="), MailFormat::kMbox,
     {"Subject: =?utf-8?b?PT91dGYtOD9xP3g/PQ==?="}, {}},
    {"body lines that look like mbox From lines",
     Message("01-Jan-93 10:00", kFrom, kSubj, "From here\r\n>From there\r\nFromage\r\n"),
     MailFormat::kMbox, {">From here", ">>From there", "Fromage"}, {"From here"}},
    {"Maildir quotes no From lines",
     Message("01-Jan-93 10:00", kFrom, kSubj, "From here\r\n>From there\r\n"),
     MailFormat::kMaildir, {"From here", ">From there"}, {"Status:", ">From here"}},
    {"control bytes become glyphs, tab and form feed stay",
     Message("01-Jan-93 10:00", kFrom, kSubj, std::string("a\x01\x03\x00\x7F\tb\x0C" "c\x1A\r\n", 12)),
     MailFormat::kMbox, {"a\u263A\u2665\u2400\u2302\tb\x0C" "c\u2192",
                         "Content-Transfer-Encoding: 8bit"}, {}},
    {"marked message", Message("01-Jan-93 10:00", "From:!`Ann Lee [71234,567]", kSubj),
     MailFormat::kMbox, {"Status: RO", "X-Status: F", "From: Ann Lee <71234.567@compuserve.com>"},
     {}},
    {"unmarked message is only read", Message("01-Jan-93 10:00", kFrom, kSubj), MailFormat::kMbox,
     {"Status: RO", "MIME-Version: 1.0", "Content-Type: text/plain; charset=utf-8"},
     {"X-Status:"}},
    {"line ends CR, LF and CR LF all become LF",
     "Date:  01-Jan-93 10:00\rFrom:  Ann Lee [71234,567]\nSubj:  Mixed\r\n\rone\ntwo\r\n",
     MailFormat::kMaildir, {"Subject: Mixed", "", "one", "two"}, {}},
    {"an Internet address with no name before it",
     Message("01-Jan-93 10:00", "From:  INTERNET:joe@example.com", kSubj), MailFormat::kMbox,
     {"From: joe@example.com", "From joe@example.com Fri Jan  1 10:00:00 1993"}, {"X-CIS-From:"}},
    {"a CompuServe ID in brackets with no name before it",
     Message("01-Jan-93 10:00", "From:  [76711,1060]", kSubj), MailFormat::kMaildir,
     {"From: 76711.1060@compuserve.com"}, {"X-CIS-From:"}},
};

// All cases run even when one fails; c.what and the full output in the message tell which one it
// was.
TEST(AppendMailMessageTest, ConvertsEachCase) {
  for (const Case& c : kCases) {
    const std::string out = Convert(c.raw, c.format);
    for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(out, line)) << c.what << ": " << line << "\n" << out;
    for (const std::string& line : c.absent) {
      // Picks the kind of match by the closing colon: "Date:" forbids any such field, while "From
      // here" forbids only that exact line.
      const bool field = line.ends_with(":");
      EXPECT_FALSE(field ? HasFieldStarting(out, line) : HasLine(out, line))
          << c.what << ": " << line << "\n" << out;
    }
  }
}

// At noon even the largest shift, 8 hours for PST, stays within the same day, so one weekday and
// date fit every row. Both the Date field and the "From " line are checked, as the zone is written
// out in one and taken off in the other.
TEST(AppendMailMessageTest, EveryZoneHasItsOffset) {
  struct Zone {
    const char* name;
    const char* offset;
    const char* utc;  // 12:00 there, in UTC
  };
  const Zone zones[] = {{"EST", "-0500", "17:00"}, {"EDT", "-0400", "16:00"},
                        {"CST", "-0600", "18:00"}, {"CDT", "-0500", "17:00"},
                        {"MST", "-0700", "19:00"}, {"MDT", "-0600", "18:00"},
                        {"PST", "-0800", "20:00"}, {"PDT", "-0700", "19:00"},
                        {"GMT", "+0000", "12:00"}, {"UTC", "+0000", "12:00"}};
  for (const Zone& z : zones) {
    const std::string out = Convert(Message(std::string("10-May-93 12:00 ") + z.name, kFrom, kSubj));
    EXPECT_TRUE(HasLine(out, std::string("Date: Mon, 10 May 1993 12:00:00 ") + z.offset)) << out;
    EXPECT_TRUE(HasLine(out, std::string("From 71234.567@compuserve.com Mon May 10 ") + z.utc +
                                 ":00 1993"))
        << out;
  }
}

TEST(AppendMailMessageTest, MboxMessageIsFramedAndBodyKept) {
  const std::string out = Convert(Message("01-Jan-93 10:00", kFrom, kSubj, "\r\nHello.\r\n"));
  EXPECT_TRUE(out.starts_with("From 71234.567@compuserve.com Fri Jan  1 10:00:00 1993\n"));
  // The first "\n\n" is the last field's line end and the empty line that closes the header; the
  // one at the end is the body's own line end and the empty line that closes an mbox message.
  EXPECT_TRUE(out.ends_with("Status: RO\n\nHello.\n\n")) << out;
}

// Only the one empty line that ends the header block goes; a second one
// is the body's own.
TEST(AppendMailMessageTest, OnlyTheSeparatingEmptyLineIsLeftOut) {
  // Two empty lines come in. The first is replaced by the header's closing line and the second
  // stays, which makes three "\n" in a row.
  EXPECT_TRUE(Convert(Message("01-Jan-93 10:00", kFrom, kSubj, "\r\n\r\nHello.\r\n"))
                  .ends_with("Status: RO\n\n\nHello.\n\n"));
  // With no empty line after Subj, the first body line must not be swallowed as if it were the
  // separator.
  EXPECT_TRUE(Convert(Message("01-Jan-93 10:00", kFrom, kSubj, "Hello.\r\n"))
                  .ends_with("Status: RO\n\nHello.\n\n"));
}

TEST(AppendMailMessageTest, LastLineWithoutLineEndStillEndsWithOne) {
  // Maildir is used because nothing is added after the body there, so the final "\n" can only come
  // from the body conversion.
  const std::string out = Convert(Message("01-Jan-93 10:00", kFrom, kSubj, "The end"),
                                  MailFormat::kMaildir);
  EXPECT_TRUE(out.ends_with("\n\nThe end\n")) << out;
}

TEST(AppendMailMessageTest, OverlongLineGoesOutQuotedPrintable) {
  // 400 box-drawing bytes make 1200 UTF-8 bytes: over the 998 a line may hold.
  const std::string body = "From the top\r\n" + std::string(400, '\xC4') + "\r\n";
  const std::string out = Convert(Message("01-Jan-93 10:00", kFrom, kSubj, body));
  EXPECT_TRUE(HasLine(out, "Content-Transfer-Encoding: quoted-printable")) << out;
  for (const std::string& line : Lines(out)) {
    // 76 is the longest line quoted-printable allows; the header lines of this message stay below
    // it too.
    EXPECT_LE(line.size(), 76u);
    // The one line that may start with "From " is the mbox line, known by the "@" in its address.
    // A body line doing the same would look like the start of another message.
    EXPECT_FALSE(line.starts_with("From ") && line.find('@') == std::string::npos) << line;
  }
  // Hex 46 is "F"; encoding that one letter is enough to keep the line from starting with "From ".
  EXPECT_TRUE(HasLine(out, "=46rom the top"));
  // Byte C4 is a horizontal box-drawing line in code page 437, U+2500, which is E2 94 80 in UTF-8.
  EXPECT_TRUE(HasFieldStarting(out, "=E2=94=80=E2=94=80"));
  // 332 such bytes are 996 UTF-8 bytes and still fit.
  const std::string fits = Convert(
      Message("01-Jan-93 10:00", kFrom, kSubj, std::string(332, '\xC4') + "\r\n"));
  EXPECT_TRUE(HasLine(fits, "Content-Transfer-Encoding: 8bit"));
}

TEST(AppendMailMessageTest, LongSubjectIsFoldedIntoShortEncodedWords) {
  // Each byte becomes a two-byte letter, so the subject is far too long for a single encoded word.
  std::string subject(150, '\x82');  // 300 UTF-8 bytes
  const std::string out = Convert(Message("01-Jan-93 10:00", kFrom, "Subj:  " + subject));
  size_t words = 0;
  for (const std::string& line : Lines(out)) {
    // 78 is the line length RFC 5322 recommends, well below the hard limit of 998.
    EXPECT_LE(line.size(), 78u) << line;
    if (line.find("=?utf-8?b?") != std::string::npos) ++words;
  }
  // An encoded word may have 75 characters. Less the 12 for "=?utf-8?b?" and "?=", 63 are left, or
  // 60 in whole base64 groups, which hold 45 bytes; 300 bytes thus need at least 7. The loop
  // counts lines, so this also expects the words to stand on lines of their own.
  EXPECT_GE(words, 7u);
}

TEST(AppendMailMessageTest, MessageIdFollowsTheBytes) {
  const std::string a = Message("01-Jan-93 10:00", kFrom, kSubj, "\r\nHello.\r\n");
  // Differs from a in a single body byte, with all header lines the same.
  const std::string b = Message("01-Jan-93 10:00", kFrom, kSubj, "\r\nHello!\r\n");
  auto id = [](const std::string& out) {
    for (const std::string& line : Lines(out))
      if (line.starts_with("Message-ID: <")) return line;
    // An empty result means no such field was found. The last check below compares with a full
    // line, so two missing fields can't pass for equal IDs.
    return std::string();
  };
  EXPECT_EQ(id(Convert(a)), id(Convert(a, MailFormat::kMaildir)));
  EXPECT_NE(id(Convert(a)), id(Convert(b)));
  // The digest covers the whole raw message, from the Date line to the last line end, and not the
  // converted text.
  EXPECT_EQ(id(Convert(a)), "Message-ID: <" + Digest128(a) + "@neb-export.invalid>");
}

TEST(Digest128Test, EveryByteAndTheLengthCount) {
  // 37 is no multiple of 4, 8 or 16, so bytes left over after whole words or blocks are tested
  // too.
  const std::string base(37, 'x');
  const std::string d = Digest128(base);
  // 128 bits written as hex digits, 4 bits each.
  EXPECT_EQ(d.size(), 32u);
  for (size_t i = 0; i < base.size(); ++i) {
    std::string changed = base;
    // Flips just the lowest bit, the smallest change a byte can have.
    changed[i] ^= 1;
    EXPECT_NE(Digest128(changed), d) << i;
  }
  // An added zero byte must change the result, which fails for a digest that pads with zeros and
  // leaves the length out. The next line checks the same for empty input.
  EXPECT_NE(Digest128(base + std::string(1, '\0')), d);
  EXPECT_NE(Digest128(""), Digest128(std::string(1, '\0')));
}

}  // namespace
}  // namespace neb
