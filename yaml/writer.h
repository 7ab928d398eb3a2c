#pragma once

#include <string>
#include <utility>
#include <vector>

#include "yaml/node.h"

namespace yaml {

// Writes `node` as one YAML document in block style: two-space indentation,
// list items at their key's indentation, `{}`/`[]` for empty collections,
// mapping keys in `sortedEntries` order, strings plain unless they would read
// back as another type (then double-quoted), strings with line breaks as
// literal blocks, and long values broken at the first single space after
// column 80; integers as their digits, !!binary as base64, a kept tag before
// its node. What it writes reads back as the same tree, and writing that
// tree again gives the same bytes.
std::string writeYaml(const YamlNode& node);

// The order of mapping keys: null, booleans (as 0 and 1) and numbers first,
// by value; then strings, compared character by character with letters after
// non-letters and runs of digits by numeric value; other keys last.
bool yamlKeyLess(const YamlNode& a, const YamlNode& b);

// The entries of the mapping `node` in the order they are written:
// `yamlKeyLess`. Where runs of digits and letters meet at different places
// that order can go round in a circle ("1" < "01" < "0a" < "1"), and then
// sorting alone would depend on the order the keys came in; a plain total
// order applied first makes the result depend on the keys alone.
std::vector<const std::pair<YamlNode, YamlNode>*> sortedEntries(const YamlNode& node);

}  // namespace yaml
