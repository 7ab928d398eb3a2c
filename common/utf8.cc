/*
 * Decodes one code point from the start of a byte string. The lead byte sets the sequence length
 * and its payload bits, and a narrowed range for the second byte rejects overlong, surrogate and
 * out-of-range forms. Each continuation byte then adds 6 bits. isValidUtf8 walks a text one
 * decoded sequence at a time, and appendUtf8 encodes, turning surrogates and values above U+10FFFF
 * into U+FFFD.
 */
#include "common/utf8.h"

namespace common {

Utf8Decoded decodeUtf8(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t value = 0;
  // The smallest second byte for each lead keeps out overlong forms,
  // surrogates and values above U+10FFFF without decoding them first.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads C0 and C1 are left out because they could only form overlong encodings of values below
  // 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    // E0 with a second byte below A0 would encode a value below U+0800. ED with a second byte
    // above 9F would encode the surrogates D800–DFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    // F0 needs at least 90 to reach U+10000, and F4 allows at most 8F to stay within U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return {};
    // For C3 A9: value starts as 0x03, then (0x03<<6)|0x29 = 0xE9, which is é.
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length, true};
}

bool isValidUtf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Decoded decoded = decodeUtf8(text);
    if (!decoded.valid) return false;
    text.remove_prefix(decoded.length);
  }
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace common
