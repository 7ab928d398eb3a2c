#pragma once

// Seals values the way the server does, straight through libsodium and its
// own base64 encoder, so tests do not check our decoder against itself.

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varlock::testing {

using KeyBytes = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

inline KeyBytes randomKey() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  KeyBytes key;
  randombytes_buf(key.data(), key.size());
  return key;
}

// nonce (24) || authenticator (16) || ciphertext, as raw bytes.
inline std::string sealRaw(const KeyBytes& key, std::string_view plaintext) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size(),
                  '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(bytes, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        plaintext.size(), bytes, key.data());
  return out;
}

inline std::string toBase64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string seal(const KeyBytes& key, std::string_view plaintext) {
  return toBase64(sealRaw(key, plaintext));
}

}  // namespace varlock::testing
