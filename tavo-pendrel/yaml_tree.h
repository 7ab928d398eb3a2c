#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pendrel {

// A YAML document held as a generic tree: mappings (keys of any kind, in the
// order read), lists and typed scalars. Aliases are expanded into copies, so
// the tree owns every node once.
struct YamlNode {
  enum class Kind { null, boolean, integer, floating, string, list, mapping };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0;
  std::string string;
  std::vector<YamlNode> items;                            // list
  std::vector<std::pair<YamlNode, YamlNode>> entries;     // mapping

  static YamlNode null() { return {}; }
  static YamlNode makeBool(bool value);
  static YamlNode makeInt(std::int64_t value);
  static YamlNode makeFloat(double value);
  static YamlNode makeString(std::string value);
  static YamlNode makeList(std::vector<YamlNode> items = {});
  static YamlNode makeMapping();

  bool isMapping() const noexcept { return kind == Kind::mapping; }

  // Mapping lookup by key kind and value; nullptr when absent.
  YamlNode* find(const YamlNode& key);
  YamlNode* find(std::string_view stringKey);
  // Replaces the value of `key` or appends the pair.
  void set(YamlNode key, YamlNode value);
  // Removes `key` if present.
  void erase(const YamlNode& key);

  friend bool operator==(const YamlNode& a, const YamlNode& b);
};

// How a plain (untagged, unquoted) scalar reads under YAML 1.1 rules:
// null (~, null, Null, NULL, empty), booleans (y/n, yes/no, on/off,
// true/false in lower, capitalised and upper case), integers (decimal, 0x,
// 0b, leading-0 octal, with underscores), floats (with .inf/.nan). Everything
// else, dates and times included, is a string.
YamlNode resolvePlainScalar(std::string_view text);

// Parses the first document of `text`. An empty document, or one holding only
// comments, is a null tree. Errors carry the parser's message as it is.
common::Result<YamlNode> parseYaml(const std::string& text);

// A literal-syntax dump for debug logs: mapping{"key": value, ...},
// list{...}, strings in double quotes, numbers and booleans bare, null.
std::string dumpYaml(const YamlNode& node);

}  // namespace pendrel
