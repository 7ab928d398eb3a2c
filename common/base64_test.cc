/*
 * Tests the base64 decoder and encoder. A table of cases runs each text through decodeBase64 with
 * its padding mode and checks either the decoded bytes or the exact error message with its offset.
 * A second test checks the encoder on short inputs, then round-trips every length from 0 to 299
 * through both functions.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace common {
namespace {

struct DecodeCase {
  std::string text;
  Base64Padding padding;
  std::string decoded;  // when ok
  int errorOffset;      // -1: decodes
};

TEST(Base64Test, DecodeTable) {
  const auto padded = Base64Padding::required;
  const auto unpadded = Base64Padding::none;
  const DecodeCase cases[] = {
      {"", padded, "", -1},
      {"", unpadded, "", -1},
      {"Zm9v", padded, "foo", -1},
      {"Zm9vYg==", padded, "foob", -1},
      {"Zm9vYmE=", padded, "fooba", -1},
      {"Zm9vYmFy", padded, "foobar", -1},
      {"Zm9v\r\nYmFy\n", padded, "foobar", -1},
      {"\nZ\rm\n9\nv", padded, "foo", -1},
      {"Zm9vYg=\n=", padded, "foob", -1},
      {"Zm9=", padded, "fo", -1},  // non-zero unused bits are accepted
      {"+/+/", padded, "\xfb\xff\xbf", -1},
      {"Zm9vYg", unpadded, "foob", -1},
      {"Zm9vYmE", unpadded, "fooba", -1},
      {"Zm9vY\nmE", unpadded, "fooba", -1},
      // Failures and where they are reported.
      {"=", padded, "", 0},
      {"Z===", padded, "", 1},
      {"Zm9v!", padded, "", 4},
      {"Zm9vYg", padded, "", 4},       // missing padding
      {"Zm9vYmE", padded, "", 4},
      {"Zm9vYg=", padded, "", 7},      // half the padding
      {"Zm=v", padded, "", 2},
      {"Zm9vYg==Zm9v", padded, "", 8},  // data after the padding
      {"Zm9vYg==\n\nx", padded, "", 10},
      {"Zm9v-_", padded, "", 4},       // URL-safe alphabet is not ours
      {"Zm9vYg==", unpadded, "", 6},
      {"Zm9vY", unpadded, "", 4},        // a single symbol cannot end the text
      {"Zm9v Zm9v", padded, "", 4},
  };
  for (const DecodeCase& c : cases) {
    // All rows share one test, so the label names the text and its padding mode to show which row
    // failed.
    std::string label = ::testing::PrintToString(c.text) + (c.padding == padded ? " padded" : " unpadded");
    Result<std::string> decoded = decodeBase64(c.text, c.padding);
    if (c.errorOffset < 0) {
      // ASSERT ends the test at the first unexpected failure, so value() is never read from a
      // failed result.
      ASSERT_TRUE(decoded.ok()) << label << ": " << decoded.error().message();
      EXPECT_EQ(decoded.value(), c.decoded) << label;
    } else {
      ASSERT_FALSE(decoded.ok()) << label;
      // The whole message is compared, so the offset must match exactly, line breaks counted: in
      // "Zm9vYg==\n\nx" the 'x' is byte 10.
      EXPECT_EQ(decoded.error().message(),
                "illegal base64 data at input byte " + std::to_string(c.errorOffset))
          << label;
    }
  }
}

TEST(Base64Test, EncodeRoundTripsEveryLength) {
  EXPECT_EQ(encodeBase64(""), "");
  EXPECT_EQ(encodeBase64("f"), "Zg==");
  EXPECT_EQ(encodeBase64("fo"), "Zm8=");
  EXPECT_EQ(encodeBase64("foo"), "Zm9v");
  std::string bytes;
  // Each pass checks the current bytes and then appends one, so pass i round-trips a length of i
  // and every remainder modulo 3 is covered, varied byte values included.
  for (int i = 0; i < 300; ++i) {
    Result<std::string> back = decodeBase64(encodeBase64(bytes));
    ASSERT_TRUE(back.ok()) << i;
    EXPECT_EQ(back.value(), bytes) << i;
    bytes += static_cast<char>(i * 37 + 11);
  }
}

}  // namespace
}  // namespace common
