#include "varlock/wipe.h"

#include <sys/mman.h>
#include <unistd.h>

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

// Far deeper than any frame of libsodium or our decoders; cheap to clear.
constexpr std::size_t kWipedStack = 64 * 1024;

[[gnu::noinline]] void wipeStack() noexcept {
  unsigned char area[kWipedStack];
  sodium_memzero(area, sizeof area);
  // The area must be written even though nothing reads it afterwards.
  __asm__ volatile("" : : "r"(area) : "memory");
}

}  // namespace varlock
