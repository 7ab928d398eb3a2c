// Opening sealed values. The input is used twice:
//  - as a sealed text: opening it never crashes, and whatever opens is
//    exactly the secretbox of the plaintext under the key and the nonce it
//    carries, so nothing but a real sealed value is ever accepted;
//  - as a plaintext: sealed under the key it opens to the same bytes, with
//    line breaks anywhere in the text too, while one flipped bit, a missing
//    byte or another key makes it fail with an empty text.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "varlock/decrypt.h"
#include "varlock/key.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A key for this harness only; the seed corpus holds values sealed with it
// so that mutations start from texts that open.
constexpr std::array<unsigned char, varlock::LauncherKey::kSize> kKeyBytes = {
    0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65, 0x79, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};

const varlock::LauncherKey& key() {
  static const varlock::LauncherKey kInstance(kKeyBytes);
  return kInstance;
}

const varlock::LauncherKey& otherKey() {
  static const varlock::LauncherKey kInstance([] {
    auto bytes = kKeyBytes;
    bytes[0] ^= 1;
    return bytes;
  }());
  return kInstance;
}

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// nonce || authenticator || ciphertext, as the server builds it.
std::string sealRaw(std::string_view plaintext, const unsigned char* nonce) {
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce, nonce + crypto_secretbox_NONCEBYTES, bytes);
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES, bytesOf(plaintext), plaintext.size(), bytes,
                        kKeyBytes.data());
  return out;
}

// The server's encoder, not ours, so the round trip checks our decoder too.
std::string toBase64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytesOf(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

void expectRefused(const varlock::LauncherKey& with, std::string_view sealed) {
  auto [plaintext, ok] = varlock::decrypt(with, sealed);
  check(!ok && plaintext.empty());
}

void checkAsSealedText(std::string_view input) {
  auto [plaintext, ok] = varlock::decrypt(key(), input);
  if (!ok) {
    check(plaintext.empty());
    return;
  }
  auto raw = common::decodeBase64(input, common::Base64Padding::required);
  check(raw.ok() && raw->size() == varlock::kSealedOverhead + plaintext.size());
  check(sealRaw(plaintext, bytesOf(*raw)) == *raw);
  expectRefused(otherKey(), input);
}

void checkAsPlaintext(std::string_view input) {
  // Derived from the input so that every run of one input is the same.
  std::array<unsigned char, 32> digest{};
  crypto_generichash(digest.data(), digest.size(), bytesOf(input), input.size(), nullptr, 0);
  const std::string raw = sealRaw(input, digest.data());
  const std::string sealed = toBase64(raw);

  auto [plaintext, ok] = varlock::decrypt(key(), sealed);
  check(ok && plaintext == input);

  std::string wrapped = sealed;
  const std::size_t at = (digest[24] | digest[25] << 8) % (wrapped.size() + 1);
  wrapped.insert(at, digest[26] & 1 ? "\r\n" : "\n");
  auto [again, wrappedOk] = varlock::decrypt(key(), wrapped);
  check(wrappedOk && again == input);

  std::string flipped = raw;
  const std::size_t position = (digest[27] | digest[28] << 8 | digest[29] << 16) % flipped.size();
  flipped[position] = static_cast<char>(flipped[position] ^ (1 << (digest[30] % 8)));
  expectRefused(key(), toBase64(flipped));
  expectRefused(key(), toBase64(std::string_view(raw).substr(0, raw.size() - 1)));
  expectRefused(otherKey(), sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(sodium_init() >= 0);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkAsSealedText(input);
  checkAsPlaintext(input);
  return 0;
}
