// Batches move through one queue in file order. Workers claim the oldest
// batch nobody converts yet, read its stretch of the input and convert it;
// the writer takes batches from the front only once they are converted.
// The queue is bounded, so memory stays small however large the input.
#include "export/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/pool.h"

namespace neb {

namespace {

constexpr int64_t kBatchBytes = int64_t{1} << 20;
constexpr unsigned kMostWorkers = 6;
constexpr size_t kQueuedPerWorker = 2;

struct Batch {
  int64_t begin = 0;  // input offset of input[0]
  int64_t end = 0;
  std::vector<int64_t> starts;   // per message, into the input
  std::vector<int64_t> lengths;
  std::string input;
  std::string out;               // every message converted, in order
  std::vector<size_t> out_ends;  // where each message ends in out
  std::vector<uint8_t> marked;
  std::string error;             // the batch could not be read or converted
  bool converted = false;
};

}  // namespace

struct ExportPipeline {
  platform::HostFile* input = nullptr;
  std::string input_path;
  Mailbox* box = nullptr;
  std::unique_ptr<Batch> filling;  // gathered by PipelineAdd, not queued yet

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Batch>> queue;  // file order; the front is written next
  size_t claimed = 0;                        // queue[0..claimed) are converted or in hand
  size_t most_queued = 0;
  bool sealed = false;   // no batch comes any more
  bool halted = false;   // stop at the next step
  std::string error;     // the first failure, in file order

