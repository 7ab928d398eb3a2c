// Decoding never crashes, and what it accepts agrees with encoding and with
// the other padding mode.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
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
  if (unpadded.ok()) {
    check(stripped.find('=') == std::string::npos);
    check(stripped.size() % 4 != 1);
  }
  return 0;
}
