// varlock-seal KEY-FILE: reads a value on standard input and prints it sealed
// for varlock (standard base64 of nonce, authenticator and ciphertext) under
// the key in KEY-FILE, which must satisfy the same checks as varlock's own.
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/base64.h"
#include "varlock/key.h"
#include "varlock/wipe.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s KEY-FILE < value\n", argc > 0 ? argv[0] : "varlock-seal");
    return 2;
  }
  // sodium_init must succeed before randombytes_buf and crypto_secretbox_easy are used below.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "varlock-seal: the cryptography library failed to initialise\n");
    return 1;
  }
  auto key = varlock::LauncherKey::load(argv[1]);
  if (!key) {
    std::fprintf(stderr, "varlock-seal: %s\n", key.error().message().c_str());
    return 1;
  }

  std::string plaintext;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "varlock-seal: read stdin: %s\n", std::strerror(errno));
      return 1;
    }
    // An empty input is allowed and still seals, to a 40-byte result: a 24-byte nonce and a
    // 16-byte authenticator.
    if (n == 0) break;
    plaintext.append(buffer, static_cast<std::size_t>(n));
  }
  // The stack buffer held pieces of the value, so it is cleared before sealing.
  sodium_memzero(buffer, sizeof buffer);

  // The layout is nonce, then authenticator, then ciphertext; crypto_secretbox_easy writes the
  // last two at the offset just past the nonce. A 5-byte value gives 24 + 16 + 5 = 45 bytes.
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size(),
                     '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  // Each run draws a fresh random nonce into the first bytes.
  randombytes_buf(bytes, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(bytes + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                        bytes, key.value()->data());
  varlock::wipe(plaintext);
  const std::string text = common::encodeBase64(sealed) + "\n";
  // Exits 1 if the write is short or the flush fails.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}
