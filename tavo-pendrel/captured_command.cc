/*
 * Helpers for running helper commands: capture a child's output with standard input from the null
 * device, pin a bare executable name to the working directory, and trim whitespace.
 */
#include "tavo-pendrel/captured_command.h"

#include <utility>

namespace pendrel {

CapturedCommand runCaptured(common::Command command, bool combined) {
  command.in = common::Stdio::nullDevice();
  auto ran = common::output(std::move(command), combined);
  // A start failure yields empty output with that error.
  if (!ran) return {std::string(), std::move(ran).error()};
  return {std::move(ran->text), std::move(ran->status)};
}

std::string checkedExecutable(const std::string& binary) {
  if (binary.find('/') != std::string::npos) return binary;
  return "./" + binary;
}

std::string trimSpace(const std::string& text) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace pendrel
