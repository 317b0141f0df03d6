// The buffered line reader over the input message file. It reads through
// the input held open since the end-of-file repair; the buffer always
// holds one contiguous stretch, and BufferOffset + Index is the file offset
// of the current byte.
#include "input/reader.h"
#include "input/reader_internal.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "report/fatal.h"
#include "platform/error_codes.h"
#include "platform/files.h"
#include "platform/pinned.h"
#include "util/text.h"

namespace neb {

namespace {

// The top bit of every byte of word that equals the byte in pattern (all
// eight bytes of pattern alike); exact, no false matches.
uint64_t EqualBytes(uint64_t word, uint64_t pattern) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t x = word ^ pattern;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

}  // namespace

size_t FindLineEnd(const uint8_t* p, size_t n) {
  constexpr uint64_t kCrs = 0x0D0D0D0D0D0D0D0Dull;
  constexpr uint64_t kLfs = 0x0A0A0A0A0A0A0A0Aull;
  size_t k = 0;
#if defined(__SSE2__)
  const __m128i crs = _mm_set1_epi8(13);
  const __m128i lfs = _mm_set1_epi8(10);
  for (; k + 16 <= n; k += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, crs), _mm_cmpeq_epi8(bytes, lfs));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return k + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  for (; k + 8 <= n; k += 8) {
    uint64_t word;
    std::memcpy(&word, p + k, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    const uint64_t hits = EqualBytes(word, kCrs) | EqualBytes(word, kLfs);
    if (hits != 0) return k + static_cast<size_t>(std::countr_zero(hits)) / 8;
  }
  while (k < n && p[k] != 13 && p[k] != 10) ++k;
  return k;
}

namespace {

constexpr uint16_t kBufferSize = 16384;
constexpr Delimiters kLineEnds = LineEnds();
constexpr size_t kMaxLineText = 255;

void ReaderClear(MessageReader& r) {
  std::memset(r.Buffer, 0, r.BufferSize);
  r.Count = 0;
  r.Index = 0;
}

std::string_view ReaderText(const MessageReader& r, size_t index, size_t count) {
  return std::string_view(reinterpret_cast<const char*>(r.Buffer + index), count);
}

// Offset of the first byte of p[0..n) in delims, or n.
size_t FindDelimiter(const uint8_t* p, size_t n, const Delimiters& delims) {
  if (delims == kLineEnds) return FindLineEnd(p, n);
  size_t k = 0;
  while (k < n && !delims[p[k]]) ++k;
  return k;
}

// The bytes a fill must deliver: a buffer, or what the recorded size leaves.
// Reading no further than the recorded size keeps every offset the reader
// hands out inside the file as it was looked up, even if it grows meanwhile.
int64_t BytesPromised(const MessageReader& r) {
  int64_t left = r.Spec->Size - r.Spec->ReadPos;
  return std::clamp<int64_t>(left, 0, r.BufferSize);
}

// Loads the buffer from `offset`, which becomes BufferOffset and ReadPos.
void LoadFrom(MessageReader& r, int32_t offset) {
  r.BufferOffset = offset;
  SetReadPos(*r.Spec, offset);
  ReaderFill(r);
}

// The line at Index when it and its line end lie inside the loaded data
// with a byte to spare, so that nothing is reloaded: then the result is the
// one the general path gives, and the reader steps past the line end. False
// leaves the reader untouched.
bool ReadLineInBuffer(MessageReader& r, std::string_view& line) {
  if (r.Index >= r.Count) return false;
  const size_t n = FindLineEnd(r.Buffer + r.Index, r.Count - r.Index);
  size_t next = r.Index + n;
  if (next >= r.Count) return false;
  if (r.Buffer[next] == 13 && ++next >= r.Count) return false;
  if (r.Buffer[next] == 10 && ++next >= r.Count) return false;
  line = ReaderText(r, r.Index, std::min(n, kMaxLineText));
  r.Index = static_cast<uint16_t>(next);
  return true;
}

}  // namespace

void ReaderCreate(MessageReader*& reader, FileSpec& spec, platform::HeldFiles& input) {
  // No room ends the run through the new-handler, as the run-time stop.
  reader = new MessageReader{};
  reader->BufferSize = kBufferSize;
  reader->Buffer = new uint8_t[kBufferSize];
  ReaderClear(*reader);
  reader->Spec = &spec;
  reader->Input = &input;
}

void ReaderFree(MessageReader*& reader) {
  if (!reader) return;
  delete[] reader->Buffer;
  reader->Buffer = nullptr;
  reader->BufferSize = 0;
  reader->Count = 0;
  reader->Index = 0;
  delete reader;
  reader = nullptr;
}

void ReaderFill(MessageReader& r) {
  // The input opened once at the end-of-file repair, never reopened by name.
  platform::File& file = r.Input->input;
  platform::Seek(file, r.Spec->ReadPos);
  RuntimeCheckIO();
  r.Count = 0;
  r.Index = 0;
  const int64_t wanted = BytesPromised(r);
  int64_t done = 0;
  platform::BlockRead(file, r.Buffer, wanted, &done);
  // The buffer ends cleared behind the data; the bytes just read need no
  // clearing first.
  std::memset(r.Buffer + done, 0, r.BufferSize - static_cast<size_t>(done));
  RuntimeCheckIO();
  // The file holds fewer bytes than its size promised: it shrank while the
  // run went on. Going on would loop or cut a message.
  if (done < wanted) RuntimeError(kReadFault);
  r.Spec->ReadPos += static_cast<int32_t>(done);
  r.Count = static_cast<uint16_t>(done);
  r.Index = 0;
}

uint8_t ReaderChar(const MessageReader& r) {
  return r.Index < r.Count ? r.Buffer[r.Index] : 0;
}

int32_t ReaderPosition(const MessageReader& r) { return r.BufferOffset + r.Index; }

void ReaderGoTo(MessageReader& r, int32_t offset) {
  const int64_t size = r.Spec->Size;
  if (offset < 0 || offset >= size)
    Fatal(";problem going to position " + IntText(offset, 7) + ";file size : " + IntText(size, 7),
          1);
  const int64_t loaded_end = static_cast<int64_t>(r.BufferOffset) + r.Count;
  const bool in_buffer = r.BufferOffset <= offset && offset <= loaded_end;
  // Just past the loaded data the byte is not in the buffer yet: load it
  // rather than stand on the buffer's end and skip it.
  const bool past_loaded = offset == loaded_end && !AllRead(*r.Spec);
  if (in_buffer && !past_loaded)
    r.Index = static_cast<uint16_t>(offset - r.BufferOffset);
  else
    LoadFrom(r, offset);
}

bool ReaderAtEnd(const MessageReader& r) { return r.Index >= r.Count && AllRead(*r.Spec); }

void ReaderSkipToEnd(MessageReader& r) {
  ReaderClear(r);
  const auto end = static_cast<int32_t>(std::clamp<int64_t>(r.Spec->Size, 0, INT32_MAX));
  r.BufferOffset = end;
  SetReadPos(*r.Spec, end);
}

void ReaderSkip(MessageReader& r, uint8_t n) {
  const int32_t target = r.BufferOffset + r.Index + n;
  if (target >= r.Spec->ReadPos)
    LoadFrom(r, target);
  else
    r.Index = static_cast<uint16_t>(r.Index + n);
}

void ReaderSkipLineEnd(MessageReader& r) {
  if (ReaderChar(r) == 13) ReaderSkip(r, 1);
  if (ReaderChar(r) == 10) ReaderSkip(r, 1);
}

std::string_view ReaderReadLine(MessageReader& r) {
  if (std::string_view line; ReadLineInBuffer(r, line)) return line;
  std::string_view line = ReaderReadUntilView(r, kLineEnds);
  // Skipping onto the end of the loaded data reloads the buffer under the
  // line: keep its bytes first.
  if (r.Index + 2 >= r.Count && line.data() != r.Held.data()) {
    r.Held.assign(line);
    line = r.Held;
  }
  ReaderSkipLineEnd(r);
  return line;
}

std::string ReaderReadUntil(MessageReader& r, const Delimiters& delims) {
  return std::string(ReaderReadUntilView(r, delims));
}

std::string_view ReaderReadUntilView(MessageReader& r, const Delimiters& delims) {
  size_t start = r.Index;  // the line's first byte in Buffer
  int64_t count = 0;       // bytes of the line passed so far
  bool cut = false;        // the line outgrew the buffer; Held holds its text
  while (!ReaderAtEnd(r)) {
    if (r.Index >= r.Count) {
      if (!cut && (start > 0 || count == 0)) {
        // Reload from the line's start so that its text stays contiguous.
        LoadFrom(r, r.BufferOffset + static_cast<int32_t>(start));
        r.Index = static_cast<uint16_t>(count);
        start = 0;
      } else {
        // The line fills the whole buffer: keep its head and read on in
        // further stretches, counting, until its delimiter or the end.
        if (!cut) r.Held = ReaderText(r, start, kMaxLineText);
        cut = true;
        LoadFrom(r, r.BufferOffset + r.Count);
      }
      continue;
    }
    const size_t n = FindDelimiter(r.Buffer + r.Index, r.Count - r.Index, delims);
    count += static_cast<int64_t>(n);
    r.Index = static_cast<uint16_t>(r.Index + n);
    if (r.Index < r.Count) break;  // standing on a delimiter
  }
  if (cut) return r.Held;
  return ReaderText(r, start, static_cast<size_t>(std::min<int64_t>(count, kMaxLineText)));
}

}  // namespace neb
