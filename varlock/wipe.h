#pragma once

#include <sodium.h>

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

// Keeps the whole buffer of `text` out of swap where the memory lock limit
// allows; a refusal is no fault. Never unlocked: the pages may hold other
// data that another lock covers, and the process is short-lived.
inline void lockInMemory(std::string& text) noexcept {
  (void)sodium_mlock(text.data(), text.capacity());
}

// Overwrites the stack below the caller's frame, as deep as the calls it
// made before may have reached: the cryptography library and the base64
// decoder leave copies of keys and plaintexts in their stack frames, which
// nothing else overwrites while the launcher waits for its child.
void wipeStack() noexcept;

}  // namespace varlock
