#pragma once

#include <string_view>

namespace varlock {

// Unicode simple case folding of one code point (the C and S mappings of
// CaseFolding.txt): 'A' -> 'a', U+017F LATIN SMALL LETTER LONG S -> 's',
// U+212A KELVIN SIGN -> 'k'. Code points without a mapping are returned as is.
char32_t simpleFold(char32_t c) noexcept;

// Whether two UTF-8 texts are equal once every code point is simply folded.
// Bytes that are not valid UTF-8 compare as themselves, one by one.
bool equalFold(std::string_view a, std::string_view b) noexcept;

}  // namespace varlock
