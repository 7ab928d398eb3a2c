// Record decoding on arbitrary bytes: never crashes, and whatever it accepts
// decodes to valid UTF-8 texts, is unchanged by white space around it, and
// reads back the same once written out by another JSON encoder. Whether the
// input is well-formed JSON at all agrees with that other library's parser.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "varlock/record.h"

namespace {

bool sameConfig(const varlock::Config& a, const varlock::Config& b) {
  if (a.standardInput != b.standardInput || a.environment.size() != b.environment.size()) return false;
  for (std::size_t i = 0; i < a.environment.size(); ++i) {
    if (a.environment[i].name != b.environment[i].name ||
        a.environment[i].value != b.environment[i].value) {
      return false;
    }
  }
  return true;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const common::Utf8Decoded decoded = common::decodeUtf8(text);
    if (!decoded.valid) return false;
    text.remove_prefix(decoded.length);
  }
  return true;
}

void requireValidUtf8(std::string_view text) {
  if (!isValidUtf8(text)) std::abort();
}

// Ours reads invalid UTF-8 and unpaired surrogate escapes as U+FFFD and
// refuses a byte order mark and any NUL byte outside a string; the other
// parser refuses the first two, skips the third and ends its input at the
// fourth. Elsewhere the two must agree on what is JSON.
bool bothParsersApply(std::string_view input) {
  if (!isValidUtf8(input) || input.starts_with("\xEF\xBB\xBF") || input.find('\0') != std::string_view::npos) {
    return false;
  }
  for (std::size_t at = input.find("\\u"); at != std::string_view::npos; at = input.find("\\u", at + 1)) {
    if (at + 3 < input.size() && (input[at + 2] == 'd' || input[at + 2] == 'D')) {
      const char next = input[at + 3];
      if ((next >= '8' && next <= '9') || (next >= 'a' && next <= 'f') || (next >= 'A' && next <= 'F')) {
        return false;
      }
    }
  }
  return true;
}

// The other parser also refuses a number beyond the range of a double,
// which is well-formed JSON.
bool mayHoldHugeNumber(std::string_view input) {
  std::size_t digits = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] >= '0' && input[i] <= '9') {
      if (++digits >= 300) return true;
      if (i + 1 < input.size() && (input[i + 1] == 'e' || input[i + 1] == 'E')) return true;
    } else {
      digits = 0;
    }
  }
  return false;
}

void checkSameJsonGrammar(std::string_view input, const common::Result<varlock::Config>& config) {
  if (!bothParsersApply(input)) return;
  const std::string message = config.ok() ? "" : config.error().message();
  // Ours limits nesting depth; the other does not.
  if (message.starts_with("nesting deeper")) return;
  const bool syntaxFault = message.starts_with("unexpected ");
  const bool accepted = nlohmann::json::accept(input);
  if (accepted && syntaxFault) std::abort();
  if (!accepted && !syntaxFault && !mayHoldHugeNumber(input)) std::abort();
}

nlohmann::json toJson(const varlock::Config& config) {
  nlohmann::json environment = nlohmann::json::array();
  for (const varlock::EnvironmentValue& value : config.environment) {
    environment.push_back({{"Name", value.name}, {"Value", value.value}});
  }
  return {{"Environment", environment}, {"Stdin", config.standardInput}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = varlock::decodeConfig(input);
  auto padded = varlock::decodeConfig(" \r\n" + std::string(input) + "\t ");
  if (config.ok() != padded.ok()) std::abort();
  checkSameJsonGrammar(input, config);
  if (!config.ok()) {
    if (config.error().message().empty()) std::abort();
    return 0;
  }
  requireValidUtf8(config->standardInput);
  for (const varlock::EnvironmentValue& value : config->environment) {
    requireValidUtf8(value.name);
    requireValidUtf8(value.value);
  }
  if (!sameConfig(config.value(), padded.value())) std::abort();
  // Escaping everything but ASCII or nothing: both must read back the same.
  for (bool ensureAscii : {false, true}) {
    auto again = varlock::decodeConfig(toJson(config.value()).dump(-1, ' ', ensureAscii));
    if (!again.ok() || !sameConfig(config.value(), again.value())) std::abort();
  }
  return 0;
}
