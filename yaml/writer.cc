#include "yaml/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/utf8.h"
#include "yaml/reader.h"

namespace yaml {
namespace {

using Kind = YamlNode::Kind;

constexpr std::size_t kFoldColumn = 80;
// Readers look for the ':' of a key written on its value's line only this
// far; a longer key needs the explicit "? " form.
constexpr std::size_t kMaxImplicitKeyLength = 1024;

// ---- key order -------------------------------------------------------------

bool isNumericKind(Kind kind) {
  return kind == Kind::null || kind == Kind::boolean || kind == Kind::integer || kind == Kind::floating;
}

// Compares two integers in decimal form (see YamlNode::integer) by value.
int compareIntegers(std::string_view a, std::string_view b) {
  const bool negativeA = a.starts_with('-');
  const bool negativeB = b.starts_with('-');
  if (negativeA != negativeB) return negativeA ? -1 : 1;
  if (negativeA) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  int magnitude = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b) < 0 ? -1 : a.compare(b) > 0;
  return negativeA ? -magnitude : magnitude;
}

// Compares an integer of any size with a finite double, exactly: the
// double's whole part printed in full, then its fraction.
int compareIntegerWithFloat(std::string_view integer, double value) {
  const double whole = std::trunc(value);
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  std::string_view wholeText = buffer;
  if (wholeText == "-0") wholeText = "0";
  if (int byWhole = compareIntegers(integer, wholeText); byWhole != 0) return byWhole;
  if (value == whole) return 0;
  return value > whole ? -1 : 1;
}

// Null and NaN count as the smallest number, booleans as 0 and 1.
int compareNumbers(const YamlNode& a, const YamlNode& b) {
  const auto asFloat = [](const YamlNode& node) {
    return node.kind() == Kind::null || std::isnan(node.floating()) ? -std::numeric_limits<double>::infinity()
                                                                 : node.floating();
  };
  const auto asInteger = [](const YamlNode& node) -> std::string_view {
    if (node.kind() == Kind::boolean) return node.boolean() ? "1" : "0";
    return node.integer();
  };
  const bool integerA = a.kind() == Kind::boolean || a.kind() == Kind::integer;
  const bool integerB = b.kind() == Kind::boolean || b.kind() == Kind::integer;
  if (integerA && integerB) return compareIntegers(asInteger(a), asInteger(b));
  if (!integerA && !integerB) {
    const double x = asFloat(a);
    const double y = asFloat(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const double other = integerA ? asFloat(b) : asFloat(a);
  int order = std::isinf(other) ? (other > 0 ? -1 : 1) : compareIntegerWithFloat(integerA ? asInteger(a) : asInteger(b), other);
  return integerA ? order : -order;
}

// Decodes one UTF-8 character at `i` (invalid bytes stand for themselves).
char32_t decodeAt(std::string_view text, std::size_t& i) {
  const common::Utf8Decoded decoded = common::decodeUtf8(text.substr(i));
  if (!decoded.valid) return static_cast<unsigned char>(text[i++]);
  i += decoded.length;
  return decoded.codePoint;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(decodeAt(text, i));
  return out;
}

// Unicode's letter categories (Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kLetters[] = {
#include "yaml/letter_table.inc"
  };
  auto range = std::upper_bound(std::begin(kLetters), std::end(kLetters), c,
                                [](char32_t code, const Range& r) { return code < r.first; });
  return range != std::begin(kLetters) && c <= std::prev(range)->last;
}

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Compares two runs of decimal digits by value, without overflow.
int compareDigitRuns(std::u32string_view a, std::u32string_view b) {
  auto strip = [](std::u32string_view run) {
    std::size_t zeros = 0;
    while (zeros + 1 < run.size() && run[zeros] == '0') ++zeros;
    return run.substr(zeros);
  };
  auto sa = strip(a);
  auto sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  if (sa != sb) return sa < sb ? -1 : 1;
  return 0;
}

bool stringKeyLess(const std::string& left, const std::string& right) {
  std::u32string a = decode(left);
  std::u32string b = decode(right);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    bool letterA = isLetter(a[i]);
    bool letterB = isLetter(b[i]);
    if (letterA && letterB) return a[i] < b[i];
    if (letterA || letterB) return letterB;
    if (isDigit(a[i]) || isDigit(b[i])) {
      // The whole runs of digits meeting here, including the digits that the
      // two strings share just before this point.
      std::size_t start = i;
      while (start > 0 && isDigit(a[start - 1])) --start;
      std::size_t endA = i;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      std::size_t endB = i;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      std::u32string_view runA(a.data() + start, endA - start);
      std::u32string_view runB(b.data() + start, endB - start);
      if (!runA.empty() && !runB.empty()) {
        int byValue = compareDigitRuns(runA, runB);
        if (byValue != 0) return byValue < 0;
        if (runA.size() != runB.size()) return runA.size() < runB.size();
      }
    }
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

int kindRank(Kind kind) {
  switch (kind) {
    case Kind::null: return 0;
    case Kind::boolean: return 1;
    case Kind::integer: return 2;
    case Kind::floating: return 3;
    case Kind::string: return 4;
    case Kind::binary: return 5;
    case Kind::list: return 6;
    case Kind::mapping: return 7;
  }
  return 8;
}

// ---- scalars ----------------------------------------------------------------

bool isWord(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool allOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

bool digitAt(std::string_view text, std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; }

// [eE][-+]?[0-9]+ at `i`, to the end of `text`.
bool exponentToEnd(std::string_view text, std::size_t i) {
  if (i == text.size()) return true;
  if (text[i] != 'e' && text[i] != 'E') return false;
  ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  return allOf(text.substr(std::min(i, text.size())), "0123456789");
}

// Numbers as any YAML 1.1 or 1.2 reader may see them: binary, octal (0 and
// 0o), hexadecimal, decimal with sexagesimal parts, fractions, exponents,
// .inf and .nan.
bool looksNumeric(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.substr(0, 2) == "0b") return allOf(text.substr(2), "01_");
  if (text.substr(0, 2) == "0o") return allOf(text.substr(2), "01234567_");
  if (text.substr(0, 2) == "0x") return allOf(text.substr(2), "0123456789abcdefABCDEF_");
  if (!text.empty() && text[0] == '.') {
    if (isWord(text.substr(1), {"inf", "Inf", "INF", "nan", "NaN", "NAN"})) return true;
    if (!digitAt(text, 1)) return false;
    std::size_t i = 1;
    while (i < text.size() && (digitAt(text, i) || text[i] == '_')) ++i;
    return exponentToEnd(text, i);
  }
  if (!digitAt(text, 0)) return false;
  std::size_t i = 0;
  while (i < text.size() && (digitAt(text, i) || text[i] == '_')) ++i;
  while (i < text.size() && text[i] == ':') {
    ++i;
    if (!digitAt(text, i)) return false;
    ++i;
    if (digitAt(text, i)) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && (digitAt(text, i) || text[i] == '_')) ++i;
  }
  return exponentToEnd(text, i);
}

// YYYY-M[M]-D[D], alone or followed by a time part.
bool looksLikeDate(std::string_view text) {
  std::size_t i = 0;
  for (; i < 4; ++i) {
    if (!digitAt(text, i)) return false;
  }
  for (int part = 0; part < 2; ++part) {
    if (i >= text.size() || text[i] != '-') return false;
    ++i;
    if (!digitAt(text, i)) return false;
    ++i;
    if (digitAt(text, i)) ++i;
  }
  return i == text.size() || text[i] == 'T' || text[i] == 't' || text[i] == ' ' || text[i] == '\t';
}

// Whether a reader could take `text`, written plain, for something other than
// this string. Deliberately wider than our own resolution: readers that know
// sexagesimal numbers, timestamps, merge keys or 1.2 octal must see a string too.
bool couldReadAsOtherType(std::string_view text) {
  if (resolvePlainScalar(text).kind() != Kind::string) return true;
  if (isWord(text, {"<<", "=", "-", "?", ":"})) return true;
  return looksNumeric(text) || looksLikeDate(text);
}

// Characters that YAML text may hold as they are.
bool isPrintable(char32_t c) {
  return c == 0x09 || c == 0x0a || c == 0x0d || (c >= 0x20 && c <= 0x7e) || c == 0x85 || (c >= 0xa0 && c <= 0xd7ff) ||
         (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
}

// NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR and the byte order mark are
// breaks or markers to some readers; they only travel escaped.
bool isSpecialCharacter(char32_t c) { return c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xfeff; }

bool hasUnsafeCharacter(std::string_view text, bool allowLineBreaks) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t before = i;
    const char32_t c = decodeAt(text, i);
    if (c == '\n' && allowLineBreaks) continue;
    if (c < 0x20 && c != '\t') return true;
    // Bytes that are not UTF-8 cannot be written as they are.
    if (i == before + 1 && c >= 0x80) return true;
    if (!isPrintable(c) || isSpecialCharacter(c)) return true;
  }
  return false;
}

