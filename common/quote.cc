#include "common/quote.h"

#include <cstdint>

#include "common/utf8.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether a rune is shown as itself. Control, format, separator (other than
// the ASCII space), private-use and non-character code points are escaped so
// that the quoted text shows every byte that matters.
bool isPrintable(char32_t rune) {
  if (rune < 0x20 || rune == 0x7F) return false;
  if (rune < 0x7F) return true;
  if (rune >= 0x80 && rune <= 0xA0) return false;  // C1 controls, no-break space
  if (rune == 0xAD) return false;                  // soft hyphen
  if (rune == 0x061C || rune == 0x180E || rune == 0x1680) return false;
  if (rune >= 0x0600 && rune <= 0x0605) return false;
  if (rune == 0x06DD || rune == 0x070F || rune == 0x08E2) return false;
  if (rune >= 0x2000 && rune <= 0x200F) return false;  // spaces, zero-width, marks
  if (rune >= 0x2028 && rune <= 0x202F) return false;  // separators, embeddings
  if (rune >= 0x205F && rune <= 0x206F) return false;
  if (rune == 0x3000 || rune == 0xFEFF) return false;
  if (rune >= 0xD800 && rune <= 0xF8FF) return false;  // surrogates, private use
  if (rune >= 0xFFF9 && rune <= 0xFFFB) return false;
  if ((rune & 0xFFFE) == 0xFFFE) return false;         // non-characters
  if (rune >= 0xFDD0 && rune <= 0xFDEF) return false;
  if (rune >= 0xE0000 && rune <= 0xE007F) return false;  // tags
  if (rune >= 0xF0000) return false;                   // private use planes
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Utf8Decoded decoded = decodeUtf8(text);
    if (!decoded.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t rune = decoded.codePoint;
    const std::size_t width = decoded.length;
    text.remove_prefix(width);
    switch (rune) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (isPrintable(rune)) {
      if (rune < 0x80) {
        out += static_cast<char>(rune);
      } else {
        // Valid UTF-8: copy the original bytes.
        out.append(text.data() - width, width);
      }
    } else if (rune < 0x20 || rune == 0x7F) {
      out += "\\x";
      appendHex(out, rune, 2);
    } else if (rune < 0x10000) {
      out += "\\u";
      appendHex(out, rune, 4);
    } else {
      out += "\\U";
      appendHex(out, rune, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace common
