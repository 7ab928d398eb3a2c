#include "varlock/decrypt.h"

#include <sodium.h>

#include "common/base64.h"
#include "varlock/wipe.h"

namespace varlock {

std::pair<std::string, bool> Decrypt(const LauncherKey& key, std::string_view encrypted) {
  static_assert(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES == kSealedOverhead);
  static_assert(crypto_secretbox_KEYBYTES == LauncherKey::kSize);
  if (sodium_init() < 0) return {std::string(), false};

  auto decoded = common::decodeBase64(encrypted, common::Base64Padding::required);
  if (!decoded) return {std::string(), false};
  const std::string& sealed = decoded.value();
  if (sealed.size() < kSealedOverhead) return {std::string(), false};

  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes;
  const unsigned char* box = bytes + crypto_secretbox_NONCEBYTES;
  const std::size_t boxSize = sealed.size() - crypto_secretbox_NONCEBYTES;

  std::string plaintext(boxSize - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()), box, boxSize,
                                 nonce, key.data()) != 0) {
    wipe(plaintext);
    return {std::string(), false};
  }
  return {std::move(plaintext), true};
}

}  // namespace varlock
