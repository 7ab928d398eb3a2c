/*
 * Implements the option parser. Each add call sets the caller's target to its default at once and
 * stores an Option under its name in a sorted map, with a setter closure that parses one text
 * value into that target. parse walks the arguments front to back: it looks each flag up, feeds
 * its value to the setter and records the name as given, and the first problem writes a diagnostic
 * plus usage and stops. usage renders the map in key order.
 */
#include "common/options.h"

#include <limits>

#include "common/quote.h"

namespace common {

// kind picks the type word shown in usage and whether parse needs a value; set applies one
// occurrence and returns an error when the text does not parse.
struct OptionParser::Option {
  enum class Kind { string, integer, boolean, value };
  Kind kind;
  std::string help;
  std::string defaultText;  // as shown after "(default ", empty for the zero value
  std::function<Status(const std::string&)> set;
};

namespace {

// Built once, on first call, and shared by every setter that fails.
const Error& parseError() {
  static const Error kError("parse error");
  return kError;
}

const Error& rangeError() {
  static const Error kError("value out of range");
  return kError;
}

// Signed 64-bit integer: optional sign, then decimal, or 0x/0X hex, 0o/0O or
// a bare leading 0 octal, 0b/0B binary. Digits are read left to right; the
// first problem met (a digit outside the base, or an overflow) decides the error.
Result<std::int64_t> parseInteger(const std::string& text) {
  std::string_view digits = text;
  if (digits.empty()) return parseError();
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return parseError();
  unsigned base = 10;
  if (digits[0] == '0') {
    // A prefix letter counts only when a digit can follow it. "0x" alone has size 2, takes the
    // bare-0 octal branch and then fails on 'x'. A lone "0" leaves no digits and yields 0. Or-ing
    // with 0x20 folds upper case.
    char marker = digits.size() >= 3 ? static_cast<char>(digits[1] | 0x20) : '\0';
    if (marker == 'x') {
      base = 16, digits.remove_prefix(2);
    } else if (marker == 'o') {
      base = 8, digits.remove_prefix(2);
    } else if (marker == 'b') {
      base = 2, digits.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "017" is 15 and "09" fails on 9.
      base = 8, digits.remove_prefix(1);
    }
  }
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return parseError();
    }
    if (digit >= base) return parseError();
    // Checked before multiplying, since the next step would wrap past 2^64-1; that is a range
    // error, not a parse error.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return rangeError();
    magnitude = magnitude * base + digit;
  }
  // 2^63 is accepted only with a minus sign, as INT64_MIN; negating it as int64 would overflow,
  // hence the separate branch.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return rangeError();
    return magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= kLimit) return rangeError();
  return static_cast<std::int64_t>(magnitude);
}

// Only these six spellings each way; "yes" or "" gives nullopt.
std::optional<bool> parseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

OptionParser::OptionParser(Writer& output, std::string usageHeader)
    : output_(output), usageHeader_(std::move(usageHeader)) {}

void OptionParser::addString(std::string name, std::string* target, std::string defaultValue,
                             std::string help) {
  *target = defaultValue;
  auto option = std::make_shared<Option>();
  option->kind = Option::Kind::string;
  option->help = std::move(help);
  // Only a non-empty default is shown in usage, and it is quoted.
  if (!defaultValue.empty()) option->defaultText = quote(defaultValue);
  option->set = [target](const std::string& value) -> Status {
    *target = value;
    return {};
  };
  options_[std::move(name)] = std::move(option);
}

void OptionParser::addInt(std::string name, std::int64_t* target, std::int64_t defaultValue,
                          std::string help) {
  *target = defaultValue;
  auto option = std::make_shared<Option>();
  option->kind = Option::Kind::integer;
  option->help = std::move(help);
  // A zero default leaves defaultText empty, so usage prints no "(default ...)" for it.
  if (defaultValue != 0) option->defaultText = std::to_string(defaultValue);
  option->set = [target](const std::string& value) -> Status {
    Result<std::int64_t> parsed = parseInteger(value);
    if (!parsed) return parsed.error();
    *target = parsed.value();
    return {};
  };
  options_[std::move(name)] = std::move(option);
}

void OptionParser::addBool(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  auto option = std::make_shared<Option>();
  option->kind = Option::Kind::boolean;
  option->help = std::move(help);
  if (defaultValue) option->defaultText = "true";
  option->set = [target](const std::string& value) -> Status {
    std::optional<bool> parsed = parseBool(value);
    if (!parsed) return parseError();
    *target = *parsed;
    return {};
  };
  options_[std::move(name)] = std::move(option);
}

void OptionParser::addValue(std::string name, std::function<Status(const std::string&)> set,
                            std::string help) {
  auto option = std::make_shared<Option>();
  option->kind = Option::Kind::value;
  option->help = std::move(help);
  option->set = std::move(set);
  options_[std::move(name)] = std::move(option);
}

OptionParser::Outcome OptionParser::parse(const std::vector<std::string>& arguments) {
  // Cleared first so a failed or help outcome leaves remaining() empty, not stale from an earlier
  // parse.
  remaining_.clear();
  // A diagnostic is one line and then the usage text. A failing write to the
  // output cannot be reported anywhere better, so the outcome stands.
  const auto fail = [&](const std::string& message) {
    (void)output_.write(message + "\n" + usage());
    return Outcome::failed;
  };
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string& argument = arguments[next];
    // A lone "-" or any argument not starting with '-' ends the options and stays in remaining().
    if (argument.size() < 2 || argument[0] != '-') break;
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) {
        ++next;  // "--" ends the options and is consumed
        break;
      }
    }
    std::string name = argument.substr(dashes);
    // Rejects "---x" and "-=v", which would otherwise yield a name starting with '-' or an empty
    // one.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + argument);
    ++next;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-o=a=b" gives o the value "a=b".
    if (std::size_t equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      hasValue = true;
    }
    auto found = options_.find(name);
    if (found == options_.end()) {
      // help and h are checked only after lookup fails, so a registered option with either name
      // parses normally.
      if (name == "help" || name == "h") {
        (void)output_.write(usage());
        return Outcome::help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Option& option = *found->second;
    // A boolean never takes the next argument: "-v left" sets v and leaves "left" as the first
    // remaining argument.
    if (option.kind == Option::Kind::boolean) {
      if (hasValue) {
        if (!option.set(value)) {
          return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
        }
      } else {
        (void)option.set("true");
      }
    } else {
      // The next argument is taken whole, even one starting with a dash.
      if (!hasValue && next < arguments.size()) {
        value = arguments[next++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      if (Status set = option.set(value); !set) {
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " +
                    set.error().message());
      }
    }
    given_.insert(name);
  }
  remaining_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  return Outcome::parsed;
}

std::string OptionParser::usage() const {
  std::string text = usageHeader_;
  // Map order is byte order, so "-r" precedes "-r-package-manager", which precedes "-rv".
  for (const auto& [name, option] : options_) {
    std::string entry = "  -" + name;
    switch (option->kind) {
      case Option::Kind::string: entry += " string"; break;
      case Option::Kind::integer: entry += " int"; break;
      case Option::Kind::value: entry += " value"; break;
      case Option::Kind::boolean: break;
    }
    // A short entry fits before the tab stop; anything longer starts the
    // help text on a line of its own.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : option->help) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry += c;
      }
    }
    if (!option->defaultText.empty()) entry += " (default " + option->defaultText + ")";
    text += entry + "\n";
  }
  return text;
}

}  // namespace common
