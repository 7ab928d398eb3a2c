#include "varlock/wipe.h"

namespace varlock {

// Far deeper than any frame of libsodium or our decoders; cheap to clear.
constexpr std::size_t kWipedStack = 64 * 1024;

[[gnu::noinline]] void wipeStack() noexcept {
  unsigned char area[kWipedStack];
  sodium_memzero(area, sizeof area);
  // The area must be written even though nothing reads it afterwards.
  __asm__ volatile("" : : "r"(area) : "memory");
}

}  // namespace varlock
