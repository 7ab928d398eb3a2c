// Decoding never crashes, and what it accepts agrees with encoding, with
// the other padding mode and with the cryptography library's decoder.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// On texts of the alphabet, '=', CR and LF, the cryptography library's
// decoder is stricter in one way only: it refuses non-zero unused bits in
// the last quantum. (It is no oracle for other bytes: it skips NUL when told
// to skip CR and LF, and takes some bytes above 0x7F for symbols.)
void checkAgreesWithSodium(std::string_view text, const common::Result<std::string>& padded,
                           const std::string& stripped) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const bool sodiumOk = sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                                          text.size(), "\r\n", &length, nullptr,
                                          sodium_base64_VARIANT_ORIGINAL) == 0;
  if (sodiumOk) {
    check(padded.ok() && padded.value() == bytes.substr(0, length));
    return;
  }
  if (!padded.ok()) return;
  // Only the last symbol before the padding may differ from the canonical form.
  const std::string canonical = common::encodeBase64(padded.value());
  check(canonical.size() == stripped.size());
  std::size_t differences = 0, last = 0;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    if (canonical[i] != stripped[i]) ++differences, last = i;
  }
  check(differences == 1 && last + 1 < stripped.size() && stripped[last + 1] == '=');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using common::Base64Padding;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes survive a round trip through the encoder.
  common::Result<std::string> back = common::decodeBase64(common::encodeBase64(text));
  check(back.ok() && back.value() == text);

  std::string stripped;
  for (char c : text) {
    if (c != '\r' && c != '\n') stripped += c;
  }
  common::Result<std::string> padded = common::decodeBase64(text, Base64Padding::required);
  common::Result<std::string> unpadded = common::decodeBase64(text, Base64Padding::none);
  if (padded.ok()) {
    check(padded.value().size() <= stripped.size() / 4 * 3);
    check(stripped.size() % 4 == 0);
    // Without its padding the same text decodes to the same bytes.
    std::string bare = stripped.substr(0, stripped.find('='));
    common::Result<std::string> again = common::decodeBase64(bare, Base64Padding::none);
    check(again.ok() && again.value() == padded.value());
  } else {
    const std::string& message = padded.error().message();
    check(message.rfind("illegal base64 data at input byte ", 0) == 0);
    std::size_t offset = std::stoul(message.substr(34));
    check(offset <= size);
  }
  bool onlyBase64Bytes = true;
  for (char c : text) onlyBase64Bytes = onlyBase64Bytes && (inAlphabet(c) || c == '=' || c == '\r' || c == '\n');
  if (onlyBase64Bytes) {
    checkAgreesWithSodium(text, padded, stripped);
  } else {
    check(!padded.ok() && !unpadded.ok());
  }
  if (unpadded.ok()) {
    check(stripped.find('=') == std::string::npos);
    check(stripped.size() % 4 != 1);
  }
  return 0;
}
