#pragma once

// Random secrets for the tests that look for them in a process's memory.

#include <string>
#include <vector>

#include "varlock/tests/launcher_process.h"
#include "varlock/tests/memory_scan.h"
#include "varlock/tests/sealing.h"

namespace varlock::testing {

struct RandomSecrets {
  std::vector<Variable> variables;    // SECRET_<length>, sealed with the key
  std::vector<std::string> expected;  // what the probe prints for each: NAME=plaintext
  SecretPieces pieces;                // their plaintexts, for a memory scan
};

// Random bytes other than NUL and line feed (the probe reports one variable
// a line), of lengths around the small-string and block sizes, sealed with
// `key`.
inline RandomSecrets randomSecrets(const KeyBytes& key) {
  RandomSecrets made;
  for (const std::size_t length : {8, 15, 16, 23, 31, 32, 33, 64, 65, 1000, 4096}) {
    std::string plaintext(length, '\0');
    randombytes_buf(plaintext.data(), plaintext.size());
    for (char& c : plaintext) {
      if (c == '\0' || c == '\n') c = static_cast<char>(0xA5);
    }
    const std::string name = "SECRET_" + std::to_string(length);
    made.variables.push_back({name, seal(key, plaintext)});
    made.expected.push_back(name + "=" + plaintext);
    made.pieces.add(name, plaintext);
  }
  return made;
}

}  // namespace varlock::testing
