#include "yaml/reader.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/base64.h"
#include "common/quote.h"
#include "yaml/writer.h"

namespace yaml {
namespace {

using Kind = YamlNode::Kind;

constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";

// ---- integers of any size ----------------------------------------------------

// A natural number in base 10^9 limbs, least significant first.
class Natural {
 public:
  void multiplyAdd(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (auto& limb : limbs_) {
      const std::uint64_t value = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(value % kLimb);
      carry = value / kLimb;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kLimb));
      carry /= kLimb;
    }
  }

  void add(const Natural& other) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < other.limbs_.size() || carry != 0; ++i) {
      if (i == limbs_.size()) limbs_.push_back(0);
      const std::uint64_t value = std::uint64_t{limbs_[i]} + (i < other.limbs_.size() ? other.limbs_[i] : 0) + carry;
      limbs_[i] = static_cast<std::uint32_t>(value % kLimb);
      carry = value / kLimb;
    }
  }

  std::string decimal() const {
    std::size_t top = limbs_.size();
    while (top > 0 && limbs_[top - 1] == 0) --top;
    if (top == 0) return "0";
    std::string out = std::to_string(limbs_[top - 1]);
    for (std::size_t i = top - 1; i-- > 0;) {
      const std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kLimb = 1'000'000'000;
  std::vector<std::uint32_t> limbs_;
};

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Converting a number to decimal takes time that grows with the square of
// its length, so numbers in other bases are converted up to this length.
constexpr std::size_t kMaxConvertedDigits = 10'000;

// The decimal digits (without leading zeros) of `digits` read in `base`,
// underscores skipped; nothing when a character is not such a digit or there
// is no digit at all. `overlong` is set, and nothing returned, for a number
// that would take too long to convert.
std::optional<std::string> magnitudeFrom(std::string_view digits, int base, bool* overlong) {
  std::string clean;
  for (char c : digits) {
    if (c == '_') continue;
    if (digitValue(c) >= base) return std::nullopt;
    clean.push_back(c);
  }
  if (clean.empty()) return std::nullopt;
  if (base == 10) {
    const std::size_t zeros = std::min(clean.find_first_not_of('0'), clean.size() - 1);
    return clean.substr(zeros);
  }
  if (clean.size() > kMaxConvertedDigits) {
    if (overlong != nullptr) *overlong = true;
    return std::nullopt;
  }
  Natural value;
  for (char c : clean) value.multiplyAdd(static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(digitValue(c)));
  return value.decimal();
}

YamlNode integerNode(bool negative, const std::string& magnitude) {
  const bool minus = negative && magnitude != "0";
  return YamlNode::makeInteger((minus ? "-" : "") + magnitude);
}

// An integer as YAML 1.1 resolves a plain scalar, without the base-60 form
// (which stays a string, like other times): 0b binary, 0x hexadecimal, a
// leading 0 for octal, else decimal without leading zeros; underscores
// anywhere after the first digit. See magnitudeFrom for `overlong`.
std::optional<YamlNode> plainInteger(std::string_view text, bool* overlong = nullptr) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::optional<std::string> magnitude;
  if (text.starts_with("0b")) {
    magnitude = magnitudeFrom(text.substr(2), 2, overlong);
  } else if (text.starts_with("0x")) {
    magnitude = magnitudeFrom(text.substr(2), 16, overlong);
  } else if (text[0] == '0') {
    magnitude = magnitudeFrom(text, 8, overlong);
  } else {
    magnitude = magnitudeFrom(text, 10, overlong);
  }
  if (!magnitude) return std::nullopt;
  return integerNode(negative, *magnitude);
}

