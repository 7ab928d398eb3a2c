#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yaml {

// A YAML document held as a generic tree: mappings (keys of any kind, in the
// order read), lists and typed scalars. Aliases are expanded into copies and
// merge keys applied, so the tree owns every node once.
struct YamlNode {
  enum class Kind { null, boolean, integer, floating, string, binary, list, mapping };

  Kind kind = Kind::null;
  bool boolean = false;
  // An integer of any size as its decimal digits: an optional '-', then no
  // leading zero ("0" for zero).
  std::string integer;
  double floating = 0;
  std::string string;  // the text of a string, the bytes of a binary
  // The tag of a node whose type this tree does not model (a timestamp, a
  // set, an ordered map, an application's own tag), in full form
  // ("tag:yaml.org,2002:set", "!local"); empty for every modelled type.
  std::string tag;
  std::vector<YamlNode> items;                         // list
  std::vector<std::pair<YamlNode, YamlNode>> entries;  // mapping

  static YamlNode null() { return {}; }
  static YamlNode makeBool(bool value);
  static YamlNode makeInt(std::int64_t value);
  // `decimal` in the form of `integer` above.
  static YamlNode makeInteger(std::string decimal);
  static YamlNode makeFloat(double value);
  static YamlNode makeString(std::string value);
  static YamlNode makeBinary(std::string bytes);
  static YamlNode makeList(std::vector<YamlNode> items = {});
  static YamlNode makeMapping();

  bool isMapping() const noexcept { return kind == Kind::mapping; }
  // A mapping without a tag of its own: not a set, nor an application's type
  // that a reader may build in its own way.
  bool isPlainMapping() const noexcept { return kind == Kind::mapping && tag.empty(); }

  // Mapping lookup by key kind, tag and value; nullptr when absent.
  YamlNode* find(const YamlNode& key);
  YamlNode* find(std::string_view stringKey);
  // Replaces the value of `key` or appends the pair.
  void set(YamlNode key, YamlNode value);
  // Removes `key` if present.
  void erase(const YamlNode& key);

  friend bool operator==(const YamlNode& a, const YamlNode& b);
};

// A literal-syntax dump for debug logs: mapping{"key": value, ...},
// list{...}, strings in double quotes, numbers and booleans bare, null,
// binary("base64"), a kept tag as !<tag> before its node.
std::string dumpYaml(const YamlNode& node);

}  // namespace yaml
