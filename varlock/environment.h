#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varlock {

// The name of an environment entry: the text before its first '=' (the
// whole text when it has none).
std::string_view environmentName(std::string_view entry) noexcept;

// Keeps, for each name, only the last entry, the kept entries staying in
// their relative order; names compare case-sensitively. Entries that are
// dropped are wiped, since they may hold decrypted values.
std::vector<std::string> dedupEnvironment(std::vector<std::string> entries);

// The value of the last entry named `name`, if any.
const std::string* lookupEnvironment(const std::vector<std::string>& entries,
                                     std::string_view name) noexcept;

}  // namespace varlock
