// The write-behind thread. Chunks pass between the filling thread and the
// writer under one lock; the writer holds no lock while it writes.
#include "organize/write_behind.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
  uint8_t* Filling = nullptr;

  std::mutex Lock;
  std::condition_variable Changed;
  // Handed in, not yet written; never more than the chunks, so reserved
  // once: a stop while handing in must find no allocation under the lock.
  std::vector<std::pair<uint8_t*, size_t>> Queue;
  std::vector<uint8_t*> Free;
  bool Stopping = false;   // nothing more will be handed in
  int64_t HandedIn = 0;
  int64_t Written = 0;
  int Code = 0;
  std::atomic<bool> Failed{false};

  std::thread Writer;
};

namespace {

/// The writer's loop: each chunk in turn, until told to stop and none waits.
void WriteChunks(WriteBehind& w) {
  std::unique_lock<std::mutex> hold(w.Lock);
  for (;;) {
    w.Changed.wait(hold, [&] { return !w.Queue.empty() || w.Stopping; });
    if (w.Queue.empty()) return;
    auto [chunk, used] = w.Queue.front();
    w.Queue.erase(w.Queue.begin());
    const bool skip = w.Failed.load(std::memory_order_relaxed);
    hold.unlock();
    int64_t done = 0;
    int code = 0;
    // After a failure nothing more goes out: a later chunk would leave a hole.
    if (!skip) done = platform::BlockWriteOnThread(*w.Out, chunk, static_cast<int64_t>(used), &code);
    hold.lock();
    w.Written += done;
    if (!skip && done < static_cast<int64_t>(used)) {
      w.Code = code;
      w.Failed.store(true, std::memory_order_relaxed);
    }
    w.Free.push_back(chunk);
    w.Changed.notify_all();
  }
}

void Queue(WriteBehind& w, size_t used) {
  w.Queue.emplace_back(w.Filling, used);
  w.HandedIn += static_cast<int64_t>(used);
  w.Filling = nullptr;
  w.Changed.notify_all();
}

}  // namespace

WriteBehind* WriteBehindStart(platform::File& out, size_t chunk_bytes, size_t chunks) {
  auto w = std::make_unique<WriteBehind>();
  w->Out = &out;
  w->ChunkBytes = chunk_bytes;
  chunks = std::max<size_t>(chunks, 2);
  w->Queue.reserve(chunks);
  w->Free.reserve(chunks);
  for (size_t i = 0; i < chunks; ++i) {
    // Not cleared: only bytes filled in are ever written.
    w->Chunks.emplace_back(static_cast<uint8_t*>(std::malloc(chunk_bytes)));
    if (!w->Chunks.back()) return nullptr;
    w->Free.push_back(w->Chunks.back().get());
  }
  w->Filling = w->Free.back();
  w->Free.pop_back();
  try {
    w->Writer = std::thread(WriteChunks, std::ref(*w));
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had
  }
  return w.release();
}

size_t WriteBehindChunkBytes(const WriteBehind& w) { return w.ChunkBytes; }

uint8_t* WriteBehindChunk(WriteBehind& w) { return w.Filling; }

uint8_t* WriteBehindHandIn(WriteBehind& w, size_t used) {
  std::unique_lock<std::mutex> hold(w.Lock);
  Queue(w, used);
  w.Changed.wait(hold, [&] { return !w.Free.empty(); });
  w.Filling = w.Free.back();
  w.Free.pop_back();
  return w.Filling;
}

bool WriteBehindFailed(const WriteBehind& w) { return w.Failed.load(std::memory_order_relaxed); }

WriteBehindResult WriteBehindFinish(WriteBehind*& w, size_t used) {
  WriteBehindResult result;
  if (!w) return result;
  {
    std::lock_guard<std::mutex> hold(w->Lock);
    if (used > 0) Queue(*w, used);
    w->Stopping = true;
    w->Changed.notify_all();
  }
  w->Writer.join();
  result.HandedIn = w->HandedIn;
  result.Written = w->Written;
  result.Code = w->Code;
  delete w;
  w = nullptr;
  return result;
}

}  // namespace neb
