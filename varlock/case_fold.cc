/*
 * Folds single code points by binary search over a sorted table of ranges, and compares UTF-8
 * texts by decoding and folding each side in step through nextFolded. An invalid byte is consumed
 * alone and becomes 0x110000 plus its value, so it can only equal the same invalid byte.
 */
#include "varlock/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.h"

namespace varlock {
namespace {

using common::decodeUtf8;
using common::Utf8Decoded;

struct FoldRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

constexpr FoldRange kFoldRanges[] = {
#include "varlock/case_fold_table.inc"
};

// Invalid bytes become values above the Unicode range so that they never
// equal a code point, and two invalid bytes compare by their value.
constexpr char32_t kInvalidByteBase = 0x110000;

char32_t nextFolded(std::string_view text, std::size_t& offset) noexcept {
  const Utf8Decoded decoded = decodeUtf8(text.substr(offset));
  if (!decoded.valid) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    offset += 1;
    return kInvalidByteBase + byte;
  }
  offset += decoded.length;
  return simpleFold(decoded.codePoint);
}

}  // namespace

// lower_bound picks the first range whose last is not below c, which needs the table sorted and
// non-overlapping. With first 0x0100, stride 2 and delta 1, U+0100 maps to U+0101, while U+0101
// (offset 1) is returned unchanged.
char32_t simpleFold(char32_t c) noexcept {
  const auto* range = std::lower_bound(
      std::begin(kFoldRanges), std::end(kFoldRanges), c,
      [](const FoldRange& r, char32_t value) { return r.last < value; });
  if (range == std::end(kFoldRanges) || c < range->first) return c;
  if ((c - range->first) % range->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + range->delta);
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (nextFolded(a, i) != nextFolded(b, j)) return false;
  }
  // When one text runs out first, the other still has unread bytes, so the texts differ.
  return i == a.size() && j == b.size();
}

}  // namespace varlock
