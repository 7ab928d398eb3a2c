/*
 * Seals plaintexts with raw key bytes through the test sealing helpers, then checks that decrypt
 * opens them byte for byte with a LauncherKey built from the same bytes. It also checks that
 * decrypt refuses malformed base64, values under the 40-byte overhead, another key, any flipped
 * bit and a wiped key. Each refusal must also give an empty plaintext.
 */
#include "varlock/decrypt.h"

#include <gtest/gtest.h>

#include <string>

#include "varlock/tests/sealing.h"

namespace varlock {
namespace {

using testing::KeyBytes;

class DecryptTest : public ::testing::Test {
 protected:
  KeyBytes keyBytes = testing::randomKey();
  LauncherKey key{keyBytes};

  void expectOpens(const std::string& sealed, const std::string& want) {
    auto [plaintext, ok] = decrypt(key, sealed);
    EXPECT_TRUE(ok) << sealed;
    EXPECT_EQ(plaintext, want);
  }
  void expectRefused(const std::string& sealed) {
    auto [plaintext, ok] = decrypt(key, sealed);
    EXPECT_FALSE(ok) << sealed;
    EXPECT_EQ(plaintext, "");
  }
};

TEST_F(DecryptTest, OpensPlaintextsUnchanged) {
  std::string random(1 << 20, '\0');
  randombytes_buf(random.data(), random.size());
  // The text with a NUL takes an explicit length of 8, since the bare literal would end at the
  // NUL; the 1 MiB random value covers a large buffer.
  const std::string plaintexts[] = {
      "", "hello", std::string("with\0nul", 8), "\xFF\xFE not UTF-8", random,
  };
  for (const std::string& plaintext : plaintexts) {
    expectOpens(testing::seal(keyBytes, plaintext), plaintext);
  }
}

TEST_F(DecryptTest, Base64Rules) {
  const std::string sealed = testing::seal(keyBytes, "value!");  // 46 bytes: ends in "=="
  ASSERT_EQ(sealed.substr(sealed.size() - 2), "==");

  std::string wrapped = sealed;
  wrapped.insert(10, "\r\n");
  wrapped.insert(30, "\n");
  wrapped += "\r\n";
  expectOpens(wrapped, "value!");

  // Unused low bits in the last quantum are not checked; the bytes are the same.
  std::string lowBits = sealed;
  // With one byte in the last quantum, the character before "==" canonically encodes a multiple of
  // 16 (A, Q, g or w); adding 1 sets only an unused low bit and still names a base64 character.
  char& last = lowBits[lowBits.size() - 3];
  last = static_cast<char>(last + 1);
  expectOpens(lowBits, "value!");

  expectRefused(sealed.substr(0, sealed.size() - 2));  // padding missing
  expectRefused(sealed.substr(0, sealed.size() - 1));
  expectRefused(" " + sealed);
  expectRefused(sealed + "\t");
  std::string urlSafe = sealed;
  for (char& c : urlSafe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // Only checked when the value holds '+' or '/'; otherwise the text is unchanged and would open.
  if (urlSafe != sealed) expectRefused(urlSafe);
  expectRefused("");
  expectRefused("not base64 at all!");
}

TEST_F(DecryptTest, LengthBoundary) {
  // 40 bytes that authenticate carry an empty value.
  const std::string empty = testing::sealRaw(keyBytes, "");
  ASSERT_EQ(empty.size(), 40u);
  expectOpens(testing::toBase64(empty), "");
  // 39 bytes are below the overhead; 40 bytes of 'x' are long enough but fail authentication.
  expectRefused(testing::toBase64(empty.substr(0, 39)));
  expectRefused(testing::toBase64(std::string(39, 'x')));
  expectRefused(testing::toBase64(std::string(40, 'x')));
}

TEST_F(DecryptTest, WrongKeyAndEveryFlippedByteRefused) {
  const std::string raw = testing::sealRaw(keyBytes, "secret value");
  const KeyBytes otherKey = testing::randomKey();
  LauncherKey other(otherKey);
  EXPECT_FALSE(decrypt(other, testing::toBase64(raw)).second);

  for (std::size_t i = 0; i < raw.size(); ++i) {
    for (const unsigned char bit : {0x01, 0x80}) {
      std::string tampered = raw;
      tampered[i] = static_cast<char>(tampered[i] ^ bit);
      expectRefused(testing::toBase64(tampered));
    }
  }
}

TEST_F(DecryptTest, WipedKeyNoLongerOpens) {
  const std::string sealed = testing::seal(keyBytes, "x");
  key.wipe();
  expectRefused(sealed);
}

}  // namespace
}  // namespace varlock