bool canBePlain(std::string_view text) {
  if (text.empty()) return false;
  if (hasUnsafeCharacter(text, false) || text.find('\t') != std::string_view::npos) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@` ";
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  if (text.back() == ' ' || text.back() == ':') return false;
  // A document end marker when it starts a line.
  if (text.substr(0, 3) == "...") return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  return !couldReadAsOtherType(text);
}

// A literal block keeps every character of these strings; others with line
// breaks go double-quoted.
bool canBeLiteral(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return false;
  if (hasUnsafeCharacter(text, true)) return false;
  std::size_t contentEnd = text.find_last_not_of('\n');
  if (contentEnd == std::string_view::npos) return false;
  std::string_view content = text.substr(0, contentEnd + 1);
  if (content.front() == '\n') return false;
  if (content.front() == ' ' || content.front() == '\t') return false;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.find_first_not_of(" \t") == std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// Writes `text` double-quoted through `put`, called with each piece.
template <typename Put>
void quoteInto(std::string_view text, Put&& put) {
  put("\"");
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': put("\\\\"); break;
        case '"': put("\\\""); break;
        case '\n': put("\\n"); break;
        case '\t': put("\\t"); break;
        case '\r': put("\\r"); break;
        case '\0': put("\\0"); break;
        default:
          if (c < 0x20 || c == 0x7f) {
            put(fmt::format("\\x{:02X}", c));
          } else {
            put(text.substr(i, 1));
          }
      }
      ++i;
      continue;
    }
    const std::size_t before = i;
    const char32_t code = decodeAt(text, i);
    if (i == before + 1) {
      // Not UTF-8: each byte becomes the character of its number.
      for (std::size_t k = before; k < i; ++k) {
        put(fmt::format("\\x{:02X}", static_cast<unsigned char>(text[k])));
      }
    } else if (!isPrintable(code) || isSpecialCharacter(code)) {
      put(code <= 0xff     ? fmt::format("\\x{:02X}", static_cast<unsigned>(code))
          : code <= 0xffff ? fmt::format("\\u{:04X}", static_cast<unsigned>(code))
                           : fmt::format("\\U{:08X}", static_cast<unsigned>(code)));
    } else {
      put(text.substr(before, i - before));
    }
  }
  put("\"");
}

std::string doubleQuoted(std::string_view text) {
  std::string out;
  quoteInto(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

std::size_t doubleQuotedLength(std::string_view text) {
  std::size_t length = 0;
  quoteInto(text, [&length](std::string_view piece) { length += piece.size(); });
  return length;
}

std::string formatFloat(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  // Readers of YAML 1.1 want a dot in every float.
  std::size_t exponent = text.find('e');
  std::string_view mantissa = std::string_view(text).substr(0, exponent);
  if (mantissa.find('.') == std::string_view::npos) text.insert(mantissa.size(), ".0");
  return text;
}

// A tag as written before its node: !!suffix for the standard tags, !suffix
// for local ones, else the verbatim !<tag>. Characters beyond a safe few
// travel %-escaped, which readers decode.
std::string tagText(const std::string& tag) {
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.' || c == ':' || c == '/';
      if (safe) {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";
  const std::string_view view = tag;
  if (view.starts_with(kStandardPrefix) && view.size() > kStandardPrefix.size()) {
    return "!!" + escaped(view.substr(kStandardPrefix.size()));
  }
  if (view.size() > 1 && view[0] == '!' && view[1] != '!' && view[1] != '<') return "!" + escaped(view.substr(1));
  return "!<" + escaped(view) + ">";
}

// The tag and its space before a node's text; empty for untagged nodes.
std::string tagPrefix(const YamlNode& node) {
  if (node.kind() == Kind::binary) return "!!binary ";
  if (node.tag().empty()) return {};
  return tagText(node.tag()) + " ";
}

std::string scalarText(const YamlNode& node) {
  switch (node.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return node.boolean() ? "true" : "false";
    case Kind::integer: return node.integer();
    case Kind::floating: return formatFloat(node.floating());
    case Kind::string: return tagPrefix(node) + (canBePlain(node.string()) ? node.string() : doubleQuoted(node.string()));
    case Kind::binary: {
      const std::string text = common::encodeBase64(node.string());
      return tagPrefix(node) + (canBePlain(text) ? text : doubleQuoted(text));
    }
    default: return {};
  }
}

// Appends a one-line value to `out`, broken at the first single space past
// the fold column, on every line. Readers fold the break and the
// indentation back into one space.
void appendFolded(std::string& out, std::string_view text, std::size_t startColumn, std::size_t indent) {
  std::size_t column = startColumn;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool singleSpace = c == ' ' && i > 0 && text[i - 1] != ' ' && i + 1 < text.size() && text[i + 1] != ' ';
    if (singleSpace && column > kFoldColumn) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      continue;
    }
    out += c;
    ++column;
  }
}

// ---- collections ---------------------------------------------------------------

// Single-line flow text, used for the rare keys that are collections.
std::string flowText(const YamlNode& node) {
  if (node.kind() == Kind::string) return tagPrefix(node) + doubleQuoted(node.string());
  if (node.kind() == Kind::binary) return tagPrefix(node) + doubleQuoted(common::encodeBase64(node.string()));
  if (node.kind() == Kind::list) {
    std::string out = tagPrefix(node) + "[";
    for (std::size_t i = 0; i < node.items().size(); ++i) out += (i ? ", " : "") + flowText(node.items()[i]);
    return out + "]";
  }
  if (node.kind() == Kind::mapping) {
    std::string out = tagPrefix(node) + "{";
    for (std::size_t i = 0; i < node.entries().size(); ++i) {
      // Readers look only 1024 characters ahead for a flow key's ':' too.
      const std::string key = flowText(node.entries()[i].first);
      out += (i ? ", " : "") + std::string(key.size() > kMaxImplicitKeyLength ? "? " : "") + key + ": " +
             flowText(node.entries()[i].second);
    }
    return out + "}";
  }
  return scalarText(node);
}

std::string keyText(const YamlNode& key) {
  if (key.kind() == Kind::list || key.kind() == Kind::mapping) return flowText(key);
  return scalarText(key);
}

}  // namespace

std::vector<const std::pair<YamlNode, YamlNode>*> sortedEntries(const YamlNode& node) {
  std::vector<std::pair<std::string, const std::pair<YamlNode, YamlNode>*>> keyed;
  keyed.reserve(node.entries().size());
  for (const auto& entry : node.entries()) keyed.emplace_back(dumpYaml(entry.first), &entry);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const std::pair<YamlNode, YamlNode>*> sorted;
  sorted.reserve(keyed.size());
  for (const auto& [text, entry] : keyed) sorted.push_back(entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return yamlKeyLess(a->first, b->first); });
  return sorted;
}

namespace {

bool isFilledCollection(const YamlNode& node) {
  return (node.kind() == Kind::mapping && !node.entries().empty()) || (node.kind() == Kind::list && !node.items().empty());
}

class Emitter {
 public:
  // Room for `sizeHint` bytes from the start: a text grown by doubling can
  // take twice its size, and three times while it moves.
  explicit Emitter(std::size_t sizeHint) { out_.reserve(sizeHint); }
  std::string take() { return std::move(out_); }

  void document(const YamlNode& node) {
    if (!isFilledCollection(node)) {
      value(node, 0, 2);
      return;
    }
    // A tagged collection: its tag on a line of its own.
    if (!node.tag().empty()) out_ += tagText(node.tag()) + '\n';
    if (node.kind() == Kind::mapping) {
      mapping(node, 0, "");
    } else {
      list(node, 0, "");
    }
  }

 private:
  // Writes `node` after text already on the line ending at `column`; the
  // continuation lines of the node are indented by `indent`.
  void value(const YamlNode& node, std::size_t column, std::size_t indent) {
    if (node.kind() == Kind::string && canBeLiteral(node.string())) {
      out_ += tagPrefix(node);
      literal(node.string(), indent);
      return;
    }
    if (node.kind() == Kind::mapping || node.kind() == Kind::list) {
      out_ += tagPrefix(node) + (node.kind() == Kind::mapping ? "{}\n" : "[]\n");
      return;
    }
    if (node.kind() == Kind::string && node.tag().empty() && canBePlain(node.string())) {
      // As it is, without a copy: the one large value of a file, written as
      // often as it is aliased.
      appendFolded(out_, node.string(), column, indent);
    } else {
      appendFolded(out_, scalarText(node), column, indent);
    }
    out_ += '\n';
  }

  void literal(std::string_view text, std::size_t indent) {
    std::size_t contentEnd = text.find_last_not_of('\n');
    std::size_t trailingBreaks = text.size() - contentEnd - 1;
    out_ += trailingBreaks == 0 ? "|-\n" : trailingBreaks == 1 ? "|\n" : "|+\n";
    std::string_view content = text.substr(0, contentEnd + 1);
    std::size_t start = 0;
    while (start <= content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string_view::npos) end = content.size();
      std::string_view line = content.substr(start, end - start);
      if (!line.empty()) {
        out_.append(indent, ' ');
        out_.append(line);
      }
      out_ += '\n';
      start = end + 1;
    }
    for (std::size_t i = 1; i < trailingBreaks; ++i) out_ += '\n';
  }

  // `firstPrefix` replaces the indentation of the first line (a list item's
  // "- "); empty means plain indentation.
  void mapping(const YamlNode& node, std::size_t indent, const std::string& firstPrefix) {
    std::vector<const std::pair<YamlNode, YamlNode>*> sorted = sortedEntries(node);
    bool first = true;
    for (const auto* entry : sorted) {
      std::string line = first && !firstPrefix.empty() ? firstPrefix : std::string(indent, ' ');
      first = false;
      const std::string key = keyText(entry->first);
      if (key.size() > kMaxImplicitKeyLength) {
        out_ += line + "? " + key + '\n';
        line.assign(indent, ' ');
      } else {
        line += key;
      }
      line += ':';
      out_ += line;
      const YamlNode& child = entry->second;
      if (isFilledCollection(child)) {
        if (!child.tag().empty()) out_ += ' ' + tagText(child.tag());
        out_ += '\n';
        if (child.kind() == Kind::mapping) {
          mapping(child, indent + 2, "");
        } else {
          list(child, indent, "");
        }
      } else {
        out_ += ' ';
        value(child, line.size() + 1, indent + 2);
      }
    }
  }

  void list(const YamlNode& node, std::size_t indent, const std::string& firstPrefix) {
    bool first = true;
    for (const auto& item : node.items()) {
      std::string prefix = first && !firstPrefix.empty() ? firstPrefix : std::string(indent, ' ');
      first = false;
      prefix += "- ";
      if (!isFilledCollection(item)) {
        out_ += prefix;
        value(item, prefix.size(), indent + 2);
        continue;
      }
      if (!item.tag().empty()) {
        // The tag ends the item's line; the collection starts on the next.
        out_ += prefix + tagText(item.tag()) + '\n';
        prefix.clear();
      }
      if (item.kind() == Kind::mapping) {
        mapping(item, indent + 2, prefix);
      } else {
        list(item, indent + 2, prefix);
      }
    }
  }

  std::string out_;
};

}  // namespace

WrittenExtent ownWrittenExtent(const YamlNode& node) {
  // ": ", "- ", "? " and the line feed, whichever of them come with a node.
  constexpr std::size_t kMarks = 8;
  const std::size_t tag = node.tag().empty() ? 0 : tagText(node.tag()).size() + 1;
  // A node's own line, and the second line of a key written in the "? " form
  // or the first of a literal block.
  WrittenExtent extent{tag + kMarks, 2};
  switch (node.kind()) {
    case Kind::null: extent.bytes += 4; break;
    case Kind::boolean: extent.bytes += 5; break;
    case Kind::integer: extent.bytes += node.integer().size(); break;
    case Kind::floating: extent.bytes += formatFloat(node.floating()).size(); break;
    case Kind::binary:
      extent.bytes += std::string_view("!!binary ").size() + (node.string().size() + 2) / 3 * 4 + 2;
      break;
    case Kind::string: {
      const std::string_view text = node.string();
      // Plain, double-quoted or a literal block with its "|-" header.
      extent.bytes += std::max(doubleQuotedLength(text), text.size() + 3);
      // Long values break at single spaces, literal blocks at their line feeds.
      extent.lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) +
                      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      break;
    }
    case Kind::list:
    case Kind::mapping: extent.bytes += 2; break;  // [] or {}
  }
  return extent;
}

bool yamlKeyLess(const YamlNode& a, const YamlNode& b) {
  const bool numericA = isNumericKind(a.kind());
  const bool numericB = isNumericKind(b.kind());
  if (numericA && numericB) {
    if (int order = compareNumbers(a, b); order != 0) return order < 0;
    return kindRank(a.kind()) < kindRank(b.kind());
  }
  if (numericA != numericB) return numericA;
  if (a.kind() == Kind::string && b.kind() == Kind::string) return stringKeyLess(a.string(), b.string());
  if (a.kind() != b.kind()) return kindRank(a.kind()) < kindRank(b.kind());
  return false;
}

std::string writeYaml(const YamlNode& node, std::size_t sizeHint) {
  Emitter emitter(sizeHint);
  emitter.document(node);
  return emitter.take();
}

}  // namespace yaml
