/*
 * Holds YAML data as a tree of YamlNode values: each node has a kind and uses that kind's field.
 * Mappings keep key/value pairs in insertion order, searched linearly by structural equality; set
 * replaces an existing key's value in place. parseYaml loads text with yaml-cpp, turning its
 * exceptions into errors. Converter then walks the loaded document depth-first, counting nodes
 * against a cap and resolving untagged plain scalars by YAML 1.1 rules through resolvePlainScalar.
 * dumpYaml renders a tree on one line for test failure messages.
 */
#include "tavo-pendrel/yaml_tree.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/quote.h"

namespace pendrel {

YamlNode YamlNode::makeBool(bool value) {
  YamlNode node;
  node.kind = Kind::boolean;
  node.boolean = value;
  return node;
}

YamlNode YamlNode::makeInt(std::int64_t value) {
  YamlNode node;
  node.kind = Kind::integer;
  node.integer = value;
  return node;
}

YamlNode YamlNode::makeFloat(double value) {
  YamlNode node;
  node.kind = Kind::floating;
  node.floating = value;
  return node;
}

YamlNode YamlNode::makeString(std::string value) {
  YamlNode node;
  node.kind = Kind::string;
  node.string = std::move(value);
  return node;
}

YamlNode YamlNode::makeList(std::vector<YamlNode> items) {
  YamlNode node;
  node.kind = Kind::list;
  node.items = std::move(items);
  return node;
}

YamlNode YamlNode::makeMapping() {
  YamlNode node;
  node.kind = Kind::mapping;
  return node;
}

// Kinds must match, and then only that kind's field is compared. Lists and mappings compare
// element by element in order, so the same pairs in another order are unequal. 0.0 equals -0.0.
bool operator==(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case YamlNode::Kind::null: return true;
    case YamlNode::Kind::boolean: return a.boolean == b.boolean;
    case YamlNode::Kind::integer: return a.integer == b.integer;
    case YamlNode::Kind::floating:
      // Structural equality: a NaN read back is the NaN that was written.
      return a.floating == b.floating || (std::isnan(a.floating) && std::isnan(b.floating));
    case YamlNode::Kind::string: return a.string == b.string;
    case YamlNode::Kind::list: return a.items == b.items;
    case YamlNode::Kind::mapping: return a.entries == b.entries;
  }
  return false;
}

// Keys compare with operator==, so the integer 10 and the string "10" are different keys.
YamlNode* YamlNode::find(const YamlNode& key) {
  for (auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

YamlNode* YamlNode::find(std::string_view stringKey) {
  // Builds a string node, so only string keys are found.
  return find(makeString(std::string(stringKey)));
}

// A repeated key keeps its first position and takes the new value; only new keys are appended.
void YamlNode::set(YamlNode key, YamlNode value) {
  if (YamlNode* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries.emplace_back(std::move(key), std::move(value));
}

// Only the first match is removed. Keys added through set are unique, so it is the only one.
void YamlNode::erase(const YamlNode& key) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == key) {
      entries.erase(it);
      return;
    }
  }
}

