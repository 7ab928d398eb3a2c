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

}  // namespace varlock
