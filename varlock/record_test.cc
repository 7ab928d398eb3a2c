/*
 * Checks decodeConfig against tables of records. Each good case gives an input with the
 * environment pairs and standard input it must decode to. Each bad case gives an input and a part
 * of the error message it must produce. Every case's name field becomes its gtest name. A last
 * test checks that nesting just under the depth limit and an 8 MiB string both decode.
 */
#include "varlock/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varlock {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Flattens the entries to pairs so that EXPECT_EQ can compare them and print both sides on
// failure.
Env pairs(const Config& config) {
  Env out;
  for (const EnvironmentValue& v : config.environment) out.emplace_back(v.name, v.value);
  return out;
}

// One input, plus the environment pairs, in order, and the standard input it must decode to.
struct GoodCase {
  std::string name;
  std::string input;
  Env environment;
  std::string stdinText;
};

class DecodeGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(DecodeGood, Decodes) {
  const GoodCase& c = GetParam();
  auto config = decodeConfig(c.input);
  // The streamed text is the decoder's error, shown only when decoding fails.
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(pairs(config.value()), c.environment);
  EXPECT_EQ(config->standardInput, c.stdinText);
}

// U+FFFD in UTF-8, the text that each undecodable byte or unpaired surrogate becomes.
const std::string kReplacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Records, DecodeGood,
    ::testing::Values(
        GoodCase{"EmptyObject", "{}", {}, ""},
        GoodCase{"FieldNames",
                 " \r\n\t{\"Environment\":[{\"Name\":\"A\",\"Value\":\"x\"},{\"Name\":\"B\","
                 "\"Value\":\"y\"}],\"Stdin\":\"hi\"}\n ",
                 {{"A", "x"}, {"B", "y"}},
                 "hi"},
        GoodCase{"LowerCaseKeys",
                 R"({"environment":[{"name":"A","value":"x"}],"stdin":"s"})",
                 {{"A", "x"}},
                 "s"},
        GoodCase{"UpperCaseKeys",
                 R"({"ENVIRONMENT":[{"NAME":"A","VALUE":"x"}],"STDIN":"s"})",
                 {{"A", "x"}},
                 "s"},
        GoodCase{"NonAsciiFoldingKey", "{\"\xC5\xBFtdin\":\"s\"}", {}, "s"},  // ſtdin
        GoodCase{"UnknownKeysIgnored",
                 R"({"Other":{"a":[1,-2.5e+3,{"b":null}],"c":true},"Environment":[)"
                 R"({"Name":"A","Extra":[false],"Value":"x"}],"Stdinx":"no","Stdin":"s"})",
                 {{"A", "x"}},
                 "s"},
        GoodCase{"LaterKeyWins", R"({"Stdin":"a","stdin":"b","STDIN":"c"})", {}, "c"},
        GoodCase{"LaterListReplacesEarlier",
                 R"({"Environment":[{"Name":"A"},{"Name":"B"}],"environment":[{"Name":"C"}]})",
                 {{"C", ""}},
                 ""},
        GoodCase{"LaterNameInElementWins",
                 R"({"Environment":[{"Name":"A","name":"B","Value":"1","VALUE":"2"}]})",
                 {{"B", "2"}},
                 ""},
        GoodCase{"NullLeavesTextAlone",
                 R"({"Stdin":"a","Stdin":null,"Environment":[{"Name":"N","Name":null,)"
                 R"("Value":null}]})",
                 {{"N", ""}},
                 "a"},
        GoodCase{"NullEmptiesEnvironment",
                 R"({"Environment":[{"Name":"A"}],"Environment":null})", {}, ""},
        GoodCase{"NullElementIsAnEmptyEntry", R"({"Environment":[null,{"Name":"B"}]})",
                 {{"", ""}, {"B", ""}},
                 ""},
        GoodCase{"TopLevelNull", " null ", {}, ""},
        GoodCase{"Escapes",
                 R"({"Stdin":"q\"b\\s\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"})",
                 {},
                 "q\"b\\s/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        GoodCase{"NulEscapeKept", R"({"Environment":[{"Name":"A\u0000B"}]})",
                 {{std::string("A\0B", 3), ""}},
                 ""},
        GoodCase{"InvalidUtf8BecomesReplacement",
                 "{\"Stdin\":\"a\xFF\xFE" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80" "e\"}",
                 {},
                 "a" + kReplacement + kReplacement + "b" + kReplacement + kReplacement + "c" +
                     kReplacement + kReplacement + "d" + kReplacement + kReplacement +
                     kReplacement + "e"},
        GoodCase{"ValidMultibyteKept", "{\"Stdin\":\"\xC3\xA9\xF4\x8F\xBF\xBF\"}", {},
                 "\xC3\xA9\xF4\x8F\xBF\xBF"},
        GoodCase{"UnpairedSurrogateEscapes",
                 R"({"Stdin":"\ud800x\udc00\ud800\u0041\ud83d"})",
                 {},
                 kReplacement + "x" + kReplacement + kReplacement + "A" + kReplacement}),
    [](const auto& param) { return param.param.name; });

