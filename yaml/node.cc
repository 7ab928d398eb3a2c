/*
 * Implements YamlNode as a handle to a shared body. The factories each build a fresh body of one
 * kind, readers go through body(), and every change goes through own(), which first copies a body
 * that another node shares. Mapping lookups in find, set and erase are linear scans by full
 * structural equality. dumpYaml renders a tree recursively into one string.
 */
#include "yaml/node.h"

#include <charconv>
#include <cmath>

#include "common/base64.h"
#include "common/quote.h"

namespace yaml {

// Every factory starts here, so even a node made as null this way has a body of its own.
YamlNode YamlNode::withKind(Kind kind) {
  auto body = std::make_shared<Body>();
  body->kind = kind;
  return YamlNode(std::move(body));
}

YamlNode YamlNode::makeBool(bool value) {
  YamlNode node = withKind(Kind::boolean);
  node.body_->boolean = value;
  return node;
}

// Goes through decimal text so that every integer has one form: std::to_string gives "-5" for -5
// and "0" for zero, as integer() expects.
YamlNode YamlNode::makeInt(std::int64_t value) { return makeInteger(std::to_string(value)); }

YamlNode YamlNode::makeInteger(std::string decimal) {
  YamlNode node = withKind(Kind::integer);
  node.body_->integer = std::move(decimal);
  return node;
}

YamlNode YamlNode::makeFloat(double value) {
  YamlNode node = withKind(Kind::floating);
  node.body_->floating = value;
  return node;
}

YamlNode YamlNode::makeString(std::string value) {
  YamlNode node = withKind(Kind::string);
  node.body_->string = std::move(value);
  return node;
}

// Bytes share the string field with text; operator== and dumpInto tell the two apart by kind.
YamlNode YamlNode::makeBinary(std::string bytes) {
  YamlNode node = withKind(Kind::binary);
  node.body_->string = std::move(bytes);
  return node;
}

YamlNode YamlNode::makeList(std::vector<YamlNode> items) {
  YamlNode node = withKind(Kind::list);
  node.body_->items = std::move(items);
  return node;
}

YamlNode YamlNode::makeMapping(std::vector<Entry> entries) {
  YamlNode node = withKind(Kind::mapping);
  node.body_->entries = std::move(entries);
  return node;
}

// Serves a bodiless null as well as a shared body; the copy is shallow, so nested nodes stay
// shared references until they are changed through their own own().
YamlNode::Body& YamlNode::own() {
  if (body_ == nullptr) {
    body_ = std::make_shared<Body>();
  } else if (body_.use_count() > 1) {
    // One level only: what it holds stays shared until it is changed itself.
    body_ = std::make_shared<Body>(*body_);
  }
  return *body_;
}

void YamlNode::setTag(std::string tag) {
  // Clearing the tag of an untagged node would otherwise allocate a body for a bodiless null, or
  // copy a shared one, for no change.
  if (tag.empty() && this->tag().empty()) return;
  own().tag = std::move(tag);
}

std::vector<YamlNode>& YamlNode::mutableItems() { return own().items; }

std::vector<YamlNode::Entry>& YamlNode::mutableEntries() { return own().entries; }

bool operator==(const YamlNode& a, const YamlNode& b) {
  // Two bodiless nulls fail this test and are found equal by the kind check below.
  if (a.sharesBodyWith(b)) return true;
  if (a.kind() != b.kind() || a.tag() != b.tag()) return false;
  switch (a.kind()) {
    case YamlNode::Kind::null: return true;
    case YamlNode::Kind::boolean: return a.boolean() == b.boolean();
    case YamlNode::Kind::integer: return a.integer() == b.integer();
    case YamlNode::Kind::floating:
      // Structural equality: a NaN read back is the NaN that was written.
      return a.floating() == b.floating() || (std::isnan(a.floating()) && std::isnan(b.floating()));
    case YamlNode::Kind::string:
    case YamlNode::Kind::binary: return a.string() == b.string();
    // Vector comparison recurses through this operator item by item, so nested shared bodies still
    // take the shortcut above.
    case YamlNode::Kind::list: return a.items() == b.items();
    case YamlNode::Kind::mapping: return a.entries() == b.entries();
  }
  return false;
}

// Tags take part in the comparison, so a tagged "a" and a plain "a" are different keys. A node
// that is not a mapping has no entries and yields 0.
std::size_t YamlNode::indexOf(const YamlNode& key) const {
  const auto& all = entries();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].first == key) return i;
  }
  return all.size();
}

const YamlNode* YamlNode::find(const YamlNode& key) const {
  const std::size_t index = indexOf(key);
  return index == entries().size() ? nullptr : &entries()[index].second;
}

// Builds a temporary string node for each lookup.
const YamlNode* YamlNode::find(std::string_view stringKey) const {
  return find(makeString(std::string(stringKey)));
}

YamlNode* YamlNode::find(const YamlNode& key) {
  const std::size_t index = indexOf(key);
  // The index from the shared body stays valid in the copy, because own() keeps the order of the
  // entries. An absent key returns before any copy is made.
  return index == entries().size() ? nullptr : &mutableEntries()[index].second;
}

YamlNode* YamlNode::find(std::string_view stringKey) { return find(makeString(std::string(stringKey))); }

void YamlNode::set(YamlNode key, YamlNode value) {
  // The non-const find has already made the body this node's own.
  if (YamlNode* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  mutableEntries().emplace_back(std::move(key), std::move(value));
}

void YamlNode::erase(const YamlNode& key) {
  const std::size_t index = indexOf(key);
  // Returning before mutableEntries leaves a shared body uncopied when there is nothing to remove.
  if (index == entries().size()) return;
  auto& own = mutableEntries();
  own.erase(own.begin() + static_cast<std::ptrdiff_t>(index));
}

namespace {

void dumpInto(const YamlNode& node, std::string& out) {
  if (!node.tag().empty()) out += "!<" + node.tag() + ">";
  switch (node.kind()) {
    case YamlNode::Kind::null: out += "null"; return;
    case YamlNode::Kind::boolean: out += node.boolean() ? "true" : "false"; return;
    case YamlNode::Kind::integer: out += node.integer(); return;
    case YamlNode::Kind::floating: {
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, node.floating());
      // On failure ec is set and nothing is appended.
      out.append(buffer, ec == std::errc{} ? end : buffer);
      return;
    }
    case YamlNode::Kind::string: out += common::quote(node.string()); return;
    case YamlNode::Kind::binary: out += "binary(" + common::quote(common::encodeBase64(node.string())) + ")"; return;
    case YamlNode::Kind::list: {
      out += "list{";
      // Empty before the first item, ", " before each later one.
      const char* separator = "";
      for (const auto& item : node.items()) {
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
      for (const auto& [key, value] : node.entries()) {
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

std::string dumpYaml(const YamlNode& node) {
  std::string out;
  dumpInto(node, out);
  return out;
}

}  // namespace yaml
