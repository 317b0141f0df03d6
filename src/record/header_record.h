// One message's parsed header: 162 bytes of length-prefixed texts and
// little-endian integers. The same bytes are a record of the .tbl file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace neb {

struct HeaderRecord {
  uint8_t Date[11];        // length byte + 10: DD-Mon-YY
  uint8_t Time[9];         // length byte + 8: HH:MM:SS
  uint8_t TimeSuffix[7];   // length byte + 6: 3 characters
  uint8_t Marked;          // 0 or 1
  uint8_t FromName[51];    // length byte + 50
  uint8_t FromId[12];      // length byte + 11
  uint8_t Subject[61];     // length byte + 60
  uint8_t Start[4];        // signed 32-bit, little-endian
  uint8_t Length[4];       // signed 32-bit, little-endian
  uint8_t TextSize[2];     // unsigned 16-bit, little-endian
};
static_assert(sizeof(HeaderRecord) == 162, "a .tbl record is 162 bytes");
static_assert(offsetof(HeaderRecord, Time) == 11 && offsetof(HeaderRecord, TimeSuffix) == 20 &&
                  offsetof(HeaderRecord, Marked) == 27 && offsetof(HeaderRecord, FromName) == 28 &&
                  offsetof(HeaderRecord, FromId) == 79 && offsetof(HeaderRecord, Subject) == 91 &&
                  offsetof(HeaderRecord, Start) == 152 && offsetof(HeaderRecord, Length) == 156 &&
                  offsetof(HeaderRecord, TextSize) == 160,
              "fields lie where the .tbl file has them");

/// Sets all 162 bytes to 0.
void ClearRecord(HeaderRecord& rec);
/// The record's 162 bytes, as the table stores them.
inline const uint8_t* RecordBytes(const HeaderRecord& rec) {
  return reinterpret_cast<const uint8_t*>(&rec);
}
/// The same bytes, for a fetch from the table to fill.
inline uint8_t* RecordBytes(HeaderRecord& rec) { return reinterpret_cast<uint8_t*>(&rec); }

/// The text of a length-prefixed field, as a view into the field.
template <size_t N>
std::string_view FieldView(const uint8_t (&field)[N]) {
  size_t n = field[0] < N - 1 ? field[0] : N - 1;
  return std::string_view(reinterpret_cast<const char*>(field + 1), n);
}

/// The text of a length-prefixed field.
template <size_t N>
std::string FieldText(const uint8_t (&field)[N]) {
  return std::string(FieldView(field));
}

/// Stores text (its first N-1 characters) and zeroes the rest of the field.
template <size_t N>
void SetFieldText(uint8_t (&field)[N], std::string_view text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  field[0] = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(field + 1, text.data(), n);
  std::memset(field + 1 + n, 0, N - 1 - n);
}

int32_t GetStart(const HeaderRecord& rec);
int32_t GetLength(const HeaderRecord& rec);
uint16_t GetTextSize(const HeaderRecord& rec);
void SetStart(HeaderRecord& rec, int32_t value);
void SetLength(HeaderRecord& rec, int32_t value);
void SetTextSize(HeaderRecord& rec, uint16_t value);

/// FromName + " [" + FromId + "]", as the dumps and lists show the sender.
std::string SenderText(const HeaderRecord& rec);

}  // namespace neb
