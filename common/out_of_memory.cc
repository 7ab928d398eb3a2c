/*
 * Keeps the report function and exit status in atomics, so the new-handler, run on whatever thread
 * ran out of memory, reads them without a lock; the handler is installed only after both are
 * stored.
 */
#include "common/out_of_memory.h"

#include <unistd.h>

#include <atomic>
#include <new>

namespace common {
namespace {

std::atomic<OutOfMemoryReport> outOfMemoryReport{nullptr};
std::atomic<int> outOfMemoryStatus{1};

void reportAndExit() {
  if (OutOfMemoryReport report = outOfMemoryReport.load()) report();
  ::_exit(outOfMemoryStatus.load());
}

}  // namespace

void exitOnOutOfMemory(OutOfMemoryReport report, int status) noexcept {
  outOfMemoryStatus.store(status);
  outOfMemoryReport.store(report);
  std::set_new_handler(reportAndExit);
}

void throwOnOutOfMemory() noexcept { std::set_new_handler(nullptr); }

}  // namespace common
