/*
 * Decodes the launcher's JSON record in one forward pass over the input, with no tree built in
 * between. A Decoder holds the input, one read offset, the first syntax fault and the first type
 * fault. Its reading steps return false on a syntax fault, and their callers stop at once. The
 * typed readers (decodeTop, environment, environmentValue, textField) fill the Config for the keys
 * they know and hand every other value to skipValue, which checks it as JSON and drops it. run
 * reports a syntax fault ahead of a type fault, and decodeConfig turns running out of memory into
 * an error.
 */
#include "varlock/record.h"

#include <new>
#include <optional>
#include <utility>

#include "common/utf8.h"
#include "varlock/case_fold.h"

namespace varlock {
namespace {

using common::appendUtf8;
using common::decodeUtf8;
using common::kReplacementCharacter;
using common::Utf8Decoded;

// Deeper nesting (only possible in ignored or mistyped values) is refused
// rather than walked, so hostile input cannot exhaust memory or time.
constexpr std::size_t kMaxDepth = 10000;

// Names a byte for error messages. Printable ASCII appears as itself in quotes, so 'x' gives
// character 'x' and a quote gives character '\''. Anything else appears as two lower-case hex
// digits, so a newline gives byte 0x0a.
std::string describeByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) {
    if (c == '\'') return "character '\\''";
    return std::string("character '") + static_cast<char>(c) + "'";
  }
  // The launcher links no formatting library, which would slow every start.
  constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one record from the front of in_ and is used once, through run.
class Decoder {
 public:
  explicit Decoder(std::string_view input) : in_(input) {}

  // The trailing check runs only when there is no syntax fault, so the first fault found stays the
  // one reported. A type fault is returned only when the input parsed as JSON to its end.
  common::Result<Config> run() {
    Config config;
    decodeTop(config);
    if (!syntaxError_) {
      skipSpace();
      if (pos_ < in_.size()) unexpected("after the top-level value");
    }
    if (syntaxError_) return common::Error(*syntaxError_);
    if (typeError_) return common::Error(*typeError_);
    return config;
  }

 private:
  // --- low level ---------------------------------------------------------

  bool atEnd() const { return pos_ >= in_.size(); }
  // Reads the byte at pos_ without a bounds check, so every caller tests atEnd first.
  char peek() const { return in_[pos_]; }

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }

  // Records the first syntax fault; every parse step checks `failed()`.
  void unexpected(std::string_view context) {
    if (syntaxError_) return;
    // At the end of input the message gives no offset. Otherwise it names the byte and its offset,
    // e.g. "unexpected character 'x' at offset 3 after the top-level value".
    if (atEnd()) {
      syntaxError_ = "unexpected end of JSON input";
    } else {
      syntaxError_ = "unexpected " + describeByte(static_cast<unsigned char>(peek())) +
                     " at offset " + std::to_string(pos_);
      if (!context.empty()) syntaxError_->append(" ").append(context);
    }
  }
  bool failed() const { return syntaxError_.has_value(); }

  // White space before `c` is skipped. On a mismatch pos_ stays at the offending byte, so the
  // message points there.
  bool expect(char c, std::string_view context) {
    skipSpace();
    if (atEnd() || peek() != c) {
      unexpected(context);
      return false;
    }
    ++pos_;
    return true;
  }

  // Only the first type fault is kept; decoding goes on so that a later
  // syntax fault still wins.
  void wrongType(const std::string& field, std::string_view want, char found) {
    if (typeError_) return;
    // Any starting byte not listed is a digit or '-', or else not the start of a value at all. In
    // that case the skipValue call that follows every wrongType records a syntax fault, which
    // outranks this one.
    std::string_view kind = "a number";
    switch (found) {
      case '{': kind = "an object"; break;
      case '[': kind = "an array"; break;
      case '"': kind = "a string"; break;
      case 't':
      case 'f': kind = "a boolean"; break;
      case 'n': kind = "null"; break;
      default: break;
    }
    typeError_ = field + ": want " + std::string(want) + ", got " + std::string(kind);
  }

  // --- scalars -----------------------------------------------------------

  bool literal(std::string_view word) {
    // substr clamps its length at the end, so a word cut off by the end of input just compares
    // unequal.
    if (in_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    // Point at the first byte that differs, or at the end.
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (atEnd() || peek() != word[i]) break;
    }
    unexpected("in literal " + std::string(word));
    return false;
  }

  bool digits() {
    if (atEnd() || !isDigit(peek())) {
      unexpected("in numeric literal");
      return false;
    }
    while (!atEnd() && isDigit(peek())) ++pos_;
    return true;
  }