// ---- floats ----------------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]? ( [0-9][0-9_]* '.' [0-9_]* | '.' [0-9][0-9_]* ) ( [eE] [-+] [0-9]+ )?
// plus [-+]?.inf and .nan in three cases: YAML 1.1 floats need their dot,
// and an exponent its sign.
std::optional<double> plainFloat(std::string_view text) {
  for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
    if (text == inf || (text.size() == 5 && text[0] == '+' && text.substr(1) == inf)) {
      return std::numeric_limits<double>::infinity();
    }
    if (text.size() == 5 && text[0] == '-' && text.substr(1) == inf) return -std::numeric_limits<double>::infinity();
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  std::string cleaned;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) cleaned.push_back(text[i++]);
  if (i < text.size() && isDigit(text[i])) {
    while (i < text.size() && (isDigit(text[i]) || text[i] == '_')) {
      if (text[i] != '_') cleaned.push_back(text[i]);
      ++i;
    }
    if (i == text.size() || text[i] != '.') return std::nullopt;
    cleaned.push_back(text[i++]);
  } else if (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) {
    cleaned.push_back(text[i++]);
  } else {
    return std::nullopt;
  }
  while (i < text.size() && (isDigit(text[i]) || text[i] == '_')) {
    if (text[i] != '_') cleaned.push_back(text[i]);
    ++i;
  }
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    if (i + 2 >= text.size() || (text[i + 1] != '-' && text[i + 1] != '+')) return std::nullopt;
    cleaned.push_back('e');
    cleaned.push_back(text[i + 1]);
    for (i += 2; i < text.size(); ++i) {
      if (!isDigit(text[i])) return std::nullopt;
      cleaned.push_back(text[i]);
    }
  }
  return std::strtod(cleaned.c_str(), nullptr);
}

// A plain scalar that YAML 1.1 reads as null, a boolean or a number; nothing
// for a string.
std::optional<YamlNode> resolveOtherThanString(std::string_view text) {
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
  if (auto integer = plainInteger(text)) return std::move(integer).value();
  if (auto floating = plainFloat(text)) return YamlNode::makeFloat(*floating);
  return std::nullopt;
}

// ---- explicitly tagged scalars ------------------------------------------------

std::string withoutUnderscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Splits "a:b:c" at its colons.
std::vector<std::string_view> sexagesimalParts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// !!int: any of the plain forms, and base 60 ("1:30" is 90).
std::optional<YamlNode> taggedInteger(std::string_view text, bool* overlong) {
  if (text.find(':') == std::string_view::npos) return plainInteger(text, overlong);
  if (text.size() > kMaxConvertedDigits) {
    *overlong = true;
    return std::nullopt;
  }
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  Natural value;
  for (std::string_view part : sexagesimalParts(text)) {
    auto digits = magnitudeFrom(part, 10, overlong);
    if (!digits) return std::nullopt;
    value.multiplyAdd(60, 0);
    Natural partValue;
    for (char c : *digits) partValue.multiplyAdd(10, static_cast<std::uint32_t>(c - '0'));
    value.add(partValue);
  }
  return integerNode(negative, value.decimal());
}

