/*
 * Tests the YAML reader and writer: how plain scalars resolve under YAML 1.1 rules, which texts
 * parseYaml accepts or refuses and with what message, its limits on depth, integer length, node
 * count and written size, the exact text writeYaml gives, the key order, and round trips. Small
 * builders (str, map, integer, tagged) keep the expected trees short. Trees are compared with
 * YamlNode equality, or through canonical and sameTree where entry order is not fixed. The
 * round-trip test writes hand-picked and random trees, reads each back with parseYaml and with
 * readWithPyYaml, and checks that the text stays within the charged ParseCost and that writing it
 * again gives the same bytes.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "common/child.h"
#include "yaml/node.h"
#include "yaml/reader.h"
#include "yaml/writer.h"
#include "tests/support/scratch_directory.h"
#include "yaml/testing/canonical_tree.h"

namespace yaml {
namespace {

using Kind = YamlNode::Kind;

}  // namespace

// Declared in namespace yaml, outside the anonymous one, so gtest finds it by argument-dependent
// lookup and prints a failing YamlNode as dumpYaml text.
void PrintTo(const YamlNode& node, std::ostream* out) { *out << dumpYaml(node); }

namespace {
using testing::canonical;
using testing::sameTree;

// Keeps case tables short: str("x") instead of YamlNode::makeString.
YamlNode str(std::string text) { return YamlNode::makeString(std::move(text)); }

// Entries go in as listed; tests that don't depend on entry order compare through canonical.
YamlNode map(std::vector<std::pair<YamlNode, YamlNode>> entries) {
  return YamlNode::makeMapping(std::move(entries));
}

// ---- reading ----------------------------------------------------------------

struct ResolveCase {
  // Resolved as an unquoted scalar, with no tag.
  const char* text;
  YamlNode expected;
};

// Case matters as YAML 1.1 spells it: all-lower, capitalised and all-upper forms resolve, and
// mixed forms such as "nULL" or "yEs" stay strings. A leading 0 means octal, so "017" is 15 while
// "08" stays a string. Values past int64 keep their decimal digits, e.g. twenty hex F are 16^20 −
// 1 = 1208925819614629174706175, and "-0b1" with 64 zeros is −2^64.
TEST(YamlResolve, PlainScalarsFollowYaml11) {
  const double inf = std::numeric_limits<double>::infinity();
  const ResolveCase cases[] = {
      {"", YamlNode::null()},
      {"~", YamlNode::null()},
      {"null", YamlNode::null()},
      {"NULL", YamlNode::null()},
      {"nULL", str("nULL")},
      {"y", YamlNode::makeBool(true)},
      {"Y", YamlNode::makeBool(true)},
      {"yes", YamlNode::makeBool(true)},
      {"Yes", YamlNode::makeBool(true)},
      {"YES", YamlNode::makeBool(true)},
      {"yEs", str("yEs")},
      {"on", YamlNode::makeBool(true)},
      {"ON", YamlNode::makeBool(true)},
      {"True", YamlNode::makeBool(true)},
      {"n", YamlNode::makeBool(false)},
      {"No", YamlNode::makeBool(false)},
      {"off", YamlNode::makeBool(false)},
      {"FALSE", YamlNode::makeBool(false)},
      {"0", YamlNode::makeInt(0)},
      {"-17", YamlNode::makeInt(-17)},
      {"+17", YamlNode::makeInt(17)},
      {"1_000", YamlNode::makeInt(1000)},
      {"0x1F", YamlNode::makeInt(31)},
      {"0b101", YamlNode::makeInt(5)},
      {"017", YamlNode::makeInt(15)},
      {"08", str("08")},
      {"9223372036854775807", YamlNode::makeInt(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", YamlNode::makeInt(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", YamlNode::makeInteger("9223372036854775808")},
      {"10000000000000000001", YamlNode::makeInteger("10000000000000000001")},
      {"-98765432109876543210", YamlNode::makeInteger("-98765432109876543210")},
      {"0xFFFFFFFFFFFFFFFFFFFF", YamlNode::makeInteger("1208925819614629174706175")},
      {"-0b1_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000_0000",
       YamlNode::makeInteger("-18446744073709551616")},
      {"-0", YamlNode::makeInt(0)},
      {"0_", YamlNode::makeInt(0)},
      {"0x_", str("0x_")},
      {"0X1F", str("0X1F")},
      {"1.5", YamlNode::makeFloat(1.5)},
      {"-.5", YamlNode::makeFloat(-0.5)},
      {"1e3", str("1e3")},  // YAML 1.1 floats need a dot
      {"6e12345", str("6e12345")},
      {"123e45", str("123e45")},
      {"1.5e3", str("1.5e3")},  // and their exponent a sign
      {"1.5e+3", YamlNode::makeFloat(1500)},
      {"1_0.2_5", YamlNode::makeFloat(10.25)},
      {"1.", YamlNode::makeFloat(1)},
      {".", str(".")},
      {"._5", str("._5")},
      {"6.02e+23", YamlNode::makeFloat(6.02e23)},
      {".inf", YamlNode::makeFloat(inf)},
      {"-.Inf", YamlNode::makeFloat(-inf)},
      {"1.2.3", str("1.2.3")},
      {"2024-01-02", str("2024-01-02")},
      {"12:30:00", str("12:30:00")},
      {"1:30", str("1:30")},
      {"-1:30", str("-1:30")},
      {"190:20:30.15", str("190:20:30.15")},
      {"2001-12-14t21:59:43.10-05:00", str("2001-12-14t21:59:43.10-05:00")},
      {"<<", str("<<")},
      {"_output", str("_output")},
      {"0x", str("0x")},
      {"e3", str("e3")},
  };
  for (const auto& c : cases) {
    // The message shows what actually came out, not just that it differed.
    EXPECT_EQ(resolvePlainScalar(c.text), c.expected) << c.text << " -> " << dumpYaml(resolvePlainScalar(c.text));
  }
  // NaN is checked with isnan, apart from the table, because a NaN double never equals itself.
  EXPECT_TRUE(std::isnan(resolvePlainScalar(".NaN").floating()));
}

TEST(YamlRead, QuotingTagsAliasesAndDocuments) {
  // Quotes keep "yes" and '12' as strings, the plain yes becomes true, and !!str forces a string.
  // An empty value is null, the alias reads as its anchor's list, and the clipped block keeps one
  // trailing line feed. The mapping after "---" is a second document, so it must not show up in
  // the expected tree.
  auto tree = parseYaml(
      "quoted: \"yes\"\n"
      "single: '12'\n"
      "plain: yes\n"
      "tagged: !!str 12\n"
      "empty:\n"
      "base: &anchor\n"
      "  - a\n"
      "  - 1\n"
      "copy: *anchor\n"
      "block: |\n"
      "  line\n"
      "---\n"
      "second: document\n");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  YamlNode list = YamlNode::makeList({str("a"), YamlNode::makeInt(1)});
  YamlNode expected = map({{str("quoted"), str("yes")},
                           {str("single"), str("12")},
                           {str("plain"), YamlNode::makeBool(true)},
                           {str("tagged"), str("12")},
                           {str("empty"), YamlNode::null()},
                           {str("base"), list},
                           {str("copy"), list},
                           {str("block"), str("line\n")}});
  EXPECT_EQ(*tree, expected) << dumpYaml(*tree);

  // The copy of an alias is independent of its anchor.
  tree->find("copy")->mutableItems().push_back(str("more"));
  EXPECT_EQ(tree->find("base")->items().size(), 2u);
}

TEST(YamlRead, EmptyAndBrokenDocuments) {
  // Empty text, a lone comment and blank lines all give a null document, not an error.
  for (const char* text : {"", "# only a comment\n", "\n\n"}) {
    auto tree = parseYaml(text);
    ASSERT_TRUE(tree.ok()) << text;
    EXPECT_EQ(tree->kind(), Kind::null) << text;
  }
  // An unclosed flow list, a plain mapping nested on one line, an unclosed flow mapping, a dedent
  // that matches no level, a stray bracket, and an alias with no anchor.
  for (const char* text : {"a: [1, 2\n", "a: b: c\n", "{a: 1\n", "a:\n  - b\n c: d\n", "[1, 2]]\n", "a: *unknown\n"}) {
    auto tree = parseYaml(text);
    EXPECT_FALSE(tree.ok()) << text << " -> " << dumpYaml(*tree);
  }
}

// Builds a number from its decimal digits; used where expected values come from the reader.
YamlNode integer(const char* digits) { return YamlNode::makeInteger(digits); }

// Each case is read after the same two anchors. Its mapping `m` is compared in canonical form, so
// only which entries survive matters, not their order.
TEST(YamlRead, MergeKeysAsYaml11DefinesThem) {
  struct Case {
    const char* text;
    YamlNode expected;
  };
  // The two anchors overlap in q, so the value of q shows which merge won: 1 from a, 2 from b.
  const char* anchors = "a: &a {p: 1, q: 1}\nb: &b {q: 2, r: 2}\n";
  const Case cases[] = {
      {"m: {<<: *a, w: 0}\n", map({{str("p"), integer("1")}, {str("q"), integer("1")}, {str("w"), integer("0")}})},
      // Explicit keys win over merged ones, wherever they stand.
      {"m: {q: 9, <<: *a}\n", map({{str("p"), integer("1")}, {str("q"), integer("9")}})},
      // Of a list of merges, earlier mappings win over later ones.
      {"m: {<<: [*a, *b]}\n", map({{str("q"), integer("1")}, {str("r"), integer("2")}, {str("p"), integer("1")}})},
      {"m: {<<: [*b, *a]}\n", map({{str("p"), integer("1")}, {str("q"), integer("2")}, {str("r"), integer("2")}})},
      {"m:\n  <<: {inline: yes}\n", map({{str("inline"), YamlNode::makeBool(true)}})},
      {"m: {!!merge '<<': *b}\n", map({{str("q"), integer("2")}, {str("r"), integer("2")}})},
      // Quoted, "<<" is an ordinary key; as a value, an ordinary string.
      {"m: {'<<': *b}\n", map({{str("<<"), map({{str("q"), integer("2")}, {str("r"), integer("2")}})}})},
      {"m: {k: <<}\n", map({{str("k"), str("<<")}})},
      // Later equal keys replace earlier ones.
      {"m: {k: 1, k: 2}\n", map({{str("k"), integer("2")}})},
  };
  for (const auto& c : cases) {
    auto tree = parseYaml(std::string(anchors) + c.text);
    ASSERT_TRUE(tree.ok()) << c.text << tree.error().message();
    ASSERT_NE(tree->find("m"), nullptr);
    // Pairs in any order: the writer sorts them anyway.
    EXPECT_TRUE(sameTree(canonical(*tree->find("m")), canonical(c.expected)))
        << c.text << dumpYaml(*tree->find("m"));
  }
  for (const char* text : {"m: {<<: 1}\n", "m: {<<: [a]}\n", "m: {<<: ~}\n", "m: {<<: [*a, [1]]}\n"}) {
    auto tree = parseYaml(std::string(anchors) + text);
    ASSERT_FALSE(tree.ok()) << text;
    // rfind with position 0 is a starts-with test, so the message may go on with a column.
    EXPECT_EQ(tree.error().message().rfind("a merge key needs a mapping or a list of mappings at line 3", 0), 0u)
        << tree.error().message();
  }
}

// Clip keeps one final line feed, strip keeps none, keep keeps them all, and folded joins lines
// with a space. The |2 indicator keeps two extra spaces of "    four". In a quoted scalar, a break
// followed by n empty lines becomes n line feeds and the last line's spaces are dropped, so "a",
// two empty lines, then "  " reads as "a\n\n".
TEST(YamlRead, BlockScalarsAndQuotedLineBreaks) {
  auto tree = parseYaml(
      "clip: |\n  a\n\n\n"
      "strip: |-\n  a\n\n"
      "keep: |+\n  a\n\n\n"
      "folded: >\n  a\n  b\n\n"
      "folded-keep: >+\n  a\n  b\n\n\n"
      "indented: |2\n    four\n  two\n"
      "double: \"ends\\n\\n\"\n"
      "double-lines: \"a\n\n\n  \"\n"
      "single: 'b\n\n  '\n");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const std::pair<const char*, const char*> expected[] = {
      {"clip", "a\n"}, {"strip", "a"}, {"keep", "a\n\n\n"}, {"folded", "a b\n"}, {"folded-keep", "a b\n\n\n"},
      {"indented", "  four\ntwo\n"}, {"double", "ends\n\n"}, {"double-lines", "a\n\n"}, {"single", "b\n"},
  };
  for (const auto& [key, text] : expected) {
    ASSERT_NE(tree->find(key), nullptr) << key;
    EXPECT_EQ(*tree->find(key), str(text)) << key;
    // And they come back the same through the writer.
    auto back = parseYaml(writeYaml(map({{str("k"), str(text)}})));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back->find("k"), str(text)) << key << ":\n" << writeYaml(map({{str("k"), str(text)}}));
  }
}

// Tags are given in full. The writer shortens those under the tag:yaml.org,2002: prefix to !!, as
// the written texts below expect.
YamlNode tagged(YamlNode node, std::string tag) {
  node.setTag(std::move(tag));
  return node;
}

// Tags of types the tree models are applied to the value and then dropped; others stay on the
// node, expanded. A "!" makes a string. Sexagesimal values count in base 60: 1:30 is 90, and
// -1:30.5 is −(60 + 30.5) = −90.5. Under !!int an underscore may follow 0x, though a plain "0x_"
// stays a string. !!binary ignores whitespace between base64 groups.
TEST(YamlRead, TagsOfModelledTypesResolveAndOthersStay) {
  struct Case {
    const char* text;
    YamlNode expected;
  };
  const Case cases[] = {
      {"!!str 12", str("12")},
      {"! 12", str("12")},
      {"!!int \"42\"", integer("42")},
      {"!!int 1:30", integer("90")},
      {"!!int 0x_10", integer("16")},
      {"!!float 1", YamlNode::makeFloat(1)},
      {"!!float 1e5", YamlNode::makeFloat(1e5)},
      {"!!float -1:30.5", YamlNode::makeFloat(-90.5)},
      {"!!bool yEs", YamlNode::makeBool(true)},
      {"!!null whatever", YamlNode::null()},
      {"!!binary R0lG ODlh", YamlNode::makeBinary("GIF89a")},
      {"!!binary |\n  AAEC\n  /w==\n", YamlNode::makeBinary(std::string("\0\1\2\xff", 4))},
      {"!!timestamp 2001-12-14", tagged(str("2001-12-14"), "tag:yaml.org,2002:timestamp")},
      {"!expr Sys.Date()", tagged(str("Sys.Date()"), "!expr")},
      {"!<tag:example.com,2000:app/x> v", tagged(str("v"), "tag:example.com,2000:app/x")},
      {"!!set {a, b}", tagged(map({{str("a"), YamlNode::null()}, {str("b"), YamlNode::null()}}), "tag:yaml.org,2002:set")},
      {"!!omap [a: 1]", tagged(YamlNode::makeList({map({{str("a"), integer("1")}})}), "tag:yaml.org,2002:omap")},
      {"!!seq [a]", YamlNode::makeList({str("a")})},
      {"!!map {}", YamlNode::makeMapping()},
  };
  for (const auto& c : cases) {
    auto tree = parseYaml(c.text);
    ASSERT_TRUE(tree.ok()) << c.text << ": " << tree.error().message();
    EXPECT_EQ(*tree, c.expected) << c.text << " -> " << dumpYaml(*tree);
  }
  for (const char* text : {"!!int abc", "!!int 0x", "!!float x", "!!float nan", "!!bool maybe", "!!binary A", "!!binary ab%d",
                           "!!seq a", "!!map a", "!!str [a]", "!!int {}", "!!binary [a]"}) {
    auto tree = parseYaml(text);
    ASSERT_FALSE(tree.ok()) << text << " -> " << dumpYaml(*tree);
    EXPECT_EQ(tree.error().message().rfind("cannot read ", 0), 0u) << tree.error().message();
    EXPECT_NE(tree.error().message().find(" at line 1, column 1"), std::string::npos) << tree.error().message();
  }
}

// kMaxDepth nested empty lists are allowed. The writer's text for them reads back equal, so
// writing does not fail at that depth either.
TEST(YamlRead, NestingUpTo1000LevelsAndAClearErrorBeyond) {
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  auto deepest = parseYaml(nested(kMaxDepth));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  const YamlNode* inner = &*deepest;
  // kMaxDepth − 1 steps down from the outer list reach the innermost one.
  for (int level = 1; level < kMaxDepth; ++level) inner = &inner->items().at(0);
  EXPECT_EQ(*inner, YamlNode::makeList());
  EXPECT_EQ(*parseYaml(writeYaml(*deepest)), *deepest);

  // The mapping adds one level. The brackets start at column 3, so bracket 1000, at column 1002,
  // opens level 1001 and is named in the message.
  auto tooDeep = parseYaml("top:\n  " + nested(kMaxDepth));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().message(), "document nests lists and mappings deeper than 1000 levels at line 2, column 1002");
}

// Structural errors give line and column; the flow error also names where the sequence opened.
// Encoding errors give a byte offset counted from 0 and the byte's value in decimal: "\x01"
// follows the four bytes a, colon, space and quote, so it is at byte 4.
TEST(YamlRead, ParserErrorsNameTheirPlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"a: [1, 2\n", "while parsing a flow sequence at line 1, column 4: did not find expected ',' or ']' at line 2, column 1"},
      {"a: *unknown\n", "unknown anchor *unknown at line 1, column 4"},
      {"a: &x [*x]\n", "alias *x refers to a node that holds it at line 1, column 8"},
      {"a: \"\x01\"\n", "control characters are not allowed (1) at byte 4"},
      {"a: \xff\n", "invalid leading UTF-8 octet (255) at byte 3"},
  };
  for (const auto& c : cases) {
    auto tree = parseYaml(c.text);
    ASSERT_FALSE(tree.ok()) << c.text;
    EXPECT_EQ(tree.error().message(), c.message);
  }
}

TEST(YamlRead, IntegersOfAnyLengthInLinearTimeAndOtherBasesToALimit) {
  // 20000 decimal digits have no limit: they are read and written back as the same digits.
  const std::string digits(20000, '7');
  auto decimal = parseYaml("k: " + digits + "\n");
  ASSERT_TRUE(decimal.ok()) << decimal.error().message();
  EXPECT_EQ(*decimal->find("k"), integer(digits.c_str()));
  EXPECT_EQ(writeYaml(*decimal), "k: " + digits + "\n");

  auto hex = parseYaml("k: 0x" + std::string(10000, 'f') + "\n");
  ASSERT_TRUE(hex.ok()) << hex.error().message();
  // 16^10000 − 1 has as many digits as 16^10000: floor(10000 · log10 16) + 1 = floor(12041.2) + 1
  // = 12042.
  EXPECT_EQ(hex->find("k")->integer().size(), 12042u);  // 16^10000 has 12042 decimal digits

  // Hex, binary and sexagesimal texts of 10001 digits each pass the 10000-digit limit. The error
  // points at column 4, where the value starts after "k: ".
  for (const std::string& text : {"k: 0x" + std::string(10001, 'f') + "\n", "k: !!int 0b" + std::string(10001, '1') + "\n",
                                  "k: !!int 1:" + std::string(10000, '1') + "\n"}) {
    auto refused = parseYaml(text);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "an integer of more than 10000 digits at line 1, column 4");
  }
  // The message quotes the first 60 characters of the refused text, followed by "...".
  auto longText = parseYaml("k: !!float " + std::string(100, 'x') + "\n");
  ASSERT_FALSE(longText.ok());
  EXPECT_EQ(longText.error().message(), "cannot read \"" + std::string(60, 'x') + "\"... as !!float at line 1, column 4");
}

// An alias shares its anchor's node instead of copying it, so anchors
// nested in anchors cost what their text holds: 650 of them, which as copies
// came to more than 200,000 nodes, load as the nodes they are, and the
// aliases still count in full where they stand.
TEST(YamlRead, AnchorsAreSharedNotCopied) {
  constexpr int kLevels = 650;
  std::string text = "deep: ";
  // Each "&aN [" opens a list anchored aN inside the last one, so a0 is the outermost list and
  // a600 is 600 lists inside it.
  for (int i = 0; i < kLevels; ++i) text += "&a" + std::to_string(i) + " [";
  text += "x" + std::string(kLevels, ']') + "\ncopy: *a0\ninner: *a600\n";
  ParseCost cost;
  auto tree = parseYaml(text, &cost);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  // The mapping, three keys, the lists and "x" once as written, then again
  // for each alias: all of them, and the innermost 50 lists and "x".
  EXPECT_EQ(cost.nodes, 1u + 3u + (kLevels + 1) + (kLevels + 1) + 51u);
  // The alias holds the very body of its anchor, not a copy of it.
  EXPECT_TRUE(tree->find("copy")->sharesBodyWith(*tree->find("deep")));
  const YamlNode* inner = tree->find("deep");
  for (int level = 0; level < 600; ++level) inner = &inner->items().at(0);
  EXPECT_TRUE(tree->find("inner")->sharesBodyWith(*inner));
  const std::string written = writeYaml(*tree);
  // The charge counts each alias in full, so it bounds the text too, which writes the copies out
  // again.
  EXPECT_LE(written.size(), cost.writtenBytes);
  EXPECT_TRUE(sameTree(canonical(*parseYaml(written)), canonical(*tree)));
}

// `a` holds ten scalars and each of b to k holds ten aliases of the one before, so k stands for
// 10^11 scalars. The node limit refuses this long before any expansion.
TEST(YamlRead, AliasBombIsRefused) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char previous = 'a';
  for (char name = 'b'; name <= 'k'; ++name) {
    text += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + previous;
    text += "]\n";
    previous = name;
  }
  auto tree = parseYaml(text);
  ASSERT_FALSE(tree.ok());
  EXPECT_NE(tree.error().message().find("too many nodes"), std::string::npos);
}

// Whatever follows the first document's end ("..." or the next "---") is
// never parsed, so it cannot fail the read; the first document itself must
// still end properly.
TEST(YamlRead, OnlyTheFirstDocumentIsRead) {
  const YamlNode first = map({{str("a"), YamlNode::makeInt(1)}});
  // Each text is a valid first document followed, after "..." or "---", by something broken. The
  // "--- {a: 1}" case shows that the first document may itself begin with a marker.
  for (const std::string text : {
           "a: 1\n...\n--- [unclosed\n",
           "a: 1\n--- [unclosed\n",
           "a: 1\n---\nb: [1, 2\n",
           "a: 1\n...\n\xff\xfe not UTF-8\n",
           "a: 1\n---\n\xff\n",
           "a: 1\n...\n\x01 a control character\n",
           "a: 1\n--- !!int x\n",
           "a: 1\n--- *nowhere\n",
           "--- {a: 1}\n--- &x [*x]\n",
           "a: 1\n...\n%BROKEN directive\n--- x\n",
       }) {
    auto tree = parseYaml(text);
    ASSERT_TRUE(tree.ok()) << ::testing::PrintToString(text) << ": " << tree.error().message();
    EXPECT_EQ(*tree, first) << ::testing::PrintToString(text);
  }
  // Without an end marker, what follows is part of the first document.
  for (const char* text : {"[1, 2]]\n", "a: 1\nb\n", "{a: 1} x\n"}) {
    EXPECT_FALSE(parseYaml(text).ok()) << text;
  }
}

// Aliases are copied out in full when the tree is built and written, so the
// reader counts each copy, where it stands, against the written size.
TEST(YamlRead, AliasesExpandWithinABudgetOfWrittenBytes) {
  // A 256 KiB value: 100 copies come to about 25 MiB and fit; 300 come to about 75 MiB and do not.
  const std::string value(256 * 1024, 'v');
  const auto withAliases = [&](int count) {
    std::string text = "anchor: &s " + value + "\ncopies:\n";
    for (int i = 0; i < count; ++i) text += "- *s\n";
    return text;
  };
  ParseCost cost;
  auto within = parseYaml(withAliases(100), &cost);
  ASSERT_TRUE(within.ok()) << within.error().message();
  EXPECT_LE(writeYaml(*within).size(), cost.writtenBytes);
  EXPECT_LE(cost.writtenBytes, kMaxWrittenBytes);

  auto past = parseYaml(withAliases(300));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(),
            "excessive aliasing: *s expands the document to more than 64 MiB once written at line 257, column 3");

  // Each line a copy takes is indented as deep as the copy stands: a short
  // value that breaks into many lines, copied 400 levels deep.
  std::string spaced;
  // 8000 bytes with 4000 single spaces. At 400 levels every line starts past column 80, so each
  // space is a break. Forty copies of about 4000 lines, each charged about 800 columns of indent,
  // pass 64 MiB although their text alone is small.
  for (int i = 0; i < 4000; ++i) spaced += "w ";
  std::string deep = "anchor: &s \"" + spaced + "\"\ncopies: " + std::string(399, '[');
  for (int i = 0; i < 40; ++i) deep += "*s, ";
  deep += std::string(399, ']') + "\n";
  auto indented = parseYaml(deep);
  ASSERT_FALSE(indented.ok());
  EXPECT_EQ(indented.error().message().rfind("excessive aliasing: *s expands the document to more than 64 MiB", 0), 0u)
      << indented.error().message();

  // Without aliases the same budget holds: a value of many short words, 990
  // levels deep, breaks at every space into a line indented 1,980 columns.
  std::string words;
  // 40000 breaks, each indented about 1,980 columns, come to about 79 MB, past 64 MiB. Column 991
  // is the opening quote, after 990 brackets.
  for (int i = 0; i < 40000; ++i) words += "w ";
  auto plain = parseYaml(std::string(990, '[') + "\"" + words + "\"" + std::string(990, ']') + "\n");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "the document expands to more than 64 MiB once written at line 1, column 991");
}

TEST(YamlRead, NestingIsCountedThroughAliases) {
  const auto open = [](int levels) { return std::string(static_cast<std::size_t>(levels), '['); };
  const auto close = [](int levels) { return std::string(static_cast<std::size_t>(levels), ']'); };
  // The anchor's 500 levels under 499 of the alias's own and the top mapping:
  // 1000 in all.
  const std::string anchor = "a: &a " + open(500) + close(500) + "\n";
  auto deepest = parseYaml(anchor + "b: " + open(499) + "*a" + close(499) + "\n");
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  EXPECT_EQ(*parseYaml(writeYaml(*deepest)), *deepest);

  auto tooDeep = parseYaml(anchor + "b: " + open(500) + "*a" + close(500) + "\n");
  ASSERT_FALSE(tooDeep.ok());
  // One more bracket makes 1001. "b: " takes three columns and the brackets take 500, so the alias
  // starts at column 504.
  EXPECT_EQ(tooDeep.error().message(),
            "excessive aliasing: *a nests lists and mappings deeper than 1000 levels at line 2, column 504");

  // Anchors that each hold the one before, a few levels deeper every time.
  std::string chain = "a0: &a0 [x]\n";
  // a0 holds one list and each later anchor adds 150, so a6 holds 901. Under a7's 150 brackets and
  // the top mapping, *a6 reaches 1052 levels, so the error names it.
  for (int i = 1; i <= 9; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + open(150) + "*a" + std::to_string(i - 1) +
             close(150) + "\n";
  }
  auto chained = parseYaml(chain);
  ASSERT_FALSE(chained.ok());
  const std::string message = chained.error().message();
  EXPECT_EQ(message.rfind("excessive aliasing: *a6 nests lists and mappings deeper than 1000 levels", 0), 0u) << message;
}

// The cost the reader charges bounds what the writer writes, for trees that
// exercise every form: folded long values, literal blocks, escapes, tags,
// long keys in the explicit form, collection keys, deep nesting.
TEST(YamlRead, ChargedCostBoundsTheWrittenSize) {
  std::string spaced;
  for (int i = 0; i < 300; ++i) spaced += "w ";
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "line\n";
  // In turn: a long folded value, a literal block of 300 lines, 200 control characters written as
  // four-character escapes, escapes beyond the basic plane, a 1100-character key that needs the
  // explicit form, a collection key, tags that need percent-encoding, an anchored deep value
  // aliased twice, an alias used as a key, nested lists, scalar documents, long base64 and big
  // numbers, and an empty document.
  const std::string texts[] = {
      "k: " + spaced + "\n",
      "k: |\n" + [&] { std::string out; for (int i = 0; i < 300; ++i) out += "  line\n"; return out; }(),
      "k: \"" + [] { std::string out; for (int i = 0; i < 200; ++i) out += "\\x01"; return out; }() + "\"\n",
      "k: \"\\u2028\\U0001F600\\xff\"\n",
      "? " + std::string(1100, 'k') + "\n: v\n",
      "? [a, {b: c}, !!binary AAEC]\n: v\n",
      "s: !!set {a, b}\nt: !<tag:example.com,2000:x%20y> [1]\nu: !!timestamp 2001-12-14\n",
      "d: &d " + std::string(300, '[') + "\"" + spaced + "\"" + std::string(300, ']') + "\ne: [*d, {k: *d}]\n",
      "x: &x {a: \"" + lines + "\", b: " + spaced + "}\n" + std::string(200, '[') + "*x" + std::string(200, ']') +
          ": 1\n",
      "- " + spaced + "\n- - - |\n      a\n      b\n",
      spaced + "\n",
      "\"" + lines + "\"\n",
      "top: !!binary " + std::string(400, 'A') + "\nf: [1.5e-300, .nan, -.inf, 12345678901234567890123]\n",
      "# nothing but a comment\n",
  };
  for (const std::string& text : texts) {
    ParseCost cost;
    auto tree = parseYaml(text, &cost);
    ASSERT_TRUE(tree.ok()) << text << ": " << tree.error().message();
    // The writer may write less than the charge but never more.
    EXPECT_LE(writeYaml(*tree).size(), cost.writtenBytes) << text;
  }
}

// ---- writing ----------------------------------------------------------------

TEST(YamlWrite, BlockFormWithSortedKeysAndMinimalQuoting) {
  // Int keys 9 and 10 come before strings and sort by value. Strings that would resolve otherwise
  // ("yes", "1.0") and the date-shaped one are quoted. The float 2 is written 2.0 so it reads back
  // as a float. List items stand at their key's indent. Empty collections are {} and [].
  // Multi-line strings are literal blocks, with |- where there is no final line feed.
  YamlNode tree = map({
      {str("project"), map({{str("render"), YamlNode::makeList({str("report.md"), str("yes")})},
                          {str("output-dir"), str("_output")},
                          {str("empty"), YamlNode::makeMapping()}})},
      {str("format"), map({{str("html"), map({{str("toc"), YamlNode::makeBool(true)}, {str("number"), str("1.0")}})}})},
      {str("items"), YamlNode::makeList({map({{str("b"), YamlNode::makeInt(2)}, {str("a"), YamlNode::null()}}),
                                       YamlNode::makeList({str("x"), str("z")}), YamlNode::makeList()})},
      {str("text"), str("first\nsecond\n")},
      {str("stripped"), str("no end\nhere")},
      {str("date"), str("2024-05-01")},
      {str("ratio"), YamlNode::makeFloat(2)},
      {YamlNode::makeInt(10), str("ten")},
      {YamlNode::makeInt(9), str("nine")},
  });
  EXPECT_EQ(writeYaml(tree),
            "9: nine\n"
            "10: ten\n"
            "date: \"2024-05-01\"\n"
            "format:\n"
            "  html:\n"
            "    number: \"1.0\"\n"
            "    toc: true\n"
            "items:\n"
            "- a: null\n"
            "  b: 2\n"
            "- - x\n"
            "  - z\n"
            "- []\n"
            "project:\n"
            "  empty: {}\n"
            "  output-dir: _output\n"
            "  render:\n"
            "  - report.md\n"
            "  - \"yes\"\n"
            "ratio: 2.0\n"
            "stripped: |-\n"
            "  no end\n"
            "  here\n"
            "text: |\n"
            "  first\n"
            "  second\n");
}

TEST(YamlWrite, QuotesOnlyStringsThatWouldReadAsSomethingElse) {
  // These contain indicator characters only where they don't count: ':' and '#' with no space next
  // to them, ',' and '@' inside the text, or leading letters before digits.
  for (const char* plain : {"plain text", "a:b", "x@y.z", "/abs/path", "1st", "v1.2", "1.2.3", "a,b", "C:\\dir",
                            "yes please", "0xZZ", "2024-1", "nulls", "_output", "index.html", "a#b", "ünï"}) {
    EXPECT_EQ(writeYaml(map({{str("k"), str(plain)}})), std::string("k: ") + plain + "\n");
  }
  // Empty strings, values that resolve to null, bools, numbers or merge keys, a leading indicator,
  // ": " or " #" inside, leading or trailing spaces, and a tab all force quotes; the test checks
  // only the opening quote.
  for (const char* quoted : {"", "yes", "Off", "~", "NULL", "12", "-3", "1.5", "1e3", ".5", "0x1F", "0o17", "0b10",
                             "1:30", "190:20:30.5", "2024-01-02", "2024-1-2 10:00", ".inf", "-.NaN", "<<", "=",
                             "- a", "a: b", "x #y", " lead", "trail ", "#c", "*a", "&a", "!t", "'q'", "\"q\"",
                             "[a]", "{a}", "|", ">", "%p", "@a", "`b", "...", "a:", "tab\tin"}) {
    EXPECT_EQ(writeYaml(map({{str("k"), str(quoted)}})).substr(0, 4), "k: \"") << quoted;
  }
}

// Bytes that are not UTF-8 by the common decoder's rules (overlong forms,
// surrogates, values above U+10FFFF, cut or stray bytes) are escaped one by
// one; an overlong NUL must not turn into a NUL character.
TEST(YamlWrite, BytesThatAreNotUtf8AreEscapedOneByOne) {
  // Each bad byte becomes its own \x escape in capitals. The valid two-byte é stays as it is, so
  // the string stays plain.
  const std::pair<std::string, std::string> cases[] = {
      {"\xc0\x80", R"(k: "\xC0\x80")"},
      {"a\xe0\x80\xaf", R"(k: "a\xE0\x80\xAF")"},
      {"\xed\xa0\x80", R"(k: "\xED\xA0\x80")"},
      {"\xf4\x90\x80\x80", R"(k: "\xF4\x90\x80\x80")"},
      {"\xe2\x82", R"(k: "\xE2\x82")"},
      {"\x80x", R"(k: "\x80x")"},
      {"caf\xc3\xa9", "k: caf\xc3\xa9"},
  };
  for (const auto& [text, line] : cases) {
    EXPECT_EQ(writeYaml(map({{str("k"), str(text)}})), line + "\n") << ::testing::PrintToString(text);
  }
}

TEST(YamlWrite, TagsBinaryAndBigIntegers) {
  // The standard tags are shortened to !!. Others are written verbatim in !<...>, with ',' and ' '
  // percent-encoded. A tagged collection puts its tag after its key and its body below. An empty
  // tagged mapping is "!!set {}". A tagged key keeps its tag before it, and binary data is written
  // as base64.
  const YamlNode tree = map({
      {str("big"), integer("-10000000000000000001")},
      {str("bytes"), YamlNode::makeBinary("GIF89a")},
      {str("digits"), YamlNode::makeBinary(std::string("\xd7\x6d\xf8", 3))},
      {str("when"), tagged(str("2001-12-14"), "tag:yaml.org,2002:timestamp")},
      {str("set"), tagged(map({{str("a"), YamlNode::null()}}), "tag:yaml.org,2002:set")},
      {str("empty-set"), tagged(YamlNode::makeMapping(), "tag:yaml.org,2002:set")},
      {str("omap"), tagged(YamlNode::makeList({map({{str("a"), integer("1")}})}), "tag:yaml.org,2002:omap")},
      {str("items"), YamlNode::makeList({tagged(map({{str("k"), str("v")}}), "!thing"),
                                       tagged(YamlNode::makeList({str("x")}), "!many"),
                                       tagged(str("two\nlines\n"), "!text")})},
      {str("odd"), tagged(str("x"), "tag:example.com,2000:a b")},
      {tagged(str("key"), "!k"), str("tagged key")},
  });
  const std::string written = writeYaml(tree);
  EXPECT_EQ(written,
            "big: -10000000000000000001\n"
            "bytes: !!binary R0lGODlh\n"
            "digits: !!binary \"1234\"\n"
            "empty-set: !!set {}\n"
            "items:\n"
            "- !thing\n"
            "  k: v\n"
            "- !many\n"
            "  - x\n"
            "- !text |\n"
            "  two\n"
            "  lines\n"
            "!k key: tagged key\n"
            "odd: !<tag:example.com%2C2000:a%20b> x\n"
            "omap: !!omap\n"
            "- a: 1\n"
            "set: !!set\n"
            "  a: null\n"
            "when: !!timestamp \"2001-12-14\"\n");
  // Read back in canonical form, since the written text puts the entries in sorted order.
  auto back = parseYaml(written);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(sameTree(canonical(*back), canonical(tree))) << dumpYaml(*back);

  // At the top level a tagged mapping's tag takes the first line on its own.
  const YamlNode top = tagged(map({{str("a"), YamlNode::null()}}), "tag:yaml.org,2002:set");
  EXPECT_EQ(writeYaml(top), "!!set\na: null\n");
  EXPECT_EQ(*parseYaml(writeYaml(top)), top);
}

TEST(YamlWrite, LongValuesBreakAtTheFirstSingleSpacePastColumn80) {
  std::string words;
  // Thirty words of 5 or 6 characters, so the text needs more than one line.
  for (int i = 0; i < 30; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
  std::string written = writeYaml(map({{str("title"), str(words)}}));
  std::size_t firstBreak = written.find('\n');
  // A line feed before the final one proves that the value was broken.
  ASSERT_LT(firstBreak, written.size() - 1) << written;
  // The first line ends with the word that crosses column 80.
  EXPECT_GT(firstBreak, 80u);
  EXPECT_LT(firstBreak, 90u);
  // The continuation is indented two spaces under the key, so it stays part of the value.
  EXPECT_EQ(written.substr(firstBreak + 1, 2), "  ");
  auto back = parseYaml(written);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->find("title"), str(words));
}

TEST(YamlWrite, KeyOrder) {
  struct Case {
    YamlNode less, more;
  };
  // Each pair is checked both ways, so the order is strict for it. 9007199254740993 is 2^53 + 1,
  // which no double holds; it must still sort between the floats 2^53 and 2^53 + 2, so big
  // integers are not turned into doubles to be compared.
  const Case cases[] = {
      {YamlNode::null(), YamlNode::makeBool(false)},
      {YamlNode::makeBool(false), YamlNode::makeBool(true)},
      {YamlNode::makeBool(true), YamlNode::makeInt(2)},
      {YamlNode::makeInt(-3), YamlNode::makeFloat(-2.5)},
      {YamlNode::makeFloat(1e30), str("")},
      {str("a"), str("b")},
      {str("B"), str("a")},     // letters by code point
      {str("_x"), str("ax")},   // a non-letter before a letter
      {str("-x"), str("ax")},
      {str("a2"), str("a10")},  // digit runs by value
      {str("a9b"), str("a10a")},
      {str("x1"), str("x01")},  // equal value: the shorter run first
      {str("v1.9"), str("v1.10")},
      {str("a17"), str("a105")},  // whole runs, shared leading digits included
      {str("ab"), str("abc")},  // a prefix first
      {str("output-dir"), str("render")},
      // Letters are Unicode's letters: µ is one, € and × are not.
      {str("Z"), str("\u00b5")},
      {str("_"), str("\u00b5")},
      {str("\u20ac"), str("a")},
      {str("\u00d7"), str("a")},
      {str("\u00b5"), str("\u02b0")},  // a modifier letter
      {str("\u00aa"), str("\u00b5")},  // an "other" letter
      {str("\u00b2"), str("a")},       // a superscript digit is no letter
      {str("z"), str("\u65e5\u672c")},
      // Numbers of any size by value, integers before equal floats.
      {integer("18446744073709551615"), integer("18446744073709551616")},
      {integer("-18446744073709551616"), YamlNode::makeFloat(-1e19)},
      {YamlNode::makeFloat(1e19), integer("10000000000000000001")},
      {integer("9007199254740993"), YamlNode::makeFloat(9007199254740994.0)},
      {YamlNode::makeFloat(9007199254740992.0), integer("9007199254740993")},
      {integer("2"), YamlNode::makeFloat(2)},
      {YamlNode::makeFloat(2.5), integer("3")},
      {integer("99999999999999999999999"), YamlNode::makeFloat(std::numeric_limits<double>::infinity())},
      {YamlNode::makeFloat(-std::numeric_limits<double>::infinity()), integer("-99999999999999999999999")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(yamlKeyLess(c.less, c.more)) << dumpYaml(c.less) << " < " << dumpYaml(c.more);
    EXPECT_FALSE(yamlKeyLess(c.more, c.less)) << dumpYaml(c.more) << " !< " << dumpYaml(c.less);
  }
}

TEST(YamlWrite, KeysBeyond1024CharactersTakeTheExplicitForm) {
  const std::string longKey(1100, 'k');
  const YamlNode tree = YamlNode::makeList(
      {map({{str(longKey), map({{str("a"), str("b")}})}, {str("z"), YamlNode::makeList({str("x")})}})});
  const std::string written = writeYaml(tree);
  // Inside a list item the "? " follows "- ", and the ":" and the value go on lines of their own.
  EXPECT_EQ(written, "- ? " + longKey + "\n  :\n    a: b\n  z:\n  - x\n");
  auto back = parseYaml(written);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, tree);
}

// A collection used as a key is written in flow form, where the same limit
// holds for the keys inside it.
TEST(YamlWrite, LongKeysInsideACollectionKeyTakeTheExplicitForm) {
  const std::string longKey(1100, 'k');
  const YamlNode tree = map({{map({{str(longKey), str("v")}, {str("b"), str("w")}}), YamlNode()}});
  const std::string written = writeYaml(tree);
  // In flow form the long key also takes "? ", and the other strings inside the key are quoted.
  EXPECT_EQ(written, "? {? \"" + longKey + "\": \"v\", \"b\": \"w\"}\n: null\n");
  auto back = parseYaml(written);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, tree);
}

// ---- round trip ---------------------------------------------------------------

const std::vector<std::string>& trickyStrings() {
  // Corner cases of resolution, indicators, spaces, line breaks, control and non-ASCII characters,
  // document markers and long text.
  static const std::vector<std::string> kStrings = {
      "", " ", "plain", "yes", "No", "ON", "y", "n", "~", "null", "Null", "true", "1", "-1", "+1", "1.5", "1e3",
      "1.0e+3", "0x1F", "0b11", "012", "08", "0o17", "1:30", "190:20:30", "2024-01-02", "2024-01-02 10:00:00",
      ".inf", "-.inf", ".NaN", ".5", "=", "<<", "-", "?", ":", "- item", "-dash", "?q", ":colon", "a: b", "a:b",
      "trailing:", "#hash", "a #comment", "a#b", "[x]", "{y}", "a,b", "*star", "&amp", "!bang", "%pct", "@at",
      "`tick", "'single'", "\"double\"", "|pipe", ">gt", " lead", "trail ", "two  spaces", "tab\there",
      "back\\slash", "line\nbreak", "line\nbreak\n", "ends\n\n\n", "\n", "\nlead break", "  indented\nline",
      "a\n  b\n", "a\n \nb", "a\n\nb", "carriage\rreturn", "crlf\r\n", "bell\x07", "nul", std::string("n\0l", 3),
      "\x7f", "ünïcödé", "日本語", "sep\u2028arator", "nel\u0085", "\xef\xbb\xbf" "bom", "...", "---", "--- x",
      "a\n---\nb\n", "a\n...\n", "key: |\n  x", "@", "x@y.z", "C:\\path", "/abs/path", "./rel", "../up",
      "word word word word word word word word word word word word word word word word word word word word",
      "long  double  spaces  long  double  spaces  long  double  spaces  long  double  spaces  long  end",
  };
  static const std::vector<std::string> kWithLongOnes = [] {
    // Long values whose continuation line would begin with an indicator.
    std::vector<std::string> all = kStrings;
    for (const char* next : {"- y", "? y", "[y]", "{y}", "&y", "*y", "!y", "|y", ">y", "'y'", "\"y\"", "%y", "@y",
                             "`y", "#y", "---", "...", "y:", "1", "yes", "~"}) {
      // Both shapes cross column 80 just before `next`, so a break there would start a line with
      // it; the second also leaves it last in the value.
      all.push_back(std::string(79, 'x') + " " + next + " tail");
      all.push_back(std::string(40, 'x') + " " + std::string(40, 'z') + " " + next);
    }
    // Keys of more than 1024 characters as written, plain and once escaped.
    all.push_back(std::string(1100, 'k'));
    // Each control byte is escaped as four characters, so 300 bytes are written as 1200
    // characters, past the 1024 limit for keys.
    all.push_back(std::string(300, '\x01'));
    return all;
  }();
  return kWithLongOnes;
}

YamlNode randomScalar(std::mt19937& random) {
  // Cases 4 and 5 fall to `default`, so strings come up 2 times in 8.
  switch (random() % 8) {
    case 0: return YamlNode::null();
    case 1: return YamlNode::makeBool(random() % 2);
    // mt19937 yields 32-bit values, so subtracting 2^31 gives the range [−2^31, 2^31 − 1].
    case 2: return YamlNode::makeInt(static_cast<std::int64_t>(random()) - (1ll << 31));
    case 6: {
      // 2^63 and −2^63 − 1 sit just outside int64, 2^64 just outside uint64, and a 30-digit number
      // lies far beyond both.
      static const char* const kBig[] = {"9223372036854775808", "-9223372036854775809", "18446744073709551616",
                                        "123456789012345678901234567890"};
      return integer(kBig[random() % std::size(kBig)]);
    }
    case 7: {
      std::string bytes;
      // From 0 to 8 bytes of any value.
      for (unsigned i = random() % 9; i > 0; --i) bytes.push_back(static_cast<char>(random()));
      return YamlNode::makeBinary(bytes);
    }
    case 3: {
      static const double kFloats[] = {0.0, -0.0, 0.1, 1.0, -2.5, 1e20, 1.5e-7, 123456.789, 3.0e300};
      return YamlNode::makeFloat(kFloats[random() % std::size(kFloats)]);
    }
    default: return str(trickyStrings()[random() % trickyStrings().size()]);
  }
}

// Trees that an independent reader can hold too: string keys only, so that
// keys such as 1 and true do not collide in its dictionaries.
YamlNode randomTree(std::mt19937& random, int depth) {
  // Below depth 4 half the picks are scalars; at depth 4 every pick is one, so trees are at most
  // five levels deep.
  unsigned choice = depth > 3 ? 0 : random() % 4;
  static const char* const kTags[] = {"tag:yaml.org,2002:set", "!local", "tag:example.com,2000:app/x y"};
  if (choice == 0 || choice == 1) {
    YamlNode scalar = randomScalar(random);
    if (scalar.kind() == Kind::string && random() % 8 == 0) scalar.setTag("tag:yaml.org,2002:timestamp");
    return scalar;
  }
  if (choice == 2) {
    YamlNode list = YamlNode::makeList();
    for (unsigned i = random() % 4; i > 0; --i) list.mutableItems().push_back(randomTree(random, depth + 1));
    if (random() % 8 == 0) list.setTag("tag:yaml.org,2002:omap");
    return list;
  }
  YamlNode mapping = YamlNode::makeMapping();
  for (unsigned i = random() % 5; i > 0; --i) {
    mapping.set(str(trickyStrings()[random() % trickyStrings().size()]), randomTree(random, depth + 1));
  }
  if (random() % 8 == 0) mapping.setTag(kTags[random() % std::size(kTags)]);
  return mapping;
}

TEST(YamlRoundTrip, WrittenTreesReadBackTheSameWithBothReaders) {
  const testsupport::ScratchDirectory directory("yaml-roundtrip");
  // A fixed seed gives the same trees on every run, so a failure can be repeated.
  std::mt19937 random(20240501);
  std::vector<YamlNode> trees;
  // Every tricky string once as a key and once as a value, then random trees.
  YamlNode all = YamlNode::makeMapping();
  // The key is built from the current size, so each entry gets its own key, k0, k1 and so on.
  for (const auto& text : trickyStrings()) all.set(str("k" + std::to_string(all.entries().size())), str(text));
  trees.push_back(all);
  YamlNode asKeys = YamlNode::makeMapping();
  for (const auto& text : trickyStrings()) asKeys.set(str(text), YamlNode::makeInt(1));
  trees.push_back(asKeys);
  // A literal block as a list item at the top level, with no key to indent under.
  trees.push_back(YamlNode::makeList({str("top\nlevel\n")}));
  while (trees.size() < 300) trees.push_back(randomTree(random, 0));

  std::vector<std::string> files;
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const std::string written = writeYaml(trees[i]);
    ParseCost cost;
    auto back = parseYaml(written, &cost);
    ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << written;
    // Holds the writer to the charge the reader computes for the text it reads.
    EXPECT_LE(written.size(), cost.writtenBytes) << "tree " << i << " takes more than its charged cost:\n" << written;
    EXPECT_TRUE(sameTree(canonical(*back), canonical(trees[i])))
        << "tree " << i << " read back differently by our reader:\n" << written << "\n" << dumpYaml(*back);
    // Writing what was read must give the same bytes.
    EXPECT_EQ(writeYaml(*back), written) << "tree " << i << " written again differs";
    // Files are collected so that readWithPyYaml can read them all at once after the loop.
    files.push_back(directory.write(std::to_string(i) + ".yml", written));
  }
  auto read = testing::readWithPyYaml(files);
  ASSERT_TRUE(read.ok()) << read.error().message();
  for (std::size_t i = 0; i < trees.size(); ++i) {
    // The outside reader's trees are compared with the canonical form of the written tree, as ours
    // was.
    EXPECT_TRUE(sameTree((*read)[i], canonical(trees[i])))
        << "tree " << i << " read back differently by PyYAML:\n" << writeYaml(trees[i]) << "\n" << (*read)[i];
  }
}

}  // namespace
}  // namespace yaml
