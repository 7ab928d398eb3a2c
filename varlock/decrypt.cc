#include "varlock/decrypt.h"

#include <sodium.h>

#include "common/base64.h"
#include "varlock/wipe.h"

namespace varlock {

std::pair<std::string, bool> decrypt(const LauncherKey& key, std::string_view encrypted) {
  // One result object for every path, so the plaintext is written straight
  // into what the caller receives and no moved-from copy is left behind.
  std::pair<std::string, bool> result{std::string(), false};
  result.second = decryptAppend(key, encrypted, result.first);
  return result;
}

bool decryptAppend(const LauncherKey& key, std::string_view encrypted, std::string& out) {
  static_assert(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES == kSealedOverhead);
  static_assert(crypto_secretbox_KEYBYTES == LauncherKey::kSize);
  if (sodium_init() < 0) return false;

  // The sealed bytes are no secret: nonce, authenticator and ciphertext.
  auto decoded = common::decodeBase64(encrypted, common::Base64Padding::required);
  if (!decoded) return false;
  const std::string& sealed = decoded.value();
  if (sealed.size() < kSealedOverhead) return false;

  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes;
  const unsigned char* box = bytes + crypto_secretbox_NONCEBYTES;
  const std::size_t boxSize = sealed.size() - crypto_secretbox_NONCEBYTES;

  const std::size_t before = out.size();
  out.resize(before + boxSize - crypto_secretbox_MACBYTES);
  auto* plaintext = reinterpret_cast<unsigned char*>(out.data() + before);
  if (crypto_secretbox_open_easy(plaintext, box, boxSize, nonce, key.data()) != 0) {
    // Nothing was written on a failed authentication; cleared all the same.
    sodium_memzero(plaintext, out.size() - before);
    out.resize(before);
    return false;
  }
  return true;
}

std::size_t plaintextSizeBound(std::string_view encrypted) noexcept {
  const std::size_t decoded = encrypted.size() / 4 * 3 + 3;
  return decoded > kSealedOverhead ? decoded - kSealedOverhead : 0;
}

}  // namespace varlock
