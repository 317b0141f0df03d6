// Writes behind the work: pieces of a file handed in, in order, are written
// by one thread of the run's pool in the same order while the caller goes
// on. The first write that fails or comes up short ends the writing, so the
// file holds a true prefix of what was handed in, never one with a hole.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "platform/pool.h"

namespace neb::platform {

/// How the pieces are written.
struct OrderedWrites {
  /// Writes `count` pieces that lie end to end in the file from byte `pos`;
  /// returns the bytes written and sets *code (0 for a short write).
  int64_t (*Write)(void* context, int64_t pos, const iovec* pieces, int count, int* code) = nullptr;
  void* Context = nullptr;
  /// Pieces the writer waits for before it writes, unless someone waits
  /// for it or the writing ends: a write of several costs less a piece.
  size_t Batch = 1;
  /// Pieces one write takes at most.
  size_t MostGathered = 1;
  /// Where the pool has no thread to give: each piece is written as it is
  /// handed in, on the caller's thread, rather than no writer made.
  bool InLine = false;
};

struct OrderedWriter;

/// What became of everything handed in.
struct OrderedResult {
  int64_t HandedIn = 0;  // bytes handed in
  int64_t Written = 0;   // bytes written, the first ones handed in
  int Code = 0;          // the failed write's code (0 also for a short one)
  bool Failed = false;   // a write failed or came up short
};

/// Starts the writing on a thread of `pool`; null when it has none to give,
/// unless the writes may go in line.
OrderedWriter* OrderedWriterStart(Pool& pool, const OrderedWrites& how);
/// Hands in `count` bytes at `bytes` for byte `pos` of the file; they must
/// stay put until written. After a failure they are dropped unwritten.
void OrderedWriterHandIn(OrderedWriter& w, int64_t pos, const uint8_t* bytes, int64_t count);
/// Waits until at most `pending` pieces handed in are still to be written;
/// meanwhile the writer writes without waiting for a batch.
void OrderedWriterWait(OrderedWriter& w, size_t pending);
/// True once a write failed or came up short.
bool OrderedWriterFailed(const OrderedWriter& w);
/// What became of everything handed in so far.
OrderedResult OrderedWriterResult(const OrderedWriter& w);
/// Writes every piece still to be written (unless a write failed), ends
/// the writing and frees `w`; returns what became of everything.
OrderedResult OrderedWriterFinish(OrderedWriter*& w);

}  // namespace neb::platform
