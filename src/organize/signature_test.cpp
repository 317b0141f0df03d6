// Tests of the signature message: its bytes, its date form, and that the
// header parser reads it back as the system's own message.
#include "organize/signature.h"
#include "organize/signature_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "input/parser.h"
#include "input/reader.h"
#include "organize/organize_test_util.h"
#include "platform/pinned.h"
#include "platform/files.h"

namespace neb {
namespace {

using organize_test::MailTest;

// The subject is split into two literals because a hex escape takes in every hex digit after it,
// so \xFF would swallow the 1 of 1.0.
const std::string kExpected =
    "\r\n"
    "Date:  05-Mar-93 14:05:09\r\n"
    "From:  Rusk\xFFMalby [76711,1060]\r\n"
    "Subj:  NEB\xFF" "1.0 - Tamsa Mail Organizer\r\n"
    "\r\n"
    "Thanks for using NEB! =)\r\n"
    "\r\n"
    "Cheers - Rusk\r\n"
    "\r\n"
    " \r\n"
    "\r\n";

TEST(SignatureTest, TextIsTheFixedMessageDatedNow) {
  EXPECT_EQ(SignatureText("03/05/93", "14:05:09"), kExpected);
}

TEST(SignatureTest, CisDateTurnsMonthDayYearIntoHeaderForm) {
  // Characters 4 and 5 give the day, the month's name is cut to three letters, and the last two
  // characters are the year.
  EXPECT_EQ(CisDate("03/05/93"), "05-Mar-93");
  EXPECT_EQ(CisDate("12/31/99"), "31-Dec-99");
  EXPECT_EQ(CisDate("01/01/00"), "01-Jan-00");
  EXPECT_EQ(CisDate("09/17/24"), "17-Sep-24");
}

class SignatureFileTest : public MailTest {};

TEST_F(SignatureFileTest, WriteSignatureFlushesTheMessageOfNow) {
  platform::File out;
  platform::Create(out, dir_.Dos("sig.out"), platform::FileModes{});
  ASSERT_EQ(platform::IOResult(), 0);
  CopyBuffer b;
  CopyBufferOpen(b);
  WriteSignature(b, out);
  // Checked before the close: WriteSignature itself must leave nothing waiting in the buffer.
  EXPECT_EQ(b.Fill, 0);
  platform::Close(out);
  // The date comes from TodayText and NowText here, so the match needs a clock pinned to
  // kExpected's moment.
  EXPECT_EQ(testing::ReadFile(dir_.Host("sig.out")), kExpected);  // SOURCE_DATE_EPOCH
}

TEST_F(SignatureFileTest, ParsesBackAsTheSystemsOwnMessage) {
  testing::WriteFile(dir_.Host("sig.mes"),
                     SignatureText("03/05/93", "14:05:09") +
                         organize_test::MessageBytes(organize_test::Msg{}));
  FileSpec spec;
  FileSpecFromPath(spec, dir_.Dos("sig.mes"));
  platform::PinInput(files_, dir_.Dos("sig.mes"));
  MessageReader* reader = nullptr;
  ReaderCreate(reader, spec, files_);
  ReaderFill(*reader);
  HeaderRecord rec{};
  ParseMessage(*reader, rec);
  EXPECT_EQ(FieldText(rec.Date), "05-Mar-93");
  EXPECT_EQ(FieldText(rec.Time), "14:05:09");
  // The \xFF inside the name must come through the parser unchanged.
  EXPECT_EQ(FieldText(rec.FromName), kAuthorName);
  EXPECT_EQ(FieldText(rec.FromId), SignatureUserId);
  EXPECT_EQ(FieldText(rec.Subject), kTitle);
  EXPECT_TRUE(IsSignatureMessage(rec));
  // It ends where the next message begins.
  EXPECT_EQ(GetStart(rec), 2);
  // The text is 152 bytes; without the leading CR and LF 150 remain, and 2 + 150 is the next
  // message's offset.
  EXPECT_EQ(GetLength(rec), static_cast<int32_t>(kExpected.size()) - 2);
  // The same record is filled again, so nothing of the signature may linger in it.
  ParseMessage(*reader, rec);
  EXPECT_EQ(FieldText(rec.Subject), "Hello");
  EXPECT_FALSE(IsSignatureMessage(rec));
  ReaderFree(reader);
}

}  // namespace
}  // namespace neb