namespace {

bool isDigitIn(char c, int base) {
  switch (base) {
    case 2: return c == '0' || c == '1';
    case 8: return c >= '0' && c <= '7';
    case 10: return c >= '0' && c <= '9';
    // Base 16 takes hex letters of either case.
    default: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

// Digits of `base` and underscores, at least one digit; the digits only.
bool takeDigits(std::string_view text, int base, std::string& digits) {
  digits.clear();
  for (char c : text) {
    if (c == '_') continue;
    if (!isDigitIn(c, base)) return false;
    digits.push_back(c);
  }
  // Underscores alone, such as "_", give no digits and are refused.
  return !digits.empty();
}

// An integer of YAML 1.1 (without the sexagesimal form), or nothing.
// Decimal integers too large for 64 bits come back as floats.
bool resolveInteger(std::string_view text, YamlNode& out) {
  bool negative = false;
  std::string_view body = text;
  // A single leading sign is allowed; a negative value is handled after parsing the magnitude.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  int base = 10;
  std::string_view digitsPart = body;
  // size > 2 demands a digit after "0x". "0x" alone falls to the octal branch and fails on 'x', so
  // it stays a string.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    // An uppercase "0X" is not an integer and is left to the later checks.
    if (body[1] == 'X') return false;
    base = 16;
    digitsPart = body.substr(2);
  } else if (body.size() > 2 && body[0] == '0' && body[1] == 'b') {
    base = 2;
    digitsPart = body.substr(2);
  } else if (body.size() > 1 && body[0] == '0') {
    base = 8;
    digitsPart = body.substr(1);
  } else if (body[0] == '_') {
    return false;
  }
  std::string digits;
  if (!takeDigits(digitsPart, base, digits)) return false;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // A negative value may reach 2^63, the magnitude of int64's minimum. A positive one may reach
  // only 2^63 - 1.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  // Decimal overflow becomes a float: "9223372036854775808" exceeds the positive limit by one and
  // is read by strtod as 9.223372036854775808e18. Overflowing hex, octal or binary is refused
  // instead.
  if (ec == std::errc::result_out_of_range || (ec == std::errc{} && magnitude > limit)) {
    if (base != 10) return false;
    std::string asFloat = (negative ? "-" : "") + digits;
    out = YamlNode::makeFloat(std::strtod(asFloat.c_str(), nullptr));
    return true;
  }
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  // Subtraction from 0 in unsigned arithmetic: a magnitude of 2^63 gives int64's minimum,
  // -9223372036854775808.
  std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  out = YamlNode::makeInt(value);
  return true;
}

// [-+]? ( '.' digits | digits ( '.' digits? )? ) ( [eE] [-+]? digits )?
// with underscores allowed among the digits, plus .inf and .nan.
bool resolveFloat(std::string_view text, YamlNode& out) {
  // Signed forms are checked in the same loop: "+.inf" is positive infinity and "-.Inf" negative.
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (text == inf || (text.size() == 5 && text[0] == '+' && text.substr(1) == inf)) {
      out = YamlNode::makeFloat(std::numeric_limits<double>::infinity());
      return true;
    }
    if (text.size() == 5 && text[0] == '-' && text.substr(1) == inf) {
      out = YamlNode::makeFloat(-std::numeric_limits<double>::infinity());
      return true;
    }
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = YamlNode::makeFloat(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  std::string cleaned;
  std::size_t i = 0;
  // The sign is copied into `cleaned`, so strtod sees it.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) cleaned.push_back(text[i++]);
  std::size_t mantissaDigits = 0;
  bool dot = false;
  bool exponent = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      ++mantissaDigits;
      cleaned.push_back(c);
    } else if (c == '_') {
      // Underscores are left out of `cleaned`. One before any mantissa digit refuses the text, and
      // later ones are ignored.
      if (mantissaDigits == 0) return false;
    } else if (c == '.' && !dot) {
      dot = true;
      cleaned.push_back(c);
    } else if (c == 'e' || c == 'E') {
      exponent = true;
      break;
    } else {
      return false;
    }
  }
  // At least one mantissa digit is needed, so ".", "e3" and ".e1" are refused.
  if (mantissaDigits == 0) return false;
  if (exponent) {
    cleaned.push_back('e');
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) cleaned.push_back(text[i++]);
    std::size_t exponentDigits = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      cleaned.push_back(text[i]);
      ++exponentDigits;
    }
    // An exponent needs digits: "1e" and "1e+" are refused.
    if (exponentDigits == 0) return false;
  }
  // Digits alone, with neither dot nor exponent, are no float, so "08" falls through to a string.
  if (!dot && !exponent) return false;
  out = YamlNode::makeFloat(std::strtod(cleaned.c_str(), nullptr));
  return true;
}

// Aliases become copies; this bounds what a few nested aliases can expand to.
constexpr std::size_t kMaxNodes = 200'000;
constexpr int kMaxDepth = 1000;

// One Converter serves one parse. Its count covers the whole tree, every copy made for an alias
// included.
struct Converter {
  std::size_t nodes = 0;

