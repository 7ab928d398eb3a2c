// Record decoding on arbitrary bytes: never crashes, and whatever it accepts
// decodes to valid UTF-8 texts and is unchanged by white space around it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "varlock/record.h"
#include "varlock/utf8.h"

namespace {

void requireValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const varlock::Utf8Decoded decoded = varlock::decodeUtf8(text);
    if (!decoded.valid) std::abort();
    text.remove_prefix(decoded.length);
  }
}

bool sameConfig(const varlock::Config& a, const varlock::Config& b) {
  if (a.Stdin != b.Stdin || a.Environment.size() != b.Environment.size()) return false;
  for (std::size_t i = 0; i < a.Environment.size(); ++i) {
    if (a.Environment[i].Name != b.Environment[i].Name ||
        a.Environment[i].Value != b.Environment[i].Value) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = varlock::decodeConfig(input);
  auto padded = varlock::decodeConfig(" \r\n" + std::string(input) + "\t ");
  if (config.ok() != padded.ok()) std::abort();
  if (!config.ok()) {
    if (config.error().message().empty()) std::abort();
    return 0;
  }
  requireValidUtf8(config->Stdin);
  for (const varlock::EnvironmentValue& value : config->Environment) {
    requireValidUtf8(value.Name);
    requireValidUtf8(value.Value);
  }
  if (!sameConfig(config.value(), padded.value())) std::abort();
  return 0;
}