  platform::Pool* pool = nullptr;
  std::vector<platform::Pool::Job*> workers;
  platform::Pool::Job* writer = nullptr;
  bool in_line = false;  // no thread to be had: batches go through on the caller
};

namespace {

void ReadAndConvert(ExportPipeline& p, Batch& b) {
  const auto size = static_cast<size_t>(b.end - b.begin);
  b.input.resize(size);
  size_t done = 0;
  if (int err = platform::HostReadAt(*p.input, b.input.data(), size, b.begin, &done)) {
    b.error = "cannot read " + p.input_path + ": " + platform::HostErrorText(err);
    return;
  }
  if (done < size) {
    b.error = p.input_path + ": the file shrank while it was read";
    return;
  }
  const std::string_view bytes(b.input);
  b.out.reserve(size + size / 2);
  for (size_t i = 0; i < b.starts.size(); ++i) {
    const std::string_view raw = bytes.substr(static_cast<size_t>(b.starts[i] - b.begin),
                                              static_cast<size_t>(b.lengths[i]));
    b.marked.push_back(p.box->sink->convert(b.out, raw) ? 1 : 0);
    b.out_ends.push_back(b.out.size());
  }
  std::string().swap(b.input);
}

void WorkerLoop(ExportPipeline& p) {
  std::unique_lock<std::mutex> guard(p.lock);
  for (;;) {
    p.changed.wait(guard, [&] { return p.halted || p.claimed < p.queue.size() || p.sealed; });
    if (p.halted || p.claimed >= p.queue.size()) return;
    Batch& b = *p.queue[p.claimed++];
    guard.unlock();
    try {
      ReadAndConvert(p, b);
    } catch (const std::bad_alloc&) {
      b.error = "out of memory";
    }
    guard.lock();
    b.converted = true;
    p.changed.notify_all();
  }
}

// The box's message for its first failure.
std::string BoxError(const Mailbox& box) {
  return "cannot write " + box.error_path + ": " + platform::HostErrorText(box.error);
}

bool WriteBatch(ExportPipeline& p, Batch& b, std::string& error) {
  if (!b.error.empty()) {
    error = b.error;
    return false;
  }
  Mailbox& box = *p.box;
  std::string_view out;
  if (!MailboxKeep(box, b.out, out)) {
    error = BoxError(box);
    return false;
  }
  if (box.sink->whole_batches) {
    if (MailboxAddConverted(box, out, false)) return true;
    error = BoxError(box);
    return false;
  }
  size_t from = 0;
  for (size_t i = 0; i < b.out_ends.size(); ++i) {
    const std::string_view mail = out.substr(from, b.out_ends[i] - from);
    box.input_at = b.starts[i];
    if (!MailboxAddConverted(box, mail, b.marked[i] != 0)) {
      error = BoxError(box);
      return false;
    }
    from = b.out_ends[i];
  }
  return true;
}

void WriterLoop(ExportPipeline& p) {
  std::unique_lock<std::mutex> guard(p.lock);
  for (;;) {
    p.changed.wait(guard, [&] {
      return p.halted || (!p.queue.empty() && p.queue.front()->converted) ||
             (p.sealed && p.queue.empty());
    });
    if (p.halted || p.queue.empty()) return;
    std::unique_ptr<Batch> b = std::move(p.queue.front());
    p.queue.pop_front();
    --p.claimed;
    p.changed.notify_all();  // room for the parser
    guard.unlock();
    std::string error;
    bool ok = false;
    try {
      ok = WriteBatch(p, *b, error);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    }
    b.reset();
    guard.lock();
    if (!ok) {
      // Nothing after a failure is written; the workers stop too.
      p.error = error;
      p.halted = true;
      p.changed.notify_all();
      return;
    }
  }
}

/// A batch through both steps on the caller's thread, as the threads
/// would take it: a failure halts the pipeline.
void ThroughInLine(ExportPipeline& p) {
  std::unique_ptr<Batch> b = std::move(p.filling);
  std::string error;
  bool ok = false;
  try {
    ReadAndConvert(p, *b);
    ok = WriteBatch(p, *b, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  if (ok || p.halted) return;
  p.error = error;
  p.halted = true;
}

void Queue(ExportPipeline& p) {
  if (!p.filling) return;
  if (p.in_line) return ThroughInLine(p);
  std::unique_lock<std::mutex> guard(p.lock);
  p.changed.wait(guard, [&] { return p.halted || p.queue.size() < p.most_queued; });
  if (!p.halted) p.queue.push_back(std::move(p.filling));
  p.filling.reset();
  p.changed.notify_all();
}

void JoinAll(ExportPipeline& p) {
  for (platform::Pool::Job*& job : p.workers) p.pool->Join(job);
  p.pool->Join(p.writer);
}

}  // namespace


ExportPipeline* PipelineStart(platform::Pool& pool, platform::HostFile& input,
                              const std::string& input_path, Mailbox& box) {
  auto* p = new ExportPipeline;
  p->pool = &pool;
  p->input = &input;
  p->input_path = input_path;
  p->box = &box;
  box.input = &input;
  const unsigned cores = pool.Cores();
  const unsigned workers = std::clamp(cores > 2 ? cores - 2 : 1, 1u, kMostWorkers);
  p->most_queued = workers * kQueuedPerWorker + 1;
  p->writer = pool.Start([p] { WriterLoop(*p); });
  for (unsigned i = 0; p->writer && i < workers; ++i) {
    platform::Pool::Job* worker = pool.Start([p] { WorkerLoop(*p); });
    if (!worker) break;  // fewer workers only make it slower
    p->workers.push_back(worker);
  }
  if (p->writer && !p->workers.empty()) return p;
  // Without a writer and a worker the caller takes each batch through.
  PipelineHalt(p);
  p = new ExportPipeline;
  p->pool = &pool;
  p->input = &input;
  p->input_path = input_path;
  p->box = &box;
  p->in_line = true;
  return p;
}

bool PipelineAdd(ExportPipeline& p, int64_t start, int64_t length) {
  if (p.filling && start + length - p.filling->begin > kBatchBytes) Queue(p);
  if (!p.filling) {
    {
      std::lock_guard<std::mutex> guard(p.lock);
      if (p.halted) return false;
    }
    p.filling = std::make_unique<Batch>();
    p.filling->begin = start;
  }
  Batch& b = *p.filling;
  b.starts.push_back(start);
  b.lengths.push_back(length);
  b.end = start + length;
  return true;
}

std::string PipelineFinish(ExportPipeline*& p) {
  Queue(*p);
  {
    std::lock_guard<std::mutex> guard(p->lock);
    p->sealed = true;
    p->changed.notify_all();
  }
  JoinAll(*p);
  std::string error = p->error;
  delete p;
  p = nullptr;
  return error;
}

void PipelineHalt(ExportPipeline*& p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    p->halted = true;
    p->changed.notify_all();
  }
  JoinAll(*p);
  delete p;
  p = nullptr;
}

}  // namespace neb
