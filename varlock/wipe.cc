#include "varlock/wipe.h"

#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace varlock {

void MemoryLocker::lock(std::string& text) noexcept {
  if (refused_) return;
  static const auto kPageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t begin = address & ~(kPageSize - 1);
  const std::uintptr_t end = (address + text.capacity() + kPageSize) & ~(kPageSize - 1);
  if (begin >= lockedBegin_ && end <= lockedEnd_) return;
  if (::mlock(reinterpret_cast<const void*>(begin), end - begin) != 0) {
    refused_ = true;
    return;
  }
  lockedBegin_ = begin;
  lockedEnd_ = end;
}

namespace {

// Far deeper than any frame of libsodium or our decoders; cheap to clear.
constexpr std::size_t kWipedStack = 64 * 1024;

// Left below the wiped area, where the stack may have no room to grow: the
// frames of the calls that clear it, and a signal handler's frame (whose
// size the kernel gives as AT_MINSIGSTKSZ: 3 KiB with AVX-512).
std::uintptr_t spareBelow(std::uintptr_t page) noexcept {
  const std::uintptr_t signalFrame = std::max<std::uintptr_t>(::getauxval(AT_MINSIGSTKSZ), 2048);
  return (signalFrame + 4096 + page - 1) & ~(page - 1);
}

// How far below `here`, on the main thread's stack, the wipe may write: at
// most kWipedStack, and no deeper than the stack's mapping reaches, less
// spareBelow. The mapping reaches as deep as the stack has ever been used,
// or as the kernel mapped it at exec (128 KiB beyond the arguments, less
// where RLIMIT_STACK is smaller), so nothing ever used lies below it, and
// writing within it never grows the stack past the limit in force.
// mincore(2) fails on any page that is not mapped.
std::size_t wipeableDepth(std::uintptr_t here) noexcept {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t spare = spareBelow(page);
  const std::uintptr_t top = here & ~(page - 1);  // mapped: `here` is on it
  const std::uintptr_t span = (kWipedStack + spare + page - 1) & ~(page - 1);
  if (top < span) return 0;
  const std::uintptr_t deepest = top - span;
  unsigned char resident[256];  // one byte a page of the span
  if (span / page > sizeof resident) return 0;
  std::uintptr_t bottom = deepest;
  if (::mincore(reinterpret_cast<void*>(deepest), span, resident) != 0) {
    bottom = top;
    while (bottom > deepest &&
           ::mincore(reinterpret_cast<void*>(bottom - page), page, resident) == 0) {
      bottom -= page;
    }
  }
  const std::uintptr_t floor = bottom + spare;
  return here > floor ? std::min<std::size_t>(kWipedStack, here - floor) : 0;
}

}  // namespace

[[gnu::noinline]] void wipeStack() noexcept {
  unsigned char here;
  const std::size_t depth = wipeableDepth(reinterpret_cast<std::uintptr_t>(&here));
  if (depth == 0) return;
  // On the stack below this frame: the area the earlier calls used.
  auto* area = static_cast<unsigned char*>(__builtin_alloca(depth));
  sodium_memzero(area, depth);
  // The area must be written even though nothing reads it afterwards.
  __asm__ volatile("" : : "r"(area) : "memory");
}

}  // namespace varlock
