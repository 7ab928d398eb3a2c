#include "varlock/memory_reserve.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace varlock {
namespace {

// Enough for a few exceptions and the short texts that report one.
constexpr std::size_t kReserve = 16 * 1024;

std::atomic<OutOfMemoryReport> lastWord{nullptr};
std::atomic<void*> reserve{nullptr};
std::atomic<bool> reporting{false};

void onOutOfMemory() {
  if (void* held = reserve.exchange(nullptr)) {
    std::free(held);
    throw std::bad_alloc();
  }
  // A report that itself runs out of memory comes back here: it ends then.
  if (!reporting.exchange(true)) {
    if (OutOfMemoryReport report = lastWord.load()) report();
  }
  ::_exit(1);
}

}  // namespace

void reserveForOutOfMemory(OutOfMemoryReport report) noexcept {
  lastWord.store(report);
  std::set_new_handler(onOutOfMemory);
  // malloc, not new: a refusal here is no failure, just no reserve.
  reserve.store(std::malloc(kReserve));
}

}  // namespace varlock