// !!float: the plain forms, and also numbers without a dot, an exponent
// without its sign and base 60, as YAML 1.1 readers construct them.
std::optional<double> taggedFloat(std::string_view text) {
  if (auto plain = plainFloat(text)) return plain;
  std::string cleaned = withoutUnderscores(text);
  double sign = 1;
  if (!cleaned.empty() && (cleaned[0] == '-' || cleaned[0] == '+')) {
    sign = cleaned[0] == '-' ? -1 : 1;
    cleaned.erase(0, 1);
  }
  const auto decimal = [](std::string_view part) -> std::optional<double> {
    if (part.empty() || part.front() == '-' || part.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  if (cleaned.find(':') == std::string::npos) {
    auto value = decimal(cleaned);
    if (!value || std::isnan(*value) || std::isinf(*value)) return std::nullopt;
    return sign * *value;
  }
  double value = 0;
  for (std::string_view part : sexagesimalParts(cleaned)) {
    auto digits = decimal(part);
    if (!digits || !std::isfinite(*digits)) return std::nullopt;
    value = value * 60 + *digits;
  }
  return sign * value;
}

std::optional<bool> taggedBool(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (std::string_view word : {"y", "yes", "on", "true"}) {
    if (lower == word) return true;
  }
  for (std::string_view word : {"n", "no", "off", "false"}) {
    if (lower == word) return false;
  }
  return std::nullopt;
}

// !!binary: base64, line breaks and blanks anywhere ignored.
std::optional<std::string> taggedBinary(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
  }
  auto bytes = common::decodeBase64(compact);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// ---- the parser ------------------------------------------------------------------

std::string at(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string parserMessage(const yaml_parser_t& parser) {
  if (parser.error == YAML_MEMORY_ERROR) return "out of memory";
  const std::string problem = parser.problem ? parser.problem : "unknown problem";
  if (parser.error == YAML_READER_ERROR) {
    std::string message = problem;
    if (parser.problem_value != -1) message += " (" + std::to_string(parser.problem_value) + ")";
    return message + " at byte " + std::to_string(parser.problem_offset);
  }
  std::string message;
  if (parser.context) message = std::string(parser.context) + at(parser.context_mark) + ": ";
  return message + problem + at(parser.problem_mark);
}

// A scalar as an error message shows it: quoted, and cut short when long.
std::string shown(std::string_view value) {
  constexpr std::size_t kShown = 60;
  if (value.size() <= kShown) return common::quote(value);
  return common::quote(value.substr(0, kShown)) + "...";
}

std::string text(const yaml_char_t* bytes) { return bytes ? reinterpret_cast<const char*>(bytes) : ""; }

// Hash of a node consistent with operator== (NaN equals NaN, 0.0 equals -0.0).
std::size_t hashNode(const YamlNode& node) {
  std::size_t hash = std::hash<std::string>{}(node.tag()) * 31 + static_cast<std::size_t>(node.kind());
  const auto mix = [&hash](std::size_t value) { hash = hash * 1'000'003 ^ value; };
  switch (node.kind()) {
    case Kind::null: break;
    case Kind::boolean: mix(node.boolean()); break;
    case Kind::integer: mix(std::hash<std::string>{}(node.integer())); break;
    case Kind::floating:
      mix(std::isnan(node.floating()) ? 1 : node.floating() == 0 ? 0 : std::hash<double>{}(node.floating()));
      break;
    case Kind::string:
    case Kind::binary: mix(std::hash<std::string>{}(node.string())); break;
    case Kind::list:
      for (const auto& item : node.items()) mix(hashNode(item));
      break;
    case Kind::mapping:
      for (const auto& [key, value] : node.entries()) mix(hashNode(key) ^ (hashNode(value) << 1));
      break;
  }
  return hash;
}

struct Event {
  yaml_event_t event{};
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { ::yaml_event_delete(&event); }
};

// What a node and everything in it costs against the budgets, counted as if
// it stood at depth 0. At depth D each of its lines is indented by up to
// 2 * D more, so there it costs bytes + lines * 2 * D.
struct Weight {
  std::size_t nodes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  int height = 0;  // lists and mappings nested in it, itself included

  static Weight of(const YamlNode& node) {
    const WrittenExtent extent = ownWrittenExtent(node);
    return Weight{1, extent.bytes + std::uint64_t{extent.lines} * kLineSlack, extent.lines,
                  node.kind() == Kind::list || node.kind() == Kind::mapping ? 1 : 0};
  }

  std::uint64_t bytesAt(std::size_t depth) const { return bytes + lines * 2 * depth; }

  // Takes in `child`, which stands one level below this node.
  void add(const Weight& child) {
    nodes += child.nodes;
    bytes += child.bytesAt(1);
    lines += child.lines;
    height = std::max(height, child.height + 1);
  }
};

// Hands libyaml the text one line at a time, so that it decodes (and may
// find fault with) nothing past the line it is reading: what follows the
// first document's end marker stays unread.
int readLine(void* data, unsigned char* buffer, std::size_t size, std::size_t* sizeRead) {
  auto* rest = static_cast<std::string_view*>(data);
  std::size_t length = std::min(size, rest->size());
  const std::size_t lineFeed = rest->substr(0, length).find('\n');
  if (lineFeed != std::string_view::npos) length = lineFeed + 1;
  std::copy_n(rest->data(), length, buffer);
  rest->remove_prefix(length);
  *sizeRead = length;
  return 1;
}

class Parser {
 public:
  explicit Parser(const std::string& input) : rest_(input) {
    ::yaml_parser_initialize(&parser_);
    ::yaml_parser_set_input(&parser_, readLine, &rest_);
  }
  ~Parser() { ::yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  common::Result<YamlNode> firstDocument() {
    for (;;) {
      Event event;
      if (!::yaml_parser_parse(&parser_, &event.event)) return common::Error(parserMessage(parser_));
      switch (event.event.type) {
        case YAML_STREAM_END_EVENT: return std::move(root_);
        case YAML_DOCUMENT_END_EVENT: {
          // Without its own "..." a document ends only where the next one's
          // "---" or the end of the text follows; anything else there is a
          // fault of this document.
          if (event.event.data.document_end.implicit) {
            Event next;
            if (!::yaml_parser_parse(&parser_, &next.event)) return common::Error(parserMessage(parser_));
          }
          return std::move(root_);
        }
        case YAML_ALIAS_EVENT: {
          common::Status added = alias(event.event);
          if (!added) return std::move(added).error();
          break;
        }
        case YAML_SCALAR_EVENT: {
          common::Status added = scalar(event.event);
          if (!added) return std::move(added).error();
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          common::Status opened = open(event.event);
          if (!opened) return std::move(opened).error();
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          common::Status closed = close(event.event);
          if (!closed) return std::move(closed).error();
          break;
        }
        default: break;
      }
    }
  }

  // An empty document is written as "null".
  ParseCost cost() const { return ParseCost{nodes_, nodes_ == 0 ? Weight::of(YamlNode()).bytesAt(0) : written_}; }

 private:
  struct Pair {
    YamlNode key;
    YamlNode value;
    bool merge = false;
    yaml_mark_t mark{};
  };

  // A list or mapping whose end has not been read yet.
  struct Open {
    YamlNode node;
    std::string anchor;
    Weight weight;  // of it and what it holds so far
    std::vector<Pair> pairs;
    bool haveKey = false;
    Pair next;
  };

  struct Anchored {
    YamlNode node;
    Weight weight;
  };

  // Charges `weight` placed at the current depth to the document. `alias`
  // names the alias that brings it in, if any.
  common::Status spend(const Weight& weight, const char* alias, const yaml_mark_t& mark) {
    const std::string name = alias ? std::string("excessive aliasing: *") + alias : std::string();
    if (alias && open_.size() + static_cast<std::size_t>(weight.height) > static_cast<std::size_t>(kMaxDepth)) {
      return common::Error(name + " nests lists and mappings deeper than " + std::to_string(kMaxDepth) + " levels" +
                           at(mark));
    }
    const auto refuse = [&](const std::string& past) {
      return common::Error((alias ? name + " expands the document" : std::string("the document expands")) + past +
                           at(mark));
    };
    nodes_ += weight.nodes;
    if (nodes_ > kMaxNodes) return refuse(" to too many nodes (more than " + std::to_string(kMaxNodes) + ")");
    written_ += weight.bytesAt(open_.size());
    if (written_ > kMaxWrittenBytes) {
      return refuse(" to more than " + std::to_string(kMaxWrittenBytes >> 20) + " MiB once written");
    }
    return {};
  }

  // Places a finished node in its parent (or as the root). `merge` marks a
  // scalar that is a merge key when it stands in a key's place.
  common::Status add(YamlNode node, const Weight& weight, const std::string& anchor, bool merge,
                     const yaml_mark_t& mark) {
    // The aliases share the node itself: an anchor costs no memory of its
    // own, however many anchors nest.
    if (!anchor.empty()) anchors_[anchor] = Anchored{node, weight};
    if (open_.empty()) {
      root_ = std::move(node);
      return {};
    }
    Open& parent = open_.back();
    parent.weight.add(weight);
    if (parent.node.kind() == Kind::list) {
      parent.node.mutableItems().push_back(std::move(node));
    } else if (!parent.haveKey) {
      parent.next = Pair{std::move(node), YamlNode(), merge, mark};
      parent.haveKey = true;
    } else {
      parent.next.value = std::move(node);
      parent.pairs.push_back(std::move(parent.next));
      parent.haveKey = false;
    }
    return {};
  }

  common::Status alias(const yaml_event_t& event) {
    const std::string name = text(event.data.alias.anchor);
    auto found = anchors_.find(name);
    if (found == anchors_.end()) {
      for (const Open& open : open_) {
        if (open.anchor == name) return common::Error("alias *" + name + " refers to a node that holds it" + at(event.start_mark));
      }
      return common::Error("unknown anchor *" + name + at(event.start_mark));
    }
    common::Status spent = spend(found->second.weight, name.c_str(), event.start_mark);
    if (!spent) return spent;
    return add(found->second.node, found->second.weight, {}, false, event.start_mark);
  }

  common::Status scalar(const yaml_event_t& event) {
    const auto& data = event.data.scalar;
    // Moved into the node where it stays a string: a large value is held
    // once more only while it is read.
    std::string value(reinterpret_cast<const char*>(data.value), data.length);
    const std::string tag = text(data.tag);
    const yaml_mark_t& mark = event.start_mark;
    bool merge = false;
    YamlNode node;
    if (tag.empty() && data.style == YAML_PLAIN_SCALAR_STYLE) {
      std::optional<YamlNode> resolved = resolveOtherThanString(value);
      merge = value == "<<";
      bool overlong = false;
      if (!resolved && value.size() > kMaxConvertedDigits) plainInteger(value, &overlong);
      if (overlong) return overlongError(mark);
      node = resolved ? std::move(resolved).value() : YamlNode::makeString(std::move(value));
    } else if (tag.empty() || tag == "!") {
      node = YamlNode::makeString(std::move(value));
    } else {
      auto resolved = taggedScalar(value, tag, mark);
      if (!resolved) return std::move(resolved).error();
      node = std::move(resolved).value();
      // In a key's place a merge key; elsewhere a string that keeps its tag.
      merge = tag == std::string(kStandardPrefix) + "merge";
    }
    const Weight weight = Weight::of(node);
    common::Status spent = spend(weight, nullptr, mark);
    if (!spent) return spent;
    return add(std::move(node), weight, text(data.anchor), merge, mark);
  }

  static common::Error overlongError(const yaml_mark_t& mark) {
    return common::Error("an integer of more than " + std::to_string(kMaxConvertedDigits) + " digits" + at(mark));
  }

  static common::Result<YamlNode> taggedScalar(const std::string& value, const std::string& tag,
                                               const yaml_mark_t& mark) {
    const std::string type = tag.starts_with(kStandardPrefix) ? tag.substr(kStandardPrefix.size()) : std::string();
    const auto refuse = [&] { return common::Error("cannot read " + shown(value) + " as !!" + type + at(mark)); };
    if (type == "str") return YamlNode::makeString(value);
    if (type == "null") return YamlNode::null();
    if (type == "bool") {
      auto resolved = taggedBool(value);
      if (!resolved) return refuse();
      return YamlNode::makeBool(*resolved);
    }
    if (type == "int") {
      bool overlong = false;
      auto resolved = taggedInteger(value, &overlong);
      if (overlong) return overlongError(mark);
      if (!resolved) return refuse();
      return std::move(resolved).value();
    }
    if (type == "float") {
      auto resolved = taggedFloat(value);
      if (!resolved) return refuse();
      return YamlNode::makeFloat(*resolved);
    }
    if (type == "binary") {
      auto resolved = taggedBinary(value);
      if (!resolved) return refuse();
      return YamlNode::makeBinary(std::move(resolved).value());
    }
    if (type == "seq" || type == "map") return refuse();
    // Timestamps, sets, ordered maps and every application's own tag: the
    // text stays as written and the tag goes with it.
    YamlNode node = YamlNode::makeString(value);
    node.setTag(tag);
    return node;
  }

  common::Status open(const yaml_event_t& event) {
    const bool mapping = event.type == YAML_MAPPING_START_EVENT;
    const yaml_mark_t& mark = event.start_mark;
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      return common::Error("document nests lists and mappings deeper than " + std::to_string(kMaxDepth) +
                           " levels" + at(mark));
    }
    const std::string tag = text(mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag);
    const std::string anchor = text(mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
    Open opened;
    opened.node = mapping ? YamlNode::makeMapping() : YamlNode::makeList();
    opened.anchor = anchor;
    const std::string own = std::string(kStandardPrefix) + (mapping ? "map" : "seq");
    if (!tag.empty() && tag != "!" && tag != own) {
      // The standard tags of scalars, and that of the other collection, do
      // not fit; every other tag stays on the node.
      static constexpr std::array<std::string_view, 9> kMisfits = {"str", "null", "bool", "int", "float",
                                                                    "binary", "merge", "seq", "map"};
      if (tag.starts_with(kStandardPrefix)) {
        const std::string_view type = std::string_view(tag).substr(kStandardPrefix.size());
        if (std::find(kMisfits.begin(), kMisfits.end(), type) != kMisfits.end()) {
          return common::Error(std::string("cannot read a ") + (mapping ? "mapping" : "list") + " as !!" +
                               std::string(type) + at(mark));
        }
      }
      opened.node.setTag(tag);
    }
    opened.weight = Weight::of(opened.node);
    common::Status spent = spend(opened.weight, nullptr, mark);
    if (!spent) return spent;
    open_.push_back(std::move(opened));
    return {};
  }

  common::Status close(const yaml_event_t& event) {
    Open closing = std::move(open_.back());
    open_.pop_back();
    if (closing.node.kind() == Kind::mapping) {
      common::Status merged = applyMerges(closing);
      if (!merged) return merged;
    }
    return add(std::move(closing.node), closing.weight, closing.anchor, false, event.start_mark);
  }

  // The entries of a mapping as YAML 1.1 defines merge keys: the pairs of
  // each merged mapping first (of a list of them, earlier mappings winning
  // over later ones), then the mapping's own pairs, each later pair
  // replacing an earlier one of an equal key.
  static common::Status applyMerges(Open& mapping) {
    std::unordered_multimap<std::size_t, std::size_t> positions;
    auto& entries = mapping.node.mutableEntries();
    // Each merged pair goes in place at once, so that merging a mapping many
    // times over costs what its distinct keys hold.
    const auto place = [&](const YamlNode& key, const YamlNode& value) {
      const std::size_t hash = hashNode(key);
      auto [first, last] = positions.equal_range(hash);
      for (auto it = first; it != last; ++it) {
        if (entries[it->second].first == key) {
          entries[it->second].second = value;
          return;
        }
      }
      positions.emplace(hash, entries.size());
      entries.emplace_back(key, value);
    };
    for (const Pair& pair : mapping.pairs) {
      if (!pair.merge) continue;
      const auto refuse = [&] {
        return common::Error("a merge key needs a mapping or a list of mappings" + at(pair.mark));
      };
      if (pair.value.kind() == Kind::mapping) {
        for (const auto& [key, value] : pair.value.entries()) place(key, value);
      } else if (pair.value.kind() == Kind::list) {
        for (const auto& item : pair.value.items()) {
          if (item.kind() != Kind::mapping) return refuse();
        }
        for (auto item = pair.value.items().rbegin(); item != pair.value.items().rend(); ++item) {
          for (const auto& [key, value] : item->entries()) place(key, value);
        }
      } else {
        return refuse();
      }
    }
    for (const Pair& pair : mapping.pairs) {
      if (!pair.merge) place(pair.key, pair.value);
    }
    return {};
  }

  std::string_view rest_;
  yaml_parser_t parser_{};
  YamlNode root_;
  std::vector<Open> open_;
  std::map<std::string, Anchored> anchors_;
  std::size_t nodes_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace

YamlNode resolvePlainScalar(std::string_view text) {
  if (auto resolved = resolveOtherThanString(text)) return std::move(resolved).value();
  return YamlNode::makeString(std::string(text));
}

common::Result<YamlNode> parseYaml(const std::string& text, ParseCost* cost) {
  Parser parser(text);
  auto tree = parser.firstDocument();
  if (tree && cost != nullptr) *cost = parser.cost();
  return tree;
}

}  // namespace yaml
