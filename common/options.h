#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/writer.h"

namespace common {

// The command-line option parser shared by the programs.
//
// Syntax: options begin with one or two dashes; a non-boolean option takes its
// value after '=' or from the next argument (even one that begins with a dash);
// a boolean option stands alone or takes "=value" (1 t T true TRUE True,
// 0 f F false FALSE False). Integers are signed 64-bit decimal, or with the
// prefixes 0x, 0o, 0b or a bare leading 0 (octal). Parsing stops at the first
// non-option argument (a lone "-" is one) or after "--", which is consumed.
// "-h", "-help" and "--help" ask for the usage text unless such an option is
// registered. A repeated option keeps its last value; a value option's setter
// is called once per occurrence.
//
// Problems are reported, never acted on: `parse` writes the one-line
// diagnostic and then the usage text to `output` and returns `failed`.
// Diagnostics, byte for byte:
//   "flag provided but not defined: -NAME"
//   "flag needs an argument: -NAME"
//   "invalid boolean value %q for -NAME: parse error"
//   "invalid value %q for flag -NAME: <setter's error message>"
//       (integers: "parse error" or "value out of range")
//   "bad flag syntax: ARG"
class OptionParser {
 public:
  enum class Outcome { parsed, help, failed };

  // `usageHeader` is written before the option entries when usage is shown,
  // e.g. "Usage: tavo-session <options> <program> <program-args>\n\n...Options:\n".
  OptionParser(Writer& output, std::string usageHeader);

  // Registration order is kept for nothing visible: entries are listed
  // sorted by name in byte order. `target` must outlive the parser and is
  // set to `defaultValue` at registration.
  void addString(std::string name, std::string* target, std::string defaultValue, std::string help);
  void addInt(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string help);
  void addBool(std::string name, bool* target, bool defaultValue, std::string help);
  // A value of the kind word "value": `set` parses one occurrence; its error
  // message appears after "invalid value %q for flag -NAME: ".
  void addValue(std::string name, std::function<Status(const std::string&)> set, std::string help);

  Outcome parse(const std::vector<std::string>& arguments);

  // Arguments left after the options (the program and its arguments).
  const std::vector<std::string>& remaining() const noexcept { return remaining_; }
  // Whether the option appeared on the command line at all.
  bool wasGiven(const std::string& name) const { return given_.count(name) != 0; }

  // The usage header followed by one entry per option:
  //   "  -NAME" [" KIND"] then "\t" for a one-letter boolean, else "\n    \t",
  //   the help text, " (default \"x\")" for a non-empty string default or
  //   " (default N)" for a non-zero integer default (true for booleans), "\n".
  std::string usage() const;

 private:
  struct Option;
  Writer& output_;
  std::string usageHeader_;
  std::map<std::string, std::shared_ptr<Option>> options_;
  std::set<std::string> given_;
  std::vector<std::string> remaining_;
};

}  // namespace common
