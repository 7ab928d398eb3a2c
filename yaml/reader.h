#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "yaml/node.h"

namespace yaml {

// The deepest nesting of lists and mappings that parseYaml accepts, counted
// through aliases: an alias nests its anchor's node where it stands.
inline constexpr int kMaxDepth = 1000;
// The most nodes a document may expand to, every alias counted in full
// where it stands. (The tree itself shares an anchor's node with its
// aliases, so what it holds in memory is bounded by the text.)
inline constexpr std::size_t kMaxNodes = 200'000;
// The most bytes a document may take once writeYaml writes it out, every
// alias written out as a copy of its anchor's node (as the parser counts
// them: an upper bound of what writeYaml writes).
inline constexpr std::uint64_t kMaxWrittenBytes = 64u << 20;

// What a document read by parseYaml costs: its nodes, and an upper bound of
// the bytes writeYaml takes to write it.
struct ParseCost {
  std::size_t nodes = 0;
  std::uint64_t writtenBytes = 0;
};

// How a plain (untagged, unquoted) scalar reads under YAML 1.1 rules:
// null (~, null, Null, NULL, empty), booleans (y/n, yes/no, on/off,
// true/false in lower, capitalised and upper case), integers of any size
// (decimal, 0x, 0b, leading-0 octal, with underscores), floats (a dot
// required; an exponent needs its sign; .inf, .nan). Everything else, dates
// and times (1:30, 2024-01-02) included, is a string.
YamlNode resolvePlainScalar(std::string_view text);

// Parses the first document of `text` (UTF-8, or UTF-16 with a byte order
// mark) as YAML 1.1: merge keys (<<) applied, !!binary decoded, the standard
// tags of modelled types resolved and every other tag kept on its node. An
// empty document, or one holding only comments, is a null tree. Nothing
// after the first document's end marker ("..." or the "---" of the next) is
// parsed. A document that expands past kMaxNodes, kMaxWrittenBytes or
// kMaxDepth is refused as soon as it does, an alias that takes it there
// with "excessive aliasing". Errors carry the parser's message with its line
// and column. `cost`, when given, receives what a document that loads costs.
common::Result<YamlNode> parseYaml(const std::string& text, ParseCost* cost = nullptr);

}  // namespace yaml
