// One CIS Mail message as an Internet message (RFC 5322 with MIME): its
// Date, From and Subj lines read whole and turned into header fields, its
// body converted to UTF-8, in the mboxrd form or as a Maildir file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace neb {

/// The header lines of one message, whole (not cut to the parser's fields),
/// and the bytes of its body.
struct CisMessage {
  std::string_view date_text;  // the Date line after "Date:  "
  std::string_view from_text;  // the From line from column 8
  std::string_view name;       // from column 8 up to the last blank
  std::string_view id;         // after the last blank, brackets removed
  bool has_id = false;         // the From line has a blank after column 7
  bool marked = false;         // "!`" in columns 6 and 7 of the From line
  std::string_view subject;    // the Subj line behind its first ":" and blanks
  std::string_view body;       // every byte after the Subj line's line end
};

/// The next line of `rest` as the reader splits lines, without its line
/// end: up to CR or LF, then one CR and one LF skipped where present.
std::string_view TakeMessageLine(std::string_view& rest);

/// Splits a message's bytes, which begin with its Date line.
CisMessage SplitCisMessage(std::string_view raw);

/// A date and time read from a Date line, with its zone in minutes east of
/// UTC (0 when the line names no zone this system knows).
struct MailDate {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int zone = 0;
  bool zone_known = false;
};

/// Reads "DD-Mon-YY HH:MM[:SS] [ZONE]"; false when the date or time is not
/// a real one. Two-digit years 70 to 99 are 19xx, 00 to 69 are 20xx.
bool ParseCisDate(std::string_view text, MailDate* date);

/// The instant in seconds since 1970 (UTC).
int64_t SecondsSince1970(const MailDate& date);

/// The sender's address: a CompuServe ID "76711,1060" becomes
/// 76711.1060@compuserve.com, "INTERNET:user@host" becomes user@host, and
/// anything else an address in the reserved .invalid domain (`made_up`).
struct MailAddress {
  std::string address;
  bool made_up = false;
};
MailAddress CisAddress(const CisMessage& message);

enum class MailFormat { kMbox, kMaildir };

/// Appends the converted message to `out`: for mbox its "From " line, the
/// fields, the body with "From " lines quoted and a closing empty line; for
/// Maildir the fields and the body. Returns true for a marked message.
bool AppendMailMessage(std::string& out, std::string_view raw, MailFormat format);

}  // namespace neb
