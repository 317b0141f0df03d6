// Waits on a shared word through the kernel's futex, private to the process.
#include "platform/waits.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace neb::platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

namespace {

uint32_t* WordOf(const std::atomic<uint32_t>& word) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace

void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t value) {
  // The kernel tests the word again under its own lock: a wake between the
  // load and the sleep is not lost. EAGAIN (changed already) and EINTR
  // both come back to the caller, which tests again.
  if (word.load(std::memory_order_acquire) != value) return;
  syscall(SYS_futex, WordOf(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void WakeAllWaiting(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, WordOf(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace neb::platform
