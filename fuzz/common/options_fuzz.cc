// The option parser on arbitrary argument lists (NUL-separated in the input):
// never crashes, and each outcome leaves the output and the remaining
// arguments in the documented shape.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/options.h"

namespace {

// Aborting turns a broken property into a crash that the fuzzer records.
void check(bool condition) {
  if (!condition) std::abort();
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are split at NUL bytes. The vector starts with one empty argument for the first
  // bytes, and consecutive NULs yield empty arguments.
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back() += static_cast<char>(data[i]);
    }
  }
  // An empty input means no arguments at all, not one empty argument.
  if (size == 0) arguments.clear();

  common::StringWriter output;
  common::OptionParser parser(output, "Usage: fuzz\n");
  std::string text, longName;
  std::int64_t number = 0;
  bool flag = false, longFlag = false;
  int values = 0;
  parser.addString("a", &text, "default", "A text.");
  parser.addString("r-long-name", &longName, "", "A text with a long name.");
  parser.addInt("n", &number, 1, "A number.");
  parser.addBool("v", &flag, false, "A flag.");
  parser.addBool("long-flag", &longFlag, true, "A flag with a long name.");
  parser.addValue(
      "b",
      [&](const std::string& value) -> common::Status {
        if (value.empty()) return common::Error("empty");
        ++values;
        return {};
      },
      "A value.");

  // The usage text is captured before parsing so it can be compared with what the help and failure
  // outcomes write.
  const std::string usage = parser.usage();
  switch (parser.parse(arguments)) {
    case common::OptionParser::Outcome::parsed: {
      check(output.text().empty());
      const auto& remaining = parser.remaining();
      // The remaining arguments must be exactly a suffix of the input.
      check(remaining.size() <= arguments.size());
      for (std::size_t i = 0; i < remaining.size(); ++i) {
        check(remaining[i] == arguments[arguments.size() - remaining.size() + i]);
      }
      // What stopped the options is a non-option, or "--" was consumed before it.
      if (!remaining.empty()) {
        const std::string& first = remaining.front();
        std::size_t index = arguments.size() - remaining.size();
        bool afterSeparator = index > 0 && arguments[index - 1] == "--";
        // A remaining argument may start with '-' only if it is "-" alone or comes right after a
        // consumed "--".
        check(afterSeparator || first.size() < 2 || first[0] != '-');
      }
      break;
    }
    case common::OptionParser::Outcome::help:
      check(output.text() == usage);
      break;
    case common::OptionParser::Outcome::failed: {
      const std::string& written = output.text();
      // A failure writes one error line ending in a newline, followed by the whole usage text.
      check(written.size() > usage.size());
      check(written.compare(written.size() - usage.size(), usage.size(), usage) == 0);
      std::string line = written.substr(0, written.size() - usage.size());
      check(line.back() == '\n');
      check(startsWith(line, "flag provided but not defined: -") ||
            startsWith(line, "flag needs an argument: -") ||
            startsWith(line, "invalid boolean value \"") || startsWith(line, "invalid value \"") ||
            startsWith(line, "bad flag syntax: "));
      break;
    }
  }
  return 0;
}
