#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>

namespace varlock {

// Clears the whole buffer of `text` (its size and the spare capacity behind
// it) and leaves it empty. Used on every copy of a decrypted value and of the
// launcher key that our code holds.
inline void wipe(std::string& text) {
  text.resize(text.capacity());  // zero-fills the spare capacity
  sodium_memzero(text.data(), text.size());
  text.clear();
}

// Keeps buffers out of swap where the memory lock limit allows; a refusal is
// no fault, and after one the locker stops asking. Pages stay locked for the
// rest of the process: they may hold other locked buffers too. Consecutive
// small buffers share pages, so a page locked already costs no system call.
// Not thread-safe.
class MemoryLocker {
 public:
  // The whole buffer of `text`, its spare capacity included.
  void lock(std::string& text) noexcept;

 private:
  std::uintptr_t lockedBegin_ = 0;  // the pages of the last lock
  std::uintptr_t lockedEnd_ = 0;
  bool refused_ = false;
};

// Overwrites the stack below the caller's frame, as deep as the calls it
// made before may have reached (64 KiB), but never deeper than the stack
// has been mapped, so that no stack limit that lets the program run makes
// the wipe overflow it: the cryptography library and the base64 decoder
// leave copies of keys and plaintexts in their stack frames, which nothing
// else overwrites while the launcher waits for its child. Main thread only.
void wipeStack() noexcept;

}  // namespace varlock
