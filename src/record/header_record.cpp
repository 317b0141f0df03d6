// One message's parsed header: clearing, and the little-endian integers of
// the record read and written byte by byte so the .tbl layout does not
// depend on the host's byte order.
#include "record/header_record.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace neb {

namespace {

uint32_t GetLE(const uint8_t* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void SetLE(uint8_t* bytes, int count, uint32_t value) {
  for (int i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

#if defined(__SSE2__)
template <size_t... Block>
inline void ZeroBlocks(uint8_t* bytes, std::index_sequence<Block...>) {
  (_mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16 * Block), _mm_setzero_si128()), ...);
}
#endif

}  // namespace

// A few wide stores: the parse clears a record for every message, and a
// plain memset of this size, or a loop the compiler takes for one, becomes
// a slow string instruction. So the stores are written out one by one.
void ClearRecord(HeaderRecord& rec) {
  auto* bytes = reinterpret_cast<uint8_t*>(&rec);
  size_t k = 0;
#if defined(__SSE2__)
  constexpr size_t kBlocks = sizeof rec / 16;
  ZeroBlocks(bytes, std::make_index_sequence<kBlocks>{});
  k = 16 * kBlocks;
#endif
  for (; k < sizeof rec; ++k) bytes[k] = 0;
}

int32_t GetStart(const HeaderRecord& rec) { return static_cast<int32_t>(GetLE(rec.Start, 4)); }

int32_t GetLength(const HeaderRecord& rec) { return static_cast<int32_t>(GetLE(rec.Length, 4)); }

uint16_t GetTextSize(const HeaderRecord& rec) {
  return static_cast<uint16_t>(GetLE(rec.TextSize, 2));
}

void SetStart(HeaderRecord& rec, int32_t value) {
  SetLE(rec.Start, 4, static_cast<uint32_t>(value));
}

void SetLength(HeaderRecord& rec, int32_t value) {
  SetLE(rec.Length, 4, static_cast<uint32_t>(value));
}

void SetTextSize(HeaderRecord& rec, uint16_t value) { SetLE(rec.TextSize, 2, value); }

std::string SenderText(const HeaderRecord& rec) {
  std::string text(FieldView(rec.FromName));
  text += " [";
  text += FieldView(rec.FromId);
  text += ']';
  return text;
}

}  // namespace neb
