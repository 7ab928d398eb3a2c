#pragma once

// Test helpers: a tree as canonical JSON, the same form that
// yaml/testing/pyyaml_tree.py prints for what PyYAML reads, so that our
// trees and PyYAML's can be compared.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/child.h"
#include "yaml/node.h"

namespace yaml::testing {

inline std::string hexBytes(const std::string& bytes) {
  std::string out;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    out += pair;
  }
  return out;
}

// ["kind", value] without copying `value` (an initializer list would copy
// it, which costs the square of the depth on deep trees).
inline nlohmann::json labelled(const char* kind, nlohmann::json value) {
  nlohmann::json out = nlohmann::json::array();
  out.push_back(kind);
  out.push_back(std::move(value));
  return out;
}

inline nlohmann::json canonicalUntagged(const YamlNode& node);

inline nlohmann::json canonical(const YamlNode& node) {
  if (node.tag().empty()) return canonicalUntagged(node);
  nlohmann::json out = nlohmann::json::array({"t", node.tag()});
  out.push_back(canonicalUntagged(node));
  return out;
}

inline nlohmann::json canonicalUntagged(const YamlNode& node) {
  using Kind = YamlNode::Kind;
  switch (node.kind()) {
    case Kind::null: return nlohmann::json::array({"n"});
    case Kind::boolean: return nlohmann::json::array({"b", node.boolean()});
    case Kind::integer: return nlohmann::json::array({"i", node.integer()});
    case Kind::floating: {
      std::uint64_t bits = 0;
      double value = std::isnan(node.floating()) ? std::numeric_limits<double>::quiet_NaN() : node.floating();
      std::memcpy(&bits, &value, sizeof bits);
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
      return nlohmann::json::array({"f", hex});
    }
    case Kind::string: return nlohmann::json::array({"s", node.string()});
    case Kind::binary: return nlohmann::json::array({"x", hexBytes(node.string())});
    case Kind::list: {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& item : node.items()) items.push_back(canonical(item));
      return labelled("l", std::move(items));
    }
    case Kind::mapping: {
      nlohmann::json pairs = nlohmann::json::array();
      for (const auto& [key, value] : node.entries()) {
        nlohmann::json pair = nlohmann::json::array();
        pair.push_back(canonical(key));
        pair.push_back(canonical(value));
        pairs.push_back(std::move(pair));
      }
      return labelled("m", std::move(pairs));
    }
  }
  return nullptr;
}

// Equality with mapping pairs in any order.
inline bool sameTree(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.size() < 2 || b.size() < 2 || a[0] != b[0]) return a == b;
  if (a[0] == "t") return a[1] == b[1] && sameTree(a[2], b[2]);
  if (a[0] == "l") {
    if (a[1].size() != b[1].size()) return false;
    for (std::size_t i = 0; i < a[1].size(); ++i) {
      if (!sameTree(a[1][i], b[1][i])) return false;
    }
    return true;
  }
  if (a[0] == "m") {
    if (a[1].size() != b[1].size()) return false;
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

enum class Rules { pyyaml, stated };

// What PyYAML reads from each of `files` (the first document), in canonical
// form; ["error", text] for a file that it cannot read. Rules::stated reads
// plain scalars by the project file's YAML 1.1 rules instead of PyYAML's
// (see pyyaml_tree.py).
inline common::Result<std::vector<nlohmann::json>> readWithPyYaml(const std::vector<std::string>& files,
                                                                   Rules rules = Rules::pyyaml) {
  common::Command reader;
  reader.program = PYTHON3;
  reader.args = {PYYAML_TREE_SCRIPT};
  if (rules == Rules::stated) reader.args.push_back("--stated-rules");
  reader.args.insert(reader.args.end(), files.begin(), files.end());
  auto ran = common::output(reader, false);
  if (!ran) return std::move(ran).error();
  if (!ran->status) return std::move(ran->status).error();
  std::vector<nlohmann::json> trees;
  std::istringstream lines(ran->text);
  for (std::string line; std::getline(lines, line);) trees.push_back(nlohmann::json::parse(line));
  if (trees.size() != files.size()) return common::Error("PyYAML answered for " + std::to_string(trees.size()) + " files");
  return trees;
}

}  // namespace yaml::testing
