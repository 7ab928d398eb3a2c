#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varlock {

struct Utf8Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;  // bytes taken; 0 when not valid
  bool valid = false;
};

// Decodes the code point at the start of `text`. Overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are not valid.
Utf8Decoded decodeUtf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF are
// appended as U+FFFD.
void appendUtf8(std::string& out, char32_t c);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

}  // namespace varlock
