#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varlock {

// One variable to add to the child's environment.
struct EnvironmentValue {
  std::string name;   // used unchanged: neither validated nor trimmed
  std::string value;  // the sealed value, base64 text
};

// The record that the server writes to the launcher's standard input.
struct Config {
  std::vector<EnvironmentValue> environment;  // appended in this order
  std::string standardInput;                  // the child's whole standard input
};

// Decodes `input` as exactly one JSON value (white space around it allowed)
// into a Config. Object keys select fields by Unicode simple case folding;
// the later of two keys for one field wins; unknown keys are ignored. `null`
// leaves a text field alone and empties `Environment`. A value of the wrong
// JSON type fails the whole record, but only once the whole input is known
// to be well-formed JSON, so a syntax fault is the one reported. Bytes inside
// strings that are not valid UTF-8, and unpaired surrogate escapes, decode to
// U+FFFD. The error message describes the fault without quoting values;
// running out of memory is the fault "out of memory".
common::Result<Config> decodeConfig(std::string_view input);

}  // namespace varlock
