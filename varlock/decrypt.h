#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "varlock/key.h"

namespace varlock {

// A sealed value decodes (standard base64, padding required, CR and LF
// skipped) to a 24-byte nonce followed by a secretbox: a 16-byte Poly1305
// authenticator and the XSalsa20 ciphertext, so at least this many bytes.
inline constexpr std::size_t kSealedOverhead = 40;

// Opens one sealed value with `key`. Gives the plaintext bytes, unchanged and
// unvalidated, and true; on any fault (not base64, too short, failed
// authentication) an empty text and false, with no reason. Thread-safe.
std::pair<std::string, bool> decrypt(const LauncherKey& key, std::string_view encrypted);

// Like decrypt, but appends the plaintext to `out`, decrypting straight into
// its buffer, so the plaintext exists nowhere else in our memory (the
// cryptography library's stack aside: see wipeStack). Only what `out` held
// before may be copied when it grows; reserve enough to avoid even that. On
// any fault `out` keeps its earlier content and false is returned.
bool decryptAppend(const LauncherKey& key, std::string_view encrypted, std::string& out);

// An upper bound of the plaintext's size for a sealed value given as
// `encrypted`, for reserving before decryptAppend.
std::size_t plaintextSizeBound(std::string_view encrypted) noexcept;

}  // namespace varlock
