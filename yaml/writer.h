#pragma once

#include <string>

#include "yaml/node.h"

namespace yaml {

// Writes `node` as one YAML document in block style: two-space indentation,
// list items at their key's indentation, `{}`/`[]` for empty collections,
// mapping keys in `yamlKeyLess` order, strings plain unless they would read
// back as another type (then double-quoted), strings with line breaks as
// literal blocks, and long values broken at the first single space after
// column 80. What it writes reads back as the same tree.
std::string writeYaml(const YamlNode& node);

// The order of mapping keys: null, booleans (as 0 and 1) and numbers first,
// by value; then strings, compared character by character with letters after
// non-letters and runs of digits by numeric value; other keys last.
bool yamlKeyLess(const YamlNode& a, const YamlNode& b);

}  // namespace yaml