  common::Result<YamlNode> convert(const YAML::Node& node, int depth) {
    // The count is checked before any work on the node, so the alias test's 10^11 expanded leaves
    // stop after 200,000.
    if (++nodes > kMaxNodes) return common::Error("document expands to too many nodes");
    // The root comes in at depth 0, so at most 1001 levels are converted.
    if (depth > kMaxDepth) return common::Error("document nests too deeply");
    const std::string& tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return YamlNode::null();
      case YAML::NodeType::Scalar:
        return scalar(node.Scalar(), tag);
      case YAML::NodeType::Sequence: {
        YamlNode list = YamlNode::makeList();
        for (const auto& item : node) {
          auto converted = convert(item, depth + 1);
          if (!converted) return converted;
          list.items.push_back(std::move(converted).value());
        }
        return list;
      }
      case YAML::NodeType::Map: {
        YamlNode mapping = YamlNode::makeMapping();
        for (const auto& entry : node) {
          auto key = convert(entry.first, depth + 1);
          if (!key) return key;
          auto value = convert(entry.second, depth + 1);
          if (!value) return value;
          // Through set, a key repeated in the document keeps its first position and takes the
          // last value.
          mapping.set(std::move(key).value(), std::move(value).value());
        }
        return mapping;
      }
    }
    return YamlNode::null();
  }

  static common::Result<YamlNode> scalar(const std::string& text, const std::string& tag) {
    // "?" marks a plain scalar, "!" a quoted or block one (always a string).
    if (tag == "?" || tag.empty()) return resolvePlainScalar(text);
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return YamlNode::makeString(text);
    // For a standard tag the text is resolved first and kept only when it resolves to the tag's
    // kind. A float tag also takes integer text: "!!float 3" gives 3.0.
    YamlNode resolved = resolvePlainScalar(text);
    if (tag == "tag:yaml.org,2002:null" && resolved.kind == YamlNode::Kind::null) return resolved;
    if (tag == "tag:yaml.org,2002:bool" && resolved.kind == YamlNode::Kind::boolean) return resolved;
    if (tag == "tag:yaml.org,2002:int" && resolved.kind == YamlNode::Kind::integer) return resolved;
    if (tag == "tag:yaml.org,2002:float") {
      if (resolved.kind == YamlNode::Kind::floating) return resolved;
      if (resolved.kind == YamlNode::Kind::integer) {
        return YamlNode::makeFloat(static_cast<double>(resolved.integer));
      }
    }
    // Any other standard tag, or a mismatch such as "!!int abc", is an error naming the text and
    // the tag.
    if (tag.rfind("tag:yaml.org,2002:", 0) == 0) {
      return common::Error("cannot decode " + common::quote(text) + " as " + tag);
    }
    // Application tags carry no meaning here; the text stays as written.
    return YamlNode::makeString(text);
  }
};

void dumpInto(const YamlNode& node, std::string& out) {
  switch (node.kind) {
    case YamlNode::Kind::null: out += "null"; return;
    case YamlNode::Kind::boolean: out += node.boolean ? "true" : "false"; return;
    case YamlNode::Kind::integer: out += std::to_string(node.integer); return;
    case YamlNode::Kind::floating: {
      char buffer[64];
      // to_chars gives the shortest text that reads back to the same double; on an error nothing
      // is appended.
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, node.floating);
      out.append(buffer, ec == std::errc{} ? end : buffer);
      return;
    }
    case YamlNode::Kind::string: out += common::quote(node.string); return;
    case YamlNode::Kind::list: {
      out += "list{";
      const char* separator = "";
      for (const auto& item : node.items) {
        out += separator;
        dumpInto(item, out);
        separator = ", ";
      }
      out += "}";
      return;
    }
    case YamlNode::Kind::mapping: {
      out += "mapping{";
      const char* separator = "";
      for (const auto& [key, value] : node.entries) {
        out += separator;
        dumpInto(key, out);
        out += ": ";
        dumpInto(value, out);
        separator = ", ";
      }
      out += "}";
      return;
    }
  }
}

}  // namespace

// Tried in this order: the null words, then the exact case-sensitive bool words, then an integer,
// then a float. Anything else is a string, e.g. "1.2.3" or "yEs".
YamlNode resolvePlainScalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return YamlNode::null();
  }
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"};
  for (auto word : kTrue) {
    if (text == word) return YamlNode::makeBool(true);
  }
  for (auto word : kFalse) {
    if (text == word) return YamlNode::makeBool(false);
  }
  YamlNode number;
  if (resolveInteger(text, number) || resolveFloat(text, number)) return number;
  return YamlNode::makeString(std::string(text));
}

common::Result<YamlNode> parseYaml(const std::string& text) {
  YAML::Node document;
  try {
    // YAML::Load reads only the first document of the text, which is why a second one after "---"
    // is ignored.
    document = YAML::Load(text);
  } catch (const YAML::Exception& error) {
    return common::Error(error.what());
  }
  // A fresh Converter per call starts the node count at zero.
  Converter converter;
  return converter.convert(document, 0);
}

std::string dumpYaml(const YamlNode& node) {
  std::string out;
  dumpInto(node, out);
  return out;
}

}  // namespace pendrel