  // Called only at a '-' or a digit. Follows JSON's number grammar without converting: an optional
  // '-', then a lone 0 or a run of digits, then an optional fraction and exponent. A leading zero
  // ends the number, so in 01 the 1 is left to the caller and reported as unexpected after the
  // value.
  bool number() {
    if (peek() == '-') ++pos_;
    if (atEnd()) return unexpected("in numeric literal"), false;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // Four hex digits after "\u"; -1 when they are not there.
  int hex4(std::size_t at) const {
    // Fewer than four bytes left counts as missing digits.
    if (at + 4 > in_.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hexValue(in_[at + i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // At the opening quote. Appends the decoded text to `out` when given.
  bool string(std::string* out) {
    // Skips the opening quote. The inner loop then copies each run of plain ASCII in one append,
    // leaving only quotes, backslashes, control bytes and non-ASCII bytes to be handled one at a
    // time.
    ++pos_;
    while (true) {
      const std::size_t runStart = pos_;
      while (pos_ < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (out) out->append(in_.substr(runStart, pos_ - runStart));
      if (atEnd()) return unexpected("in string literal"), false;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return unexpected("in string literal"), false;
      if (c >= 0x80) {
        // A valid UTF-8 sequence is copied as it is. Otherwise one U+FFFD stands for the single
        // byte that failed and decoding resumes at the next byte, so two stray bytes give two
        // replacements.
        const Utf8Decoded decoded = decodeUtf8(in_.substr(pos_));
        if (decoded.valid) {
          if (out) out->append(in_.substr(pos_, decoded.length));
          pos_ += decoded.length;
        } else {
          if (out) appendUtf8(*out, kReplacementCharacter);
          pos_ += 1;
        }
        continue;
      }
      // A backslash.
      ++pos_;
      if (atEnd()) return unexpected("in string escape code"), false;
      const char escape = peek();
      char plain = 0;
      switch (escape) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        // 'u' leaves plain unset; its character is decoded from the four hex digits below.
        case 'u': break;
        default: return unexpected("in string escape code"), false;
      }
      ++pos_;
      if (escape != 'u') {
        if (out) out->push_back(plain);
        continue;
      }
      const int unit = hex4(pos_);
      if (unit < 0) {
        for (std::size_t i = 0; i < 4 && !atEnd() && hexValue(peek()) >= 0; ++i) ++pos_;
        return unexpected("in \\u hexadecimal character escape"), false;
      }
      pos_ += 4;
      char32_t codePoint = static_cast<char32_t>(unit);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        codePoint = kReplacementCharacter;
        // Only a high surrogate followed by an escaped low one makes a
        // pair; anything else leaves the next escape to be read on its own.
        if (unit < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
          const int low = hex4(pos_ + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                        (static_cast<char32_t>(low) - 0xDC00);
            // Consumes the second escape: the backslash, the u and four digits.
            pos_ += 6;
          }
        }
      }
      if (out) appendUtf8(*out, codePoint);
    }
  }

  // --- any value, validated and dropped ----------------------------------

  // Walks one value of any shape without recursion.
  bool skipValue() {
    // Holds the containers still open, '{' or '['. Its size is the nesting depth that is checked
    // against kMaxDepth.
    std::vector<char> open;
    while (true) {
      // A value is expected here.
      skipSpace();
      if (atEnd()) return unexpected("looking for the beginning of a value"), false;
      const char c = peek();
      bool descended = false;
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        // An empty container is a complete value and is never pushed, so it costs no depth.
        if (!atEnd() && peek() == close) {
          ++pos_;
        } else {
          // Only containers that are entered count. A run of 20000 '[' fails here at the 10001st,
          // while 9000 pass.
          if (open.size() >= kMaxDepth) {
            syntaxError_ = "nesting deeper than " + std::to_string(kMaxDepth) +
                           " levels at offset " + std::to_string(pos_);
            return false;
          }
          open.push_back(c);
          // Entering an object reads its first key at once, so the top of the loop always faces a
          // value, in objects and arrays alike.
          if (c == '{' && !memberKey(nullptr)) return false;
          descended = true;
        }
      } else if (!scalar()) {
        return false;
      }
      if (descended) continue;
      // A value has ended: close containers until one wants another value.
      bool wantValue = false;
      // A comma inside an object is followed by its next key. A closing bracket must match the
      // innermost open container, so [} fails with the message for arrays.
      while (!open.empty() && !wantValue) {
        skipSpace();
        if (atEnd()) return unexpected(""), false;
        const char next = peek();
        if (next == ',') {
          ++pos_;
          if (open.back() == '{' && !memberKey(nullptr)) return false;
          wantValue = true;
        } else if (next == (open.back() == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else {
          return unexpected(open.back() == '{' ? "after object key:value pair"
                                               : "after array element"),
                 false;
        }
      }
      // Nothing is open any more, so the outermost value is complete.
      if (!wantValue) return true;
    }
  }

  // Called with pos_ at a byte, never at the end. Strings are checked and dropped by passing a
  // null output.
  bool scalar() {
    switch (peek()) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (peek() == '-' || isDigit(peek())) return number();
        unexpected("looking for the beginning of a value");
        return false;
    }
  }

  // Reads `"key" :` (white space allowed around both).
  bool memberKey(std::string* key) {
    // With a null `key` the key is checked and dropped.
    skipSpace();
    if (atEnd() || peek() != '"') {
      unexpected("looking for the beginning of an object key string");
      return false;
    }
    if (!string(key)) return false;
    return expect(':', "after object key");
  }

  // Calls `member(key)` for each member of the object at `pos_`; `member`
  // consumes the value.
  template <typename Member>
  bool object(Member&& member) {
    // Expects pos_ at '{'. Each key gets its own member call, so a repeated key is read again and
    // its later value overwrites the earlier one.
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      std::string key;
      if (!memberKey(&key)) return false;
      if (!member(key)) return false;
      skipSpace();
      if (atEnd()) return unexpected(""), false;
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return unexpected("after object key:value pair"), false;
      ++pos_;
    }
  }

  // --- typed fields ------------------------------------------------------

  bool textField(std::string& field, const std::string& name) {
    // A string replaces the field whole and null leaves it alone. Any other value records a type
    // fault for `name` and is still walked, so a later syntax fault can win.
    skipSpace();
    if (atEnd()) return unexpected("looking for the beginning of a value"), false;
    const char c = peek();
    if (c == '"') {
      std::string text;
      if (!string(&text)) return false;
      field = std::move(text);
      return true;
    }
    if (c == 'n') return literal("null");
    wrongType(name, "a string", c);
    return skipValue();
  }

  bool environmentValue(EnvironmentValue& value, const std::string& name) {
    // Keys are matched by equalFold, so name and VALUE also count. `name` becomes the path in a
    // type fault, e.g. Environment[0].Name.
    return object([&](const std::string& key) {
      if (equalFold(key, "Name")) return textField(value.name, name + ".Name");
      if (equalFold(key, "Value")) return textField(value.value, name + ".Value");
      return skipValue();
    });
  }

  bool environment(std::vector<EnvironmentValue>& list) {
    skipSpace();
    if (atEnd()) return unexpected("looking for the beginning of a value"), false;
    const char c = peek();
    // null empties the list, unlike a text field, which null leaves alone.
    if (c == 'n') {
      if (!literal("null")) return false;
      list.clear();
      return true;
    }
    if (c != '[') {
      wrongType("Environment", "an array", c);
      return skipValue();
    }
    // A second Environment key replaces the first list instead of adding to it.
    list.clear();
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skipSpace();
      if (atEnd()) return unexpected("looking for the beginning of a value"), false;
      // Built before the element is added, so the index is the element's position counting from 0.
      const std::string name = "Environment[" + std::to_string(list.size()) + "]";
      // Every element adds one entry, even null or a value of the wrong type, which keeps an empty
      // name and value.
      EnvironmentValue& value = list.emplace_back();
      const char first = peek();
      if (first == '{') {
        if (!environmentValue(value, name)) return false;
      } else if (first == 'n') {
        if (!literal("null")) return false;
      } else {
        wrongType(name, "an object", first);
        if (!skipValue()) return false;
      }
      skipSpace();
      if (atEnd()) return unexpected(""), false;
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return unexpected("after array element"), false;
      ++pos_;
    }
  }

  void decodeTop(Config& config) {
    skipSpace();
    if (atEnd()) return unexpected("");
    const char c = peek();
    if (c == '{') {
      // The result of object is not needed here, because run reads syntaxError_.
      object([&](const std::string& key) {
        if (equalFold(key, "Environment")) return environment(config.environment);
        if (equalFold(key, "Stdin")) return textField(config.standardInput, "Stdin");
        return skipValue();
      });
      return;
    }
    // A top-level null gives the default, empty Config.
    if (c == 'n') {
      literal("null");
      return;
    }
    // Any other top-level value leaves a type fault named record.
    wrongType("record", "an object", c);
    skipValue();
  }

  // A view into the caller's input, which must outlive the Decoder.
  std::string_view in_;
  // The offset of the next unread byte. Each advance is checked against the input first, so it
  // never passes in_.size() and in_.substr(pos_) stays valid.
  std::size_t pos_ = 0;
  // The first syntax fault; once it is set, reading stops.
  std::optional<std::string> syntaxError_;
  // The first type fault, reported only when no syntax fault is found.
  std::optional<std::string> typeError_;
};

}  // namespace

common::Result<Config> decodeConfig(std::string_view input) {
  // The decoded texts are copies of parts of the input, so an input that
  // could just be read may still not fit twice.
  try {
    return Decoder(input).run();
  } catch (const std::bad_alloc&) {
    return common::Error("out of memory");
  }
}

}  // namespace varlock
