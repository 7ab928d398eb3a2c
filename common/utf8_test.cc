#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

// Each row: the bytes, and the code point and length decoded from their
// start (length 0 when the first byte does not start a valid sequence).
struct DecodeCase {
  const char* name;
  std::string bytes;
  char32_t codePoint;
  std::size_t length;
};

TEST(Utf8Test, DecodeTable) {
  const DecodeCase cases[] = {
      {"ascii", "A", U'A', 1},
      {"nul", std::string("\0", 1), 0, 1},
      {"delete", "\x7f", 0x7f, 1},
      {"two bytes smallest", "\xc2\x80", 0x80, 2},
      {"two bytes largest", "\xdf\xbf", 0x7ff, 2},
      {"three bytes smallest", "\xe0\xa0\x80", 0x800, 3},
      {"before surrogates", "\xed\x9f\xbf", 0xd7ff, 3},
      {"after surrogates", "\xee\x80\x80", 0xe000, 3},
      {"replacement character", "\xef\xbf\xbd", 0xfffd, 3},
      {"non-character is still UTF-8", "\xef\xbf\xbf", 0xffff, 3},
      {"four bytes smallest", "\xf0\x90\x80\x80", 0x10000, 4},
      {"largest code point", "\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"only the first sequence", "\xc3\xa9rest", 0xe9, 2},
      // Overlong forms.
      {"overlong slash in two", "\xc0\xaf", 0, 0},
      {"overlong nul in two", "\xc0\x80", 0, 0},
      {"overlong largest in two", "\xc1\xbf", 0, 0},
      {"overlong in three", "\xe0\x80\xaf", 0, 0},
      {"overlong largest in three", "\xe0\x9f\xbf", 0, 0},
      {"overlong in four", "\xf0\x80\x80\xaf", 0, 0},
      {"overlong largest in four", "\xf0\x8f\xbf\xbf", 0, 0},
      // UTF-16 surrogates.
      {"first high surrogate", "\xed\xa0\x80", 0, 0},
      {"last low surrogate", "\xed\xbf\xbf", 0, 0},
      {"surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", 0, 0},
      // Beyond U+10FFFF.
      {"just above the range", "\xf4\x90\x80\x80", 0, 0},
      {"lead F5", "\xf5\x80\x80\x80", 0, 0},
      {"lead F7", "\xf7\xbf\xbf\xbf", 0, 0},
      {"five byte form", "\xf8\x88\x80\x80\x80", 0, 0},
      {"lead FF", "\xff", 0, 0},
      // Truncated.
      {"empty", "", 0, 0},
      {"two cut at one", "\xc3", 0, 0},
      {"three cut at two", "\xe2\x82", 0, 0},
      {"four cut at three", "\xf0\x9f\x98", 0, 0},
      {"continuation replaced by ascii", "\xe2\x82" "A", 0, 0},
      {"new lead inside a sequence", "\xe2\xc3\xa9", 0, 0},
      // Stray continuation bytes.
      {"lone continuation", "\x80", 0, 0},
      {"last continuation", "\xbf", 0, 0},
      {"continuation before ascii", "\x80" "A", 0, 0},
  };
  for (const DecodeCase& row : cases) {
    SCOPED_TRACE(row.name);
    const Utf8Decoded decoded = decodeUtf8(row.bytes);
    EXPECT_EQ(decoded.valid, row.length != 0);
    EXPECT_EQ(decoded.length, row.length);
    if (row.length != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(decoded.codePoint), static_cast<std::uint32_t>(row.codePoint));
    }
    // A whole text is valid when its one sequence is, and an invalid
    // sequence anywhere spoils it.
    if (row.length == row.bytes.size() && row.length != 0) {
      EXPECT_TRUE(isValidUtf8(row.bytes));
      EXPECT_TRUE(isValidUtf8("ok " + row.bytes + " ok"));
    } else if (row.length == 0 && !row.bytes.empty()) {
      EXPECT_FALSE(isValidUtf8(row.bytes));
      EXPECT_FALSE(isValidUtf8("ok " + row.bytes));
    }
  }
  EXPECT_TRUE(isValidUtf8(""));
}

// Every code point that decodes comes back as the same bytes, and the
// encoder never writes what the decoder refuses.
TEST(Utf8Test, EncodeDecodeRoundTrip) {
  for (char32_t c = 0; c <= 0x10ffff + 2; ++c) {
    std::string bytes;
    appendUtf8(bytes, c);
    const Utf8Decoded decoded = decodeUtf8(bytes);
    ASSERT_TRUE(decoded.valid) << static_cast<std::uint32_t>(c);
    ASSERT_EQ(decoded.length, bytes.size());
    const bool encodable = c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
    ASSERT_EQ(static_cast<std::uint32_t>(decoded.codePoint), static_cast<std::uint32_t>(encodable ? c : kReplacementCharacter));
  }
}

}  // namespace
}  // namespace common
