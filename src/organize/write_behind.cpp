// The write-behind of the copy: chunks taken in turn, each handed to the
// ordered writer once filled and filled again once it is written.
#include "organize/write_behind.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/ordered_writes.h"

namespace neb {

// Memory taken with malloc, which answers "no room" with null instead of
// ending the run: without room the buffer simply writes as it goes.
struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t[], FreeBytes>;

struct WriteBehind {
  platform::File* Out = nullptr;
  size_t ChunkBytes = 0;
  std::vector<Block> Chunks;
  size_t Filling = 0;  // the chunk being filled; the ones after it were handed in before
  platform::OrderedWriter* Writer = nullptr;
};

namespace {

/// One chunk at a time, at the file's own position: the file is written
/// nowhere else meanwhile.
int64_t WriteChunk(void* context, int64_t, const iovec* pieces, int, int* code) {
  auto& out = *static_cast<const platform::File*>(context);
  return platform::BlockWriteOnThread(out, pieces[0].iov_base,
                                      static_cast<int64_t>(pieces[0].iov_len), code);
}

void HandIn(WriteBehind& w, size_t used) {
  platform::OrderedWriterHandIn(*w.Writer, 0, w.Chunks[w.Filling].get(), static_cast<int64_t>(used));
}

}  // namespace

WriteBehind* WriteBehindStart(platform::Pool& pool, platform::File& out, size_t chunk_bytes,
                              size_t chunks) {
  auto w = std::make_unique<WriteBehind>();
  w->Out = &out;
  w->ChunkBytes = chunk_bytes;
  chunks = std::max<size_t>(chunks, 2);
  for (size_t i = 0; i < chunks; ++i) {
    // Not cleared: only bytes filled in are ever written.
    w->Chunks.emplace_back(static_cast<uint8_t*>(std::malloc(chunk_bytes)));
    if (!w->Chunks.back()) return nullptr;
  }
  platform::OrderedWrites how;
  how.Write = WriteChunk;
  how.Context = &out;
  // Without a thread the chunks are written as they are handed in: still
  // whole, each in one write.
  how.InLine = true;
  w->Writer = platform::OrderedWriterStart(pool, how);
  return w->Writer ? w.release() : nullptr;
}

size_t WriteBehindChunkBytes(const WriteBehind& w) { return w.ChunkBytes; }

uint8_t* WriteBehindChunk(WriteBehind& w) { return w.Chunks[w.Filling].get(); }

uint8_t* WriteBehindHandIn(WriteBehind& w, size_t used) {
  HandIn(w, used);
  // Written in order, the next chunk is free once no more than the others
  // wait.
  w.Filling = (w.Filling + 1) % w.Chunks.size();
  platform::OrderedWriterWait(*w.Writer, w.Chunks.size() - 1);
  return w.Chunks[w.Filling].get();
}

bool WriteBehindFailed(const WriteBehind& w) { return platform::OrderedWriterFailed(*w.Writer); }

WriteBehindResult WriteBehindFinish(WriteBehind*& w, size_t used) {
  WriteBehindResult result;
  if (!w) return result;
  if (used > 0) HandIn(*w, used);
  const platform::OrderedResult r = platform::OrderedWriterFinish(w->Writer);
  result.HandedIn = r.HandedIn;
  result.Written = r.Written;
  result.Code = r.Code;
  delete w;
  w = nullptr;
  return result;
}

}  // namespace neb
