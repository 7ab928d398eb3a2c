#include "yaml/node.h"

#include <charconv>
#include <cmath>

#include "common/base64.h"
#include "common/quote.h"

namespace yaml {

YamlNode YamlNode::makeBool(bool value) {
  YamlNode node;
  node.kind = Kind::boolean;
  node.boolean = value;
  return node;
}

YamlNode YamlNode::makeInt(std::int64_t value) { return makeInteger(std::to_string(value)); }

YamlNode YamlNode::makeInteger(std::string decimal) {
  YamlNode node;
  node.kind = Kind::integer;
  node.integer = std::move(decimal);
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

YamlNode YamlNode::makeBinary(std::string bytes) {
  YamlNode node;
  node.kind = Kind::binary;
  node.string = std::move(bytes);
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

bool operator==(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind || a.tag != b.tag) return false;
  switch (a.kind) {
    case YamlNode::Kind::null: return true;
    case YamlNode::Kind::boolean: return a.boolean == b.boolean;
    case YamlNode::Kind::integer: return a.integer == b.integer;
    case YamlNode::Kind::floating:
      // Structural equality: a NaN read back is the NaN that was written.
      return a.floating == b.floating || (std::isnan(a.floating) && std::isnan(b.floating));
    case YamlNode::Kind::string:
    case YamlNode::Kind::binary: return a.string == b.string;
    case YamlNode::Kind::list: return a.items == b.items;
    case YamlNode::Kind::mapping: return a.entries == b.entries;
  }
  return false;
}

YamlNode* YamlNode::find(const YamlNode& key) {
  for (auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

YamlNode* YamlNode::find(std::string_view stringKey) {
  return find(makeString(std::string(stringKey)));
}

void YamlNode::set(YamlNode key, YamlNode value) {
  if (YamlNode* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries.emplace_back(std::move(key), std::move(value));
}

void YamlNode::erase(const YamlNode& key) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == key) {
      entries.erase(it);
      return;
    }
  }
}

namespace {

void dumpInto(const YamlNode& node, std::string& out) {
  if (!node.tag.empty()) out += "!<" + node.tag + ">";
  switch (node.kind) {
    case YamlNode::Kind::null: out += "null"; return;
    case YamlNode::Kind::boolean: out += node.boolean ? "true" : "false"; return;
    case YamlNode::Kind::integer: out += node.integer; return;
    case YamlNode::Kind::floating: {
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, node.floating);
      out.append(buffer, ec == std::errc{} ? end : buffer);
      return;
    }
    case YamlNode::Kind::string: out += common::quote(node.string); return;
    case YamlNode::Kind::binary: out += "binary(" + common::quote(common::encodeBase64(node.string)) + ")"; return;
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

std::string dumpYaml(const YamlNode& node) {
  std::string out;
  dumpInto(node, out);
  return out;
}

}  // namespace yaml
