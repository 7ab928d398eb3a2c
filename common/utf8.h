#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

struct Utf8Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;  // bytes taken; 0 when not valid
  bool valid = false;
};

// The one UTF-8 decoder of the project, so that a text the quoting, the
// metrics, the YAML writer and the record parser see agree on what is UTF-8.
// Decodes the code point at the start of `text`. Overlong forms, surrogates,
// values above U+10FFFF, truncated sequences and stray continuation bytes are
// not valid.
Utf8Decoded decodeUtf8(std::string_view text) noexcept;

// Whether all of `text` is UTF-8 by the rules of decodeUtf8.
bool isValidUtf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF are
// appended as U+FFFD.
void appendUtf8(std::string& out, char32_t c);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

}  // namespace common
