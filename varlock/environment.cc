#include "varlock/environment.h"

#include <unordered_map>

#include "varlock/wipe.h"

namespace varlock {

std::string_view environmentName(std::string_view entry) noexcept {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> dedupEnvironment(std::vector<std::string> entries) {
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) last[environmentName(entries[i])] = i;

  // Decided before anything moves, since the map's keys view the entries.
  std::vector<bool> keep(entries.size(), false);
  for (const auto& [name, index] : last) keep[index] = true;

  std::vector<std::string> kept;
  kept.reserve(last.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(entries[i]));
  }
  // Moved-from entries may keep short texts in their inline buffers.
  for (std::string& entry : entries) wipe(entry);
  return kept;
}

const std::string* lookupEnvironment(const std::vector<std::string>& entries,
                                     std::string_view name) noexcept {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (environmentName(*it) == name) return &*it;
  }
  return nullptr;
}

}  // namespace varlock
