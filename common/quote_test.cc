#include "common/quote.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(QuoteTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
      {"\xff", R"("\xff")"},                    // not UTF-8
      {"\xc3", R"("\xc3")"},                    // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // the replacement character itself is printable
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(quote(text), quoted) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace common
