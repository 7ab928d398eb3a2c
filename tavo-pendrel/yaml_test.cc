/*
 * Tests the YAML tree reader and writer. Reading covers YAML 1.1 resolution of plain scalars,
 * quoting, tags, aliases, and refusal of broken or explosive input. Writing covers exact block
 * output, minimal quoting, folding of long values, key order, and the explicit form for long keys.
 * The round-trip test writes 300 trees and reads each back twice: with parseYaml, and in a single
 * Python run with PyYAML's safe_load. Both results are compared with the original through a
 * canonical JSON form that ignores the order of mapping pairs.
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
#include "tavo-pendrel/yaml_tree.h"
#include "tavo-pendrel/yaml_writer.h"
#include "tests/support/scratch_directory.h"

namespace pendrel {
namespace {

using Kind = YamlNode::Kind;

// Short builders keep the case tables readable. `map` keeps the entries exactly as given, without
// the key merging that set does.
YamlNode S(std::string text) { return YamlNode::makeString(std::move(text)); }

YamlNode map(std::vector<std::pair<YamlNode, YamlNode>> entries) {
  YamlNode node = YamlNode::makeMapping();
  node.entries = std::move(entries);
  return node;
}

// ---- reading ----------------------------------------------------------------

struct ResolveCase {
  const char* text;
  YamlNode expected;
};

// Mixed-case words such as "nULL" and "yEs" are not in the word lists, so they stay strings. "08"
// is neither octal nor a float. 2^63 overflows int64 and becomes a float. Dates and clock times
// stay strings, because neither timestamps nor sexagesimal numbers are resolved.
TEST(YamlResolve, PlainScalarsFollowYaml11) {
  const double inf = std::numeric_limits<double>::infinity();
  const ResolveCase cases[] = {
      {"", YamlNode::null()},
      {"~", YamlNode::null()},
      {"null", YamlNode::null()},
      {"NULL", YamlNode::null()},
      {"nULL", S("nULL")},
      {"y", YamlNode::makeBool(true)},
      {"Y", YamlNode::makeBool(true)},
      {"yes", YamlNode::makeBool(true)},
      {"Yes", YamlNode::makeBool(true)},
      {"YES", YamlNode::makeBool(true)},
      {"yEs", S("yEs")},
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
      {"08", S("08")},
      {"9223372036854775807", YamlNode::makeInt(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", YamlNode::makeInt(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", YamlNode::makeFloat(9223372036854775808.0)},
      {"1.5", YamlNode::makeFloat(1.5)},
      {"-.5", YamlNode::makeFloat(-0.5)},
      {"1e3", YamlNode::makeFloat(1000)},
      {"6.02e+23", YamlNode::makeFloat(6.02e23)},
      {".inf", YamlNode::makeFloat(inf)},
      {"-.Inf", YamlNode::makeFloat(-inf)},
      {"1.2.3", S("1.2.3")},
      {"2024-01-02", S("2024-01-02")},
      {"12:30:00", S("12:30:00")},
      {"_output", S("_output")},
      {"0x", S("0x")},
      {"e3", S("e3")},
  };
  for (const auto& c : cases) {
    // A failure prints what the text resolved to, rendered by dumpYaml.
    EXPECT_EQ(resolvePlainScalar(c.text), c.expected) << c.text << " -> " << dumpYaml(resolvePlainScalar(c.text));
  }
  // NaN is checked apart, through isnan on the float field.
  EXPECT_TRUE(std::isnan(resolvePlainScalar(".NaN").floating));
}

TEST(YamlRead, QuotingTagsAliasesAndDocuments) {
  // Double and single quotes and the !!str tag each keep text a string, while plain "yes" becomes
  // true. An empty value is null, the alias copies the anchored list, and the literal block keeps
  // its final newline. The expected tree shows that the document after "---" is not read.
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
  YamlNode list = YamlNode::makeList({S("a"), YamlNode::makeInt(1)});
  YamlNode expected = map({{S("quoted"), S("yes")},
                           {S("single"), S("12")},
                           {S("plain"), YamlNode::makeBool(true)},
                           {S("tagged"), S("12")},
                           {S("empty"), YamlNode::null()},
                           {S("base"), list},
                           {S("copy"), list},
                           {S("block"), S("line\n")}});
  EXPECT_EQ(*tree, expected) << dumpYaml(*tree);

  // The copy of an alias is independent of its anchor.
  tree->find("copy")->items.push_back(S("more"));
  // The anchored list keeps its 2 items after an item was pushed onto the alias's copy.
  EXPECT_EQ(tree->find("base")->items.size(), 2u);
}

TEST(YamlRead, EmptyAndBrokenDocuments) {
  // Empty text, a comment only and blank lines all read as a null document rather than an error.
  for (const char* text : {"", "# only a comment\n", "\n\n"}) {
    auto tree = parseYaml(text);
    ASSERT_TRUE(tree.ok()) << text;
    EXPECT_EQ(tree->kind, Kind::null) << text;
  }
  // The cases are an unclosed flow list, a nested mapping on one plain line, an unclosed flow
  // mapping, a key at a bad indent, an extra closing bracket and an undefined alias.
  for (const char* text : {"a: [1, 2\n", "a: b: c\n", "{a: 1\n", "a:\n  - b\n c: d\n", "[1, 2]]\n", "a: *unknown\n"}) {
    auto tree = parseYaml(text);
    EXPECT_FALSE(tree.ok()) << text;
  }
}

TEST(YamlRead, AliasBombIsRefused) {
  // "a" holds 10 leaves, and each of b to k lists 10 aliases of the one before it. Since aliases
  // become copies, k alone expands to 10^11 leaves, far past the 200,000-node cap.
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

// ---- writing ----------------------------------------------------------------

TEST(YamlWrite, BlockFormWithSortedKeysAndMinimalQuoting) {
  // Keys are given unsorted and of mixed kinds. The output puts integer keys 9 and 10 first, in
  // numeric order, then strings. An empty mapping is written {} and an empty list []. A list under
  // a key starts at that key's indent. "1.0" and the date are quoted, and the float 2 is written
  // "2.0" so it stays a float. "|" is used for text ending in a newline and "|-" for text without
  // one.
  YamlNode tree = map({
      {S("project"), map({{S("render"), YamlNode::makeList({S("report.md"), S("yes")})},
                          {S("output-dir"), S("_output")},
                          {S("empty"), YamlNode::makeMapping()}})},
      {S("format"), map({{S("html"), map({{S("toc"), YamlNode::makeBool(true)}, {S("number"), S("1.0")}})}})},
      {S("items"), YamlNode::makeList({map({{S("b"), YamlNode::makeInt(2)}, {S("a"), YamlNode::null()}}),
                                       YamlNode::makeList({S("x"), S("z")}), YamlNode::makeList()})},
      {S("text"), S("first\nsecond\n")},
      {S("stripped"), S("no end\nhere")},
      {S("date"), S("2024-05-01")},
      {S("ratio"), YamlNode::makeFloat(2)},
      {YamlNode::makeInt(10), S("ten")},
      {YamlNode::makeInt(9), S("nine")},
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
  // Each of these reads back as the same string when written plain, so the writer leaves it
  // unquoted.
  for (const char* plain : {"plain text", "a:b", "x@y.z", "/abs/path", "1st", "v1.2", "1.2.3", "a,b", "C:\\dir",
                            "yes please", "0xZZ", "2024-1", "nulls", "_output", "index.html", "a#b", "ünï"}) {
    EXPECT_EQ(writeYaml(map({{S("k"), S(plain)}})), std::string("k: ") + plain + "\n");
  }
  // Each of these would read as null, a bool or a number, or be taken for syntax (a leading
  // indicator, ": " or " #" inside, edge spaces, a tab), so it is written double-quoted.
  for (const char* quoted : {"", "yes", "Off", "~", "NULL", "12", "-3", "1.5", "1e3", ".5", "0x1F", "0o17", "0b10",
                             "1:30", "190:20:30.5", "2024-01-02", "2024-1-2 10:00", ".inf", "-.NaN", "<<", "=",
                             "- a", "a: b", "x #y", " lead", "trail ", "#c", "*a", "&a", "!t", "'q'", "\"q\"",
                             "[a]", "{a}", "|", ">", "%p", "@a", "`b", "...", "a:", "tab\tin"}) {
    EXPECT_EQ(writeYaml(map({{S("k"), S(quoted)}})).substr(0, 4), "k: \"") << quoted;
  }
}

TEST(YamlWrite, LongValuesBreakAtTheFirstSingleSpacePastColumn80) {
  std::string words;
  // 30 words "word0" to "word29", joined by single spaces, make about 200 characters, well past
  // column 80.
  for (int i = 0; i < 30; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
  std::string written = writeYaml(map({{S("title"), S(words)}}));
  std::size_t firstBreak = written.find('\n');
  // A break must come before the final newline, i.e. the value was folded.
  ASSERT_LT(firstBreak, written.size() - 1) << written;
  // The first line ends with the word that crosses column 80.
  EXPECT_GT(firstBreak, 80u);
  EXPECT_LT(firstBreak, 90u);
  // The continuation line is indented two spaces, and reading the text back rejoins it into the
  // original string.
  EXPECT_EQ(written.substr(firstBreak + 1, 2), "  ");
  auto back = parseYaml(written);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->find("title"), S(words));
}

// Kinds order as null, bool, number, string. Integers and floats interleave by value: -3 < -2.5.
// Strings compare by code point, except that digit runs compare by value ("a2" < "a10"), and on
// equal value the shorter run comes first ("x1" < "x01").
TEST(YamlWrite, KeyOrder) {
  struct Case {
    YamlNode less, more;
  };
  const Case cases[] = {
      {YamlNode::null(), YamlNode::makeBool(false)},
      {YamlNode::makeBool(false), YamlNode::makeBool(true)},
      {YamlNode::makeBool(true), YamlNode::makeInt(2)},
      {YamlNode::makeInt(-3), YamlNode::makeFloat(-2.5)},
      {YamlNode::makeFloat(1e30), S("")},
      {S("a"), S("b")},
      {S("B"), S("a")},     // letters by code point
      {S("_x"), S("ax")},   // a non-letter before a letter
      {S("-x"), S("ax")},
      {S("a2"), S("a10")},  // digit runs by value
      {S("a9b"), S("a10a")},
      {S("x1"), S("x01")},  // equal value: the shorter run first
      {S("v1.9"), S("v1.10")},
      {S("a17"), S("a105")},  // whole runs, shared leading digits included
      {S("ab"), S("abc")},  // a prefix first
      {S("output-dir"), S("render")},
  };
  for (const auto& c : cases) {
    // Both directions are checked, so each pair proves the order strict rather than merely
    // non-decreasing.
    EXPECT_TRUE(yamlKeyLess(c.less, c.more)) << dumpYaml(c.less) << " < " << dumpYaml(c.more);
    EXPECT_FALSE(yamlKeyLess(c.more, c.less)) << dumpYaml(c.more) << " !< " << dumpYaml(c.less);
  }
}

TEST(YamlWrite, KeysBeyond1024CharactersTakeTheExplicitForm) {
  // 1100 characters exceed YAML's 1024-character limit for implicit keys. The key is therefore
  // written after "? ", with ":" on its own line and the value indented beneath it.
  const std::string longKey(1100, 'k');
  const YamlNode tree = YamlNode::makeList(
      {map({{S(longKey), map({{S("a"), S("b")}})}, {S("z"), YamlNode::makeList({S("x")})}})});
  const std::string written = writeYaml(tree);
  EXPECT_EQ(written, "- ? " + longKey + "\n  :\n    a: b\n  z:\n  - x\n");
  auto back = parseYaml(written);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, tree);
}

// A collection used as a key is written in flow form, where the same limit
// holds for the keys inside it.
TEST(YamlWrite, LongKeysInsideACollectionKeyTakeTheExplicitForm) {
  const std::string longKey(1100, 'k');
  // The key is a mapping that holds the long key, and the value is a default node, written as
  // null. In flow form the strings are double-quoted, and the long inner key gets the "? " marker.
  const YamlNode tree = map({{map({{S(longKey), S("v")}, {S("b"), S("w")}}), YamlNode()}});
  const std::string written = writeYaml(tree);
  EXPECT_EQ(written, "? {? \"" + longKey + "\": \"v\", \"b\": \"w\"}\n: null\n");
  auto back = parseYaml(written);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, tree);
}

// ---- round trip ---------------------------------------------------------------

const std::vector<std::string>& trickyStrings() {
  // Strings chosen to clash with YAML syntax or 1.1 resolution: indicators, document markers,
  // whitespace at the edges, line breaks, control bytes and non-ASCII text. Both vectors are
  // static, so they are built once per run.
  static const std::vector<std::string> strings = {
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
  static const std::vector<std::string> withLongOnes = [] {
    // Long values whose continuation line would begin with an indicator.
    std::vector<std::string> all = strings;
    for (const char* next : {"- y", "? y", "[y]", "{y}", "&y", "*y", "!y", "|y", ">y", "'y'", "\"y\"", "%y", "@y",
                             "`y", "#y", "---", "...", "y:", "1", "yes", "~"}) {
      // 79 x's and a space put `next` right where a break past column 80 can fall, so the
      // continuation line may begin with it. The second variant reaches the same column as two
      // 40-character words.
      all.push_back(std::string(79, 'x') + " " + next + " tail");
      all.push_back(std::string(40, 'x') + " " + std::string(40, 'z') + " " + next);
    }
    // Keys of more than 1024 characters as written, plain and once escaped.
    all.push_back(std::string(1100, 'k'));
    all.push_back(std::string(300, '\x01'));
    return all;
  }();
  return withLongOnes;
}

YamlNode randomScalar(std::mt19937& random) {
  // Cases 4 and 5 both give strings, so a third of the scalars are strings.
  switch (random() % 6) {
    case 0: return YamlNode::null();
    case 1: return YamlNode::makeBool(random() % 2);
    // mt19937 yields 32-bit values, so the integers span [-2^31, 2^31).
    case 2: return YamlNode::makeInt(static_cast<std::int64_t>(random()) - (1ll << 31));
    case 3: {
      // -0.0 is included because canonical compares bit patterns, which tell it from 0.0. 3.0e300
      // lies near the top of the double range.
      static const double floats[] = {0.0, -0.0, 0.1, 1.0, -2.5, 1e20, 1.5e-7, 123456.789, 3.0e300};
      return YamlNode::makeFloat(floats[random() % std::size(floats)]);
    }
    default: return S(trickyStrings()[random() % trickyStrings().size()]);
  }
}

// Trees that an independent reader can hold too: string keys only, so that
// keys such as 1 and true do not collide in its dictionaries.
YamlNode randomTree(std::mt19937& random, int depth) {
  // Depth above 3 forces a scalar, capping nesting. Otherwise half of the nodes are scalars, a
  // quarter are lists of 0 to 3 items, and a quarter are mappings of 0 to 4 string keys.
  unsigned choice = depth > 3 ? 0 : random() % 4;
  if (choice == 0 || choice == 1) return randomScalar(random);
  if (choice == 2) {
    YamlNode list = YamlNode::makeList();
    for (unsigned i = random() % 4; i > 0; --i) list.items.push_back(randomTree(random, depth + 1));
    return list;
  }
  YamlNode mapping = YamlNode::makeMapping();
  for (unsigned i = random() % 5; i > 0; --i) {
    // set replaces the value when a key is drawn twice, so a mapping can end with fewer entries
    // than were drawn.
    mapping.set(S(trickyStrings()[random() % trickyStrings().size()]), randomTree(random, depth + 1));
  }
  return mapping;
}

// Gives the [kind letter, payload] arrays the Python canon function prints. Integers become
// decimal text, so no JSON number rounding applies. Floats become 16 hex digits of their bits, so
// -0.0 and exact values compare. Any NaN is first replaced by quiet_NaN, giving one pattern to
// compare with the fixed one the script prints.
nlohmann::json canonical(const YamlNode& node) {
  switch (node.kind) {
    case Kind::null: return nlohmann::json::array({"n"});
    case Kind::boolean: return nlohmann::json::array({"b", node.boolean});
    case Kind::integer: return nlohmann::json::array({"i", std::to_string(node.integer)});
    case Kind::floating: {
      std::uint64_t bits = 0;
      double value = std::isnan(node.floating) ? std::numeric_limits<double>::quiet_NaN() : node.floating;
      std::memcpy(&bits, &value, sizeof bits);
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
      return nlohmann::json::array({"f", hex});
    }
    case Kind::string: return nlohmann::json::array({"s", node.string});
    case Kind::list: {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& item : node.items) items.push_back(canonical(item));
      return nlohmann::json::array({"l", items});
    }
    case Kind::mapping: {
      nlohmann::json pairs = nlohmann::json::array();
      for (const auto& [key, value] : node.entries) pairs.push_back(nlohmann::json::array({canonical(key), canonical(value)}));
      return nlohmann::json::array({"m", pairs});
    }
  }
  // After the switch over every kind this is not reached; it returns JSON null.
  return nullptr;
}

// Equality with mapping pairs in any order.
bool sameTree(const nlohmann::json& a, const nlohmann::json& b) {
  // Null nodes are ["n"], of size 1. They, the other scalars and nodes of differing kinds compare
  // as whole arrays.
  if (a.size() != 2 || b.size() != 2 || a[0] != b[0]) return a == b;
  if (a[0] == "l") {
    if (a[1].size() != b[1].size()) return false;
    for (std::size_t i = 0; i < a[1].size(); ++i) {
      if (!sameTree(a[1][i], b[1][i])) return false;
    }
    return true;
  }
  if (a[0] == "m") {
    if (a[1].size() != b[1].size()) return false;
    // With equal counts, every pair of `a` must equal some pair of `b`, in any order. This is how
    // a Python dict's order, or our own, is ignored.
    for (const auto& pair : a[1]) {
      bool found = false;
      for (const auto& other : b[1]) {
        if (sameTree(pair[0], other[0]) && sameTree(pair[1], other[1])) found = true;
      }
      if (!found) return false;
    }
    return true;
  }
  return a == b;
}

// Reads the files with PyYAML and prints one canonical JSON tree per line.
constexpr const char* kPythonReader = R"(
import json, struct, sys, yaml
def canon(v):
    if v is None: return ["n"]
    if isinstance(v, bool): return ["b", v]
    if isinstance(v, int): return ["i", str(v)]
    if isinstance(v, float): return ["f", struct.pack(">d", v).hex() if v == v else "7ff8000000000000"]
    if isinstance(v, str): return ["s", v]
    if isinstance(v, list): return ["l", [canon(x) for x in v]]
    if isinstance(v, dict): return ["m", [[canon(k), canon(x)] for k, x in v.items()]]
    raise TypeError(type(v))
for name in sys.argv[1:]:
    with open(name, encoding="utf-8") as f:
        print(json.dumps(canon(yaml.safe_load(f))))
)";

// The fixed seed gives the same 300 trees on every run.
TEST(YamlRoundTrip, WrittenTreesReadBackTheSameWithBothReaders) {
  const testsupport::ScratchDirectory directory("yaml-roundtrip");
  std::mt19937 random(20240501);
  std::vector<YamlNode> trees;
  // Every tricky string once as a key and once as a value, then random trees.
  YamlNode all = YamlNode::makeMapping();
  // Keys k0, k1 and so on come from the current entry count, so they never collide and set appends
  // every tricky string.
  for (const auto& text : trickyStrings()) all.set(S("k" + std::to_string(all.entries.size())), S(text));
  trees.push_back(all);
  YamlNode asKeys = YamlNode::makeMapping();
  // Each tricky string is also used as a key, with the value 1.
  for (const auto& text : trickyStrings()) asKeys.set(S(text), YamlNode::makeInt(1));
  trees.push_back(asKeys);
  // A multi-line string as an item of a top-level list.
  trees.push_back(YamlNode::makeList({S("top\nlevel\n")}));
  while (trees.size() < 300) trees.push_back(randomTree(random, 0));

  common::Command reader;
  // One python3 process reads all files. Each written file's path is appended to the arguments in
  // tree order, and the script prints one line per file.
  reader.program = PYTHON3;
  reader.args = {"-c", kPythonReader};
  for (std::size_t i = 0; i < trees.size(); ++i) {
    std::string written = writeYaml(trees[i]);
    auto back = parseYaml(written);
    ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << written;
    // Our reader's result must match the original, ignoring the order of mapping pairs.
    EXPECT_TRUE(sameTree(canonical(*back), canonical(trees[i])))
        << "tree " << i << " read back differently by our reader:\n" << written << "\n" << dumpYaml(*back);
    reader.args.push_back(directory.write(std::to_string(i) + ".yml", written));
  }
  // The script's output is captured only after all 300 files are written.
  auto ran = common::output(reader, false);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  ASSERT_TRUE(ran->status.ok()) << ran->status.error().message();
  std::istringstream lines(ran->text);
  std::string line;
  // Line i belongs to tree i, because the script handles its arguments in order.
  for (std::size_t i = 0; i < trees.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "missing result for tree " << i;
    EXPECT_TRUE(sameTree(nlohmann::json::parse(line), canonical(trees[i])))
        << "tree " << i << " read back differently by PyYAML:\n" << writeYaml(trees[i]) << "\n" << line;
  }
}

}  // namespace
}  // namespace pendrel
