#include "common/base64.h"

#include <array>
#include <cstdint>

namespace common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& entry : map) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr auto kDecodeMap = makeDecodeMap();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

Error illegal(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

// Decodes one quantum (up to four symbols) at a time. The offsets reported
// follow the quantum being decoded: a quantum cut short by the end of the
// input is reported at the offset where it would have started had it held no
// line breaks, which callers see in their diagnostics, so it is kept stable.
Result<std::string> decodeBase64(std::string_view text, Base64Padding padding) {
  const bool padded = padding == Base64Padding::required;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < text.size()) {
    std::uint8_t symbols[4] = {0, 0, 0, 0};
    std::size_t count = 4;
    bool trailingGarbage = false;
    std::size_t garbageOffset = 0;
    bool atEnd = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == text.size()) {
        if (j == 0) {
          atEnd = true;
          break;
        }
        if (j == 1 || padded) return illegal(si - j);
        count = j;
        break;
      }
      char in = text[si++];
      std::uint8_t value = kDecodeMap[static_cast<unsigned char>(in)];
      if (value != kInvalid) {
        symbols[j] = value;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (!padded || in != '=') return illegal(si - 1);
      // Padding: only after two or three symbols, and "==" after two.
      if (j < 2) return illegal(si - 1);
      if (j == 2) {
        while (si < text.size() && isLineBreak(text[si])) ++si;
        if (si == text.size()) return illegal(text.size());
        if (text[si] != '=') return illegal(si - 1);
        ++si;
      }
      while (si < text.size() && isLineBreak(text[si])) ++si;
      if (si < text.size()) {
        trailingGarbage = true;
        garbageOffset = si;
      }
      count = j;
      break;
    }
    if (atEnd) break;
    std::uint32_t value = (std::uint32_t{symbols[0]} << 18) | (std::uint32_t{symbols[1]} << 12) |
                          (std::uint32_t{symbols[2]} << 6) | std::uint32_t{symbols[3]};
    out += static_cast<char>((value >> 16) & 0xFF);
    if (count >= 3) out += static_cast<char>((value >> 8) & 0xFF);
    if (count == 4) out += static_cast<char>(value & 0xFF);
    if (trailingGarbage) return illegal(garbageOffset);
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return std::uint32_t{static_cast<unsigned char>(bytes[k])}; };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t value = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(value >> 18) & 0x3F];
    out += kAlphabet[(value >> 12) & 0x3F];
    out += kAlphabet[(value >> 6) & 0x3F];
    out += kAlphabet[value & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t value = at(i) << 16;
    if (rest == 2) value |= at(i + 1) << 8;
    out += kAlphabet[(value >> 18) & 0x3F];
    out += kAlphabet[(value >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(value >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace common
