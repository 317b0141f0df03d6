// The signature message: a well-formed mail message that the header parser
// reads back and recognises, so each output carries exactly one, the newest.
#include "organize/signature.h"
#include "organize/signature_internal.h"

#include "input/parser.h"
#include "util/dates.h"
#include "util/text.h"

namespace neb {


namespace {

constexpr std::string_view kLineEnd = "\r\n";

/// count characters of text from 1-based position from; fewer at its end.
std::string Mid(std::string_view text, size_t from, size_t count) {
  if (from < 1 || from > text.size()) return "";
  return std::string(text.substr(from - 1, count));
}

}  // namespace

std::string CisDate(std::string_view date) {
  std::string d = LeftText(date, 10);
  return Mid(d, 4, 2) + "-" + LeftText(MonthName(d), 3) + "-" + RightText(d, 2);
}

std::string SignatureText(std::string_view today, std::string_view now) {
  std::string text;
  auto line = [&text](std::string_view s) {
    text += s;
    text += kLineEnd;
  };
  line("");
  line("Date:  " + CisDate(today) + " " + std::string(now));
  line("From:  " + std::string(kAuthorName) + " [" + std::string(SignatureUserId) + "]");
  line("Subj:  " + std::string(kTitle));
  line("");
  line("Thanks for using NEB! =)");
  line("");
  line("Cheers - Rusk");
  line("");
  line(" ");
  line("");
  return text;
}

void WriteSignature(CopyBuffer& b, platform::File& out) {
  CopyBufferAppend(b, SignatureText(TodayText(), NowText()));
  CopyBufferFlush(b, out);
}

}  // namespace neb
