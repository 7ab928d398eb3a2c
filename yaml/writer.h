#pragma once

#include <cstddef>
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
// tree again gives the same bytes. `sizeHint`, when given, is the room made
// for the text at once (ParseCost::writtenBytes bounds it for a tree read
// by parseYaml); pages of it that the text does not reach are never used.
std::string writeYaml(const YamlNode& node, std::size_t sizeHint = 0);

// What writeYaml may spend on `node` itself, its items and entries left out.
// `bytes` bounds its text (a scalar in the longest form the writer may give
// it, its tag included; a collection's tag and brackets) with the marks
// around it on its line (": ", "- ", "? ", the line feed). `lines` bounds the
// lines it starts, its text broken at long lines and line feeds included;
// each is indented by at most twice the node's depth (the lists and mappings
// around it) plus kLineSlack. So a tree written out takes at most the sum,
// over its nodes, of bytes + lines * (2 * depth + kLineSlack).
struct WrittenExtent {
  std::size_t bytes = 0;
  std::size_t lines = 0;
};
inline constexpr std::size_t kLineSlack = 4;
WrittenExtent ownWrittenExtent(const YamlNode& node);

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
