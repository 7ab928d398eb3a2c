#include "varlock/decrypt.h"

#include <sodium.h>

#include "common/base64.h"
#include "varlock/wipe.h"

namespace varlock {

std::pair<std::string, bool> Decrypt(const LauncherKey& key, std::string_view encrypted) {
  static_assert(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES == kSealedOverhead);
  static_assert(crypto_secretbox_KEYBYTES == LauncherKey::kSize);
  // One result object for every path, so the plaintext is written straight
  // into what the caller receives and no moved-from copy is left behind.
  std::pair<std::string, bool> result{std::string(), false};
  if (sodium_init() < 0) return result;

  auto decoded = common::decodeBase64(encrypted, common::Base64Padding::required);
  if (!decoded) return result;
  const std::string& sealed = decoded.value();
  if (sealed.size() < kSealedOverhead) return result;

  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes;
  const unsigned char* box = bytes + crypto_secretbox_NONCEBYTES;
  const std::size_t boxSize = sealed.size() - crypto_secretbox_NONCEBYTES;

  std::string& plaintext = result.first;
  plaintext.resize(boxSize - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()), box, boxSize,
                                 nonce, key.data()) != 0) {
    wipe(plaintext);
    return result;
  }
  result.second = true;
  return result;
}

}  // namespace varlock