struct BadCase {
  std::string name;
  std::string input;
  std::string messagePart;
};

class DecodeBad : public ::testing::TestWithParam<BadCase> {};

// Matches a substring of the message, so each case pins only the words it names.
TEST_P(DecodeBad, Fails) {
  const BadCase& c = GetParam();
  auto config = decodeConfig(c.input);
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.error().message().find(c.messagePart), std::string::npos)
      << config.error().message();
}

// Offsets count from 0: in TrailingGarbage the x is byte 3 of "{} x", and in RawControlInString
// the newline is byte 11. LeadingZero fails after the 0, since number stops there. SyntaxBeatsType
// records a type fault for Stdin first but reports the later syntax fault, and
// FirstTypeFaultReported keeps only the first of two type faults. TooDeep nests 20000 arrays under
// an ignored key, past the limit of 10000.
INSTANTIATE_TEST_SUITE_P(
    Records, DecodeBad,
    ::testing::Values(
        BadCase{"Empty", "", "unexpected end of JSON input"},
        BadCase{"OnlySpace", " \n\t ", "unexpected end of JSON input"},
        BadCase{"Truncated", R"({"Stdin":"abc)", "unexpected end of JSON input"},
        BadCase{"TrailingValue", R"({"Stdin":"a"} {})", "after the top-level value"},
        BadCase{"TrailingGarbage", "{} x", "character 'x' at offset 3 after the top-level"},
        BadCase{"SingleQuotes", "{'Stdin':'a'}", "character '\\''"},
        BadCase{"RawControlInString", "{\"Stdin\":\"a\nb\"}", "byte 0x0a at offset 11"},
        BadCase{"BadEscape", R"({"Stdin":"\x"})", "escape"},
        BadCase{"ShortUnicodeEscape", R"({"Stdin":"\u12"})", "escape"},
        BadCase{"LeadingZero", R"({"x":01})", "after object key:value pair"},
        BadCase{"BareMinus", R"({"x":-})", "numeric literal"},
        BadCase{"DotWithoutDigits", R"({"x":1.})", "numeric literal"},
        BadCase{"TrailingCommaObject", R"({"Stdin":"a",})", "object key string"},
        BadCase{"TrailingCommaArray", R"({"x":[1,]})", "beginning of a value"},
        BadCase{"MissingColon", R"({"Stdin" "a"})", "after object key"},
        BadCase{"BadLiteral", R"({"x":nul})", "literal null"},
        BadCase{"InvalidUtf8OutsideString", "{\xFF}", "byte 0xff"},
        BadCase{"NumberForStdin", R"({"Stdin":5})", "Stdin: want a string, got a number"},
        BadCase{"ObjectForEnvironment", R"({"Environment":{}})",
                "Environment: want an array, got an object"},
        BadCase{"StringElement", R"({"Environment":[{"Name":"A"},"x"]})",
                "Environment[1]: want an object, got a string"},
        BadCase{"BooleanName", R"({"Environment":[{"Name":true}]})",
                "Environment[0].Name: want a string, got a boolean"},
        BadCase{"ArrayValue", R"({"Environment":[{"Value":["x"]}]})",
                "Environment[0].Value: want a string, got an array"},
        BadCase{"TopLevelArray", "[]", "record: want an object, got an array"},
        BadCase{"TopLevelString", R"("x")", "record: want an object, got a string"},
        BadCase{"FirstTypeFaultReported", R"({"Stdin":1,"Environment":"x"})", "Stdin:"},
        // The whole input must be well-formed before a type fault counts.
        BadCase{"SyntaxBeatsType", R"({"Stdin":1,"x":})", "beginning of a value"},
        BadCase{"TooDeep", "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
                "nesting deeper"}),
    [](const auto& param) { return param.param.name; });

TEST(Decode, DeepButAllowedNestingAndLargeText) {
  // 9000 levels stay below the decoder's limit of 10000 open containers.
  const std::string nested = std::string(9000, '[') + std::string(9000, ']');
  // 8 << 20 is 8 MiB of plain ASCII, which the string reader copies in a single run.
  const std::string big(8 << 20, 'z');
  auto config = decodeConfig("{\"x\":" + nested + ",\"Stdin\":\"" + big + "\"}");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->standardInput, big);
}

}  // namespace
}  // namespace varlock
