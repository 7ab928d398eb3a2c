#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yaml {

// A YAML document held as a generic tree: mappings (keys of any kind, in the
// order read), lists and typed scalars, with merge keys applied.
//
// A YamlNode is a value whose content may be shared: copying one copies a
// reference, so an alias and its anchor hold one body between them, and a
// tree costs memory by what its text holds, not by how often its aliases
// repeat it. Changing a node (through the mutable accessors, set, erase or a
// non-const find) first gives it a body of its own when another node shares
// it, so no change ever shows anywhere else. A tree and its copies belong to
// one thread at a time.
class YamlNode {
 public:
  enum class Kind { null, boolean, integer, floating, string, binary, list, mapping };
  using Entry = std::pair<YamlNode, YamlNode>;

  YamlNode() = default;  // null

  static YamlNode null() { return {}; }
  static YamlNode makeBool(bool value);
  static YamlNode makeInt(std::int64_t value);
  // `decimal` in the form of integer() below.
  static YamlNode makeInteger(std::string decimal);
  static YamlNode makeFloat(double value);
  static YamlNode makeString(std::string value);
  static YamlNode makeBinary(std::string bytes);
  static YamlNode makeList(std::vector<YamlNode> items = {});
  static YamlNode makeMapping(std::vector<Entry> entries = {});

  Kind kind() const noexcept;
  bool boolean() const noexcept;
  // An integer of any size as its decimal digits: an optional '-', then no
  // leading zero ("0" for zero).
  const std::string& integer() const noexcept;
  double floating() const noexcept;
  // The text of a string, the bytes of a binary.
  const std::string& string() const noexcept;
  // The tag of a node whose type this tree does not model (a timestamp, a
  // set, an ordered map, an application's own tag), in full form
  // ("tag:yaml.org,2002:set", "!local"); empty for every modelled type.
  const std::string& tag() const noexcept;
  const std::vector<YamlNode>& items() const noexcept;    // list
  const std::vector<Entry>& entries() const noexcept;     // mapping

  void setTag(std::string tag);
  std::vector<YamlNode>& mutableItems();
  std::vector<Entry>& mutableEntries();

  bool isMapping() const noexcept { return kind() == Kind::mapping; }
  // A mapping without a tag of its own: not a set, nor an application's type
  // that a reader may build in its own way.
  bool isPlainMapping() const noexcept { return isMapping() && tag().empty(); }

  // Whether `other` is this very node reached another way (an anchor and
  // its aliases): equal without a look inside.
  bool sharesBodyWith(const YamlNode& other) const noexcept { return body_ != nullptr && body_ == other.body_; }

  // Mapping lookup by key kind, tag and value; nullptr when absent. The
  // non-const forms hand out a value that may be changed in place.
  const YamlNode* find(const YamlNode& key) const;
  const YamlNode* find(std::string_view stringKey) const;
  YamlNode* find(const YamlNode& key);
  YamlNode* find(std::string_view stringKey);
  // Replaces the value of `key` or appends the pair.
  void set(YamlNode key, YamlNode value);
  // Removes `key` if present.
  void erase(const YamlNode& key);

  friend bool operator==(const YamlNode& a, const YamlNode& b);

 private:
  struct Body;
  explicit YamlNode(std::shared_ptr<Body> body) : body_(std::move(body)) {}
  static YamlNode withKind(Kind kind);
  // The place of `key` among the entries; their count when absent.
  std::size_t indexOf(const YamlNode& key) const;
  // This node's body, its own from now on.
  Body& own();
  const Body& body() const noexcept;

  // What a null node without a body reads as.
  static const Body& nullBody() noexcept;

  // Null for a null node without a tag, which then costs no allocation.
  std::shared_ptr<Body> body_;
};

struct YamlNode::Body {
  Kind kind = Kind::null;
  bool boolean = false;
  double floating = 0;
  std::string integer;
  std::string string;
  std::string tag;
  std::vector<YamlNode> items;
  std::vector<Entry> entries;
};

inline const YamlNode::Body& YamlNode::nullBody() noexcept {
  static const Body body;
  return body;
}

inline const YamlNode::Body& YamlNode::body() const noexcept { return body_ ? *body_ : nullBody(); }
inline YamlNode::Kind YamlNode::kind() const noexcept { return body().kind; }
inline bool YamlNode::boolean() const noexcept { return body().boolean; }
inline const std::string& YamlNode::integer() const noexcept { return body().integer; }
inline double YamlNode::floating() const noexcept { return body().floating; }
inline const std::string& YamlNode::string() const noexcept { return body().string; }
inline const std::string& YamlNode::tag() const noexcept { return body().tag; }
inline const std::vector<YamlNode>& YamlNode::items() const noexcept { return body().items; }
inline const std::vector<YamlNode::Entry>& YamlNode::entries() const noexcept { return body().entries; }

// A literal-syntax dump for debug logs: mapping{"key": value, ...},
// list{...}, strings in double quotes, numbers and booleans bare, null,
// binary("base64"), a kept tag as !<tag> before its node.
std::string dumpYaml(const YamlNode& node);

}  // namespace yaml
