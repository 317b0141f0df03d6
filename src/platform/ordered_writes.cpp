// The pieces pass between the callers and the writer under one lock; the
// writer holds no lock while it writes. Pieces being written stay at the
// front of the queue until they are in the file, so a wait for the queue
// to empty is a wait for the file.
#include "platform/ordered_writes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace neb::platform {

struct OrderedWriter {
  OrderedWrites How;
  Pool* Threads = nullptr;
  Pool::Job* Job = nullptr;

  mutable std::mutex Lock;
  std::condition_variable Wake;     // a batch, a waiter or the end
  std::condition_variable Written;  // pieces went out or were dropped
  std::deque<iovec> Queue;          // with their places in Places
  std::deque<int64_t> Places;
  bool Quit = false;
  int Waiters = 0;
  OrderedResult Result;
  std::atomic<bool> Failed{false};
};

namespace {

constexpr size_t kMostPieces = 64;

bool HasWork(const OrderedWriter& w) {
  return w.Queue.size() >= w.How.Batch || (!w.Queue.empty() && (w.Quit || w.Waiters > 0));
}

/// The pieces at the front that lie end to end in the file, as one write.
size_t Gather(const OrderedWriter& w, iovec* pieces) {
  const size_t most = std::clamp<size_t>(w.How.MostGathered, 1, kMostPieces);
  int64_t end = w.Places.front();
  size_t n = 0;
  for (; n < w.Queue.size() && n < most && w.Places[n] == end; ++n) {
    pieces[n] = w.Queue[n];
    end += static_cast<int64_t>(w.Queue[n].iov_len);
  }
  return n;
}

void Drop(OrderedWriter& w, size_t n) {
  w.Queue.erase(w.Queue.begin(), w.Queue.begin() + static_cast<std::ptrdiff_t>(n));
  w.Places.erase(w.Places.begin(), w.Places.begin() + static_cast<std::ptrdiff_t>(n));
  w.Written.notify_all();
}

void WriteLoop(OrderedWriter& w) {
  std::unique_lock<std::mutex> lock(w.Lock);
  for (;;) {
    w.Wake.wait(lock, [&] { return (w.Quit && w.Queue.empty()) || HasWork(w); });
    if (w.Queue.empty()) return;  // told to quit with nothing left
    if (w.Result.Failed) {
      // A piece after the failed one would leave a hole behind it.
      Drop(w, w.Queue.size());
      continue;
    }
    iovec pieces[kMostPieces];
    size_t n = Gather(w, pieces);
    const int64_t pos = w.Places.front();
    int64_t want = 0;
    for (size_t k = 0; k < n; ++k) want += static_cast<int64_t>(pieces[k].iov_len);
    lock.unlock();
    int code = 0;
    const int64_t done = w.How.Write(w.How.Context, pos, pieces, static_cast<int>(n), &code);
    lock.lock();
    w.Result.Written += done;
    if (code != 0 || done < want) {
      w.Result.Code = code;
      w.Result.Failed = true;
      w.Failed.store(true, std::memory_order_relaxed);
      n = w.Queue.size();  // nothing behind a failed piece
    }
    Drop(w, n);
  }
}

}  // namespace

OrderedWriter* OrderedWriterStart(Pool& pool, const OrderedWrites& how) {
  auto w = std::make_unique<OrderedWriter>();
  w->How = how;
  w->Threads = &pool;
  OrderedWriter* writer = w.get();
  w->Job = pool.Start([writer] { WriteLoop(*writer); });
  return w->Job || how.InLine ? w.release() : nullptr;
}

namespace {

/// A piece written on the caller's thread, as the writer would write it.
void WriteInLine(OrderedWriter& w, int64_t pos, const uint8_t* bytes, int64_t count) {
  w.Result.HandedIn += count;
  if (w.Result.Failed) return;
  const iovec piece{const_cast<uint8_t*>(bytes), static_cast<size_t>(count)};
  int code = 0;
  const int64_t done = w.How.Write(w.How.Context, pos, &piece, 1, &code);
  w.Result.Written += done;
  if (code != 0 || done < count) {
    w.Result.Code = code;
    w.Result.Failed = true;
    w.Failed.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void OrderedWriterHandIn(OrderedWriter& w, int64_t pos, const uint8_t* bytes, int64_t count) {
  if (!w.Job) return WriteInLine(w, pos, bytes, count);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(w.Lock);
    w.Queue.push_back({const_cast<uint8_t*>(bytes), static_cast<size_t>(count)});
    w.Places.push_back(pos);
    w.Result.HandedIn += count;
    wake = w.Queue.size() >= w.How.Batch;
  }
  // A writer waiting for a batch is woken only once there is one.
  if (wake) w.Wake.notify_one();
}

void OrderedWriterWait(OrderedWriter& w, size_t pending) {
  std::unique_lock<std::mutex> lock(w.Lock);
  if (w.Queue.size() <= pending) return;
  ++w.Waiters;
  w.Wake.notify_all();
  w.Written.wait(lock, [&] { return w.Queue.size() <= pending; });
  --w.Waiters;
}

bool OrderedWriterFailed(const OrderedWriter& w) { return w.Failed.load(std::memory_order_relaxed); }

OrderedResult OrderedWriterResult(const OrderedWriter& w) {
  std::lock_guard<std::mutex> lock(w.Lock);
  return w.Result;
}

OrderedResult OrderedWriterFinish(OrderedWriter*& w) {
  if (!w) return {};
  {
    std::lock_guard<std::mutex> lock(w->Lock);
    w->Quit = true;
  }
  w->Wake.notify_all();
  w->Threads->Join(w->Job);
  const OrderedResult result = w->Result;
  delete w;
  w = nullptr;
  return result;
}

}  // namespace neb::platform
