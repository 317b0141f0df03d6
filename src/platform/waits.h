// Blocking waits between threads on one shared word: a thread that waits
// sleeps in the kernel at once rather than spinning or yielding first, so
// on few cores the thread it waits for gets the core.
#pragma once

#include <atomic>
#include <cstdint>

namespace neb::platform {

/// Sleeps while `word` holds `value` (it may return early; callers test
/// again). Reads with acquire order.
void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t value);

/// Wakes every thread waiting on `word`; call it after changing the word.
void WakeAllWaiting(std::atomic<uint32_t>& word);

}  // namespace neb::platform
