// The output writer: the signature message, then every kept message copied
// byte for byte in index order. Consecutive messages gather in one copy
// buffer, which is written out only when the next message would fill it.
#include "organize/output.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "driver/console.h"
#include "driver/fatal.h"
#include "driver/options.h"
#include "files/replace.h"
#include "organize/signature.h"

namespace neb {

namespace {

constexpr uint8_t kEsc = 27;
constexpr std::string_view kLineEnd = "\r\n";

bool IsLineEnd(uint8_t byte) { return byte == 13 || byte == 10; }

/// Writes count bytes to file; a short write means the disk is full.
void WriteBlock(platform::File& file, const uint8_t* data, int32_t count) {
  int64_t done = 0;
  platform::BlockWrite(file, data, count, &done);
  if (done < count) {
    int code = platform::PendingIOResult();
    if (code == 0 || code == 101) {
      platform::IOResult();
      Fatal(";not enough disk space left", 1);
    }
  }
  RuntimeCheckIO();
  if (Options().Debug) Write("W");
}

/// Writes only the first count bytes and moves the rest to the front.
void FlushFront(CopyBuffer& b, platform::File& out, int32_t count) {
  WriteBlock(out, b.Bytes.data(), count);
  std::memmove(b.Bytes.data(), b.Bytes.data() + count, static_cast<size_t>(b.Fill - count));
  b.Fill -= count;
}

/// Copies a message longer than the buffer through the emptied buffer, one
/// buffer-sized piece after the other; returns its last byte.
uint8_t CopyInPieces(CopyBuffer& b, platform::File& in, platform::File& out,
                     int32_t start, int32_t length) {
  uint8_t last = 0;
  while (length > 0) {
    int32_t piece = std::min(length, kCopyBufferSize);
    CopyBufferRead(b, in, start, piece);
    last = b.Bytes[static_cast<size_t>(b.Fill - 1)];
    CopyBufferFlush(b, out);
    start += piece;
    length -= piece;
  }
  return last;
}

/// Copies one kept message. Only the file's last message can end without a
/// line end; it gets CR LF, or the next message's "Date:  " line would be
/// glued to its last line and lost to a later run. Those two bytes count
/// when deciding whether the buffer must be written first.
void CopyMessage(CopyBuffer& b, platform::File& in, platform::File& out,
                 int32_t start, int32_t length) {
  if (length >= kCopyBufferSize - b.Fill && b.Fill > 0) CopyBufferFlush(b, out);
  if (length > kCopyBufferSize) {
    if (!IsLineEnd(CopyInPieces(b, in, out, start, length))) CopyBufferAppend(b, kLineEnd);
    return;
  }
  int32_t before = b.Fill;
  CopyBufferRead(b, in, start, length);
  if (length <= 0 || IsLineEnd(b.Bytes[static_cast<size_t>(b.Fill - 1)])) return;
  // With its CR LF the message no longer fits behind what stood before it.
  if (before > 0 && before + length + 2 >= kCopyBufferSize) FlushFront(b, out, before);
  // Even alone it does not fit: it is its own piece, CR LF follows it.
  if (b.Fill + 2 > kCopyBufferSize) CopyBufferFlush(b, out);
  CopyBufferAppend(b, kLineEnd);
}

/// Esc stops the run; any other waiting key is consumed.
void CheckEscape() {
  if (!KeyWaiting()) return;
  WaitKey();
  if (LastKey == kEsc) Fatal(";escaped while writing output file", 1);
}

/// Opens an existing file; failure ends the run.
void OpenOrFatal(platform::File& f, const std::string& name) {
  platform::Open(f, name);
  if (CheckIO()) Fatal(";problem opening " + FatalName(name) + ";# $", 1);
}

void CloseOrFatal(platform::File& f, const std::string& name) {
  platform::Close(f);
  if (CheckIO()) Fatal(";problem closing " + FatalName(name) + ";# $", 1);
}

/// Copies every entry not blanked as a duplicate, in index order.
void CopyKeptMessages(MessageIndex& index, const HeaderRecord& rec,
                      CopyBuffer& b, platform::File& in, platform::File& out) {
  bool meter = !Options().Debug;
  if (meter) ProgressStart(static_cast<int32_t>(IndexCount(index)));
  IndexFirst(index);
  while (!IndexEof(index)) {
    if (!IndexIsBlank(index)) CopyMessage(b, in, out, GetStart(rec), GetLength(rec));
    IndexNext(index);
    if (meter) ProgressStep(1);
    CheckEscape();
  }
}

/// Puts the new file in the input's place (update or replace mode).
void ReplaceInput(FileSpec& input, FileSpec& output, bool replace) {
  Say("");
  WriteLine(std::string(replace ? "replac" : "updat") + "ing files");
  MoveToInputDir(output, input);
  SwapFileNames(output, input);
  if (replace) {
    Say("deleting original file");
    FileSpecDelete(input);
  }
}

}  // namespace

void CopyBufferOpen(CopyBuffer& b) {
  b.Bytes.assign(static_cast<size_t>(kCopyBufferSize) + 1, 0);
  CopyBufferClear(b);
}

void CopyBufferClear(CopyBuffer& b) {
  std::fill(b.Bytes.begin(), b.Bytes.end(), 0);
  b.Fill = 0;
}

void CopyBufferClose(CopyBuffer& b) {
  b.Bytes.clear();
  b.Bytes.shrink_to_fit();
  b.Fill = 0;
}

void CopyBufferRead(CopyBuffer& b, platform::File& file, int32_t start, int32_t length) {
  // Callers cut what does not fit into pieces; this only keeps memory safe.
  length = std::clamp(length, 0, kCopyBufferSize - b.Fill);
  platform::Seek(file, start);
  RuntimeCheckIO();
  int64_t done = 0;
  platform::BlockRead(file, b.Bytes.data() + b.Fill, length, &done);
  RuntimeCheckIO();
  // The file shrank since it was parsed: never copy a cut-off message.
  if (done < length) RuntimeError(100);
  b.Fill += static_cast<int32_t>(done);
  if (Options().Debug) Write("r");
}

void CopyBufferFlush(CopyBuffer& b, platform::File& file) {
  WriteBlock(file, b.Bytes.data(), b.Fill);
  CopyBufferClear(b);
}

void CopyBufferAppend(CopyBuffer& b, std::string_view text) {
  size_t room = static_cast<size_t>(kCopyBufferSize - b.Fill);
  size_t n = std::min(text.size(), room);
  std::memcpy(b.Bytes.data() + b.Fill, text.data(), n);
  b.Fill += static_cast<int32_t>(n);
}

void WriteOutput(MessageIndex& index, const HeaderRecord& rec,
                 FileSpec& input, FileSpec& output) {
  const RunOptions& options = Options();
  Write("sending output to ");
  FlushConsole();
  NumberExtension(output);
  const std::string out_name = FileSpecName(output);
  WriteLine(out_name);

  // Created exclusively: a file that appeared under the chosen name since
  // it was found free is never replaced.
  platform::File out;
  platform::CreateNew(out, out_name);
  if (CheckIO()) Fatal(";problem opening " + FatalName(out_name) + ";# $", 1);
  const std::string in_name = FileSpecName(input);
  platform::File in;
  OpenOrFatal(in, in_name);

  CopyBuffer b;
  CopyBufferOpen(b);
  WriteSignature(b, out);
  CopyKeptMessages(index, rec, b, in, out);
  if (b.Fill > 0) CopyBufferFlush(b, out);
  CopyBufferClose(b);
  if (options.Debug)
    WriteLine("");
  else
    ProgressDone();

  CloseOrFatal(in, in_name);
  bool swap = options.Replace || options.Update;
  // The new file must be on stable storage before any name changes.
  if (swap) {
    platform::Sync(out);
    RuntimeCheckIO();
  }
  CloseOrFatal(out, out_name);
  FileSpecRefresh(output);
  if (swap) ReplaceInput(input, output, options.Replace);
}

}  // namespace neb
