/*
 * Checks the record's raw bytes as well as its accessors: integers are compared at their offsets
 * in the record, a cleared record is scanned byte by byte, and texts are read back through their
 * length prefix.
 */
#include "record/header_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace neb {
namespace {

TEST(HeaderRecordTest, IntegersAreLittleEndianAtTheirOffsets) {
  HeaderRecord rec;
  ClearRecord(rec);
  SetStart(rec, 0x01020304);
  SetLength(rec, -2);
  SetTextSize(rec, 0xBEEF);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
  // -2 is 0xFFFFFFFE, stored as FE FF FF FF. Start, Length and TextSize adjoin from offset 152, so
  // one 10-byte compare covers them.
  const uint8_t expected[10] = {0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xEF, 0xBE};
  EXPECT_EQ(std::memcmp(bytes + 152, expected, 10), 0);
  EXPECT_EQ(GetStart(rec), 0x01020304);
  EXPECT_EQ(GetLength(rec), -2);
  EXPECT_EQ(GetTextSize(rec), 0xBEEF);
}

TEST(HeaderRecordTest, ClearZeroesEveryByteAndTextsAreCutToTheirFields) {
  HeaderRecord rec;
  // A nonzero fill exposes a byte that ClearRecord misses.
  std::memset(&rec, 0x5A, sizeof rec);
  ClearRecord(rec);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
  for (size_t i = 0; i < sizeof rec; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // Fifteen characters meet a 12-byte field, whose length byte leaves room for 11.
  SetFieldText(rec.FromId, "123456789012345");
  EXPECT_EQ(FieldText(rec.FromId), "12345678901");
  SetFieldText(rec.FromId, "1,2");
  EXPECT_EQ(rec.FromId[4], 0);  // the longer text before leaves nothing behind
}

TEST(HeaderRecordTest, SenderText) {
  HeaderRecord rec;
  ClearRecord(rec);
  SetFieldText(rec.FromName, "John Smith");
  SetFieldText(rec.FromId, "76711,1060");
  EXPECT_EQ(SenderText(rec), "John Smith [76711,1060]");
}

}  // namespace
}  // namespace neb
