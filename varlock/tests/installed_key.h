#pragma once

// Laying out a launcher key and its programs as the package installs them.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "varlock/tests/sealing.h"

namespace varlock::testing {

// A group that no account on this host has, the first free one counting
// down from `highest`; 0 when there is none. Test programs that may run at
// the same time start from different numbers.
inline gid_t unusedGroup(gid_t highest) {
  for (gid_t group = highest; group > 60000; --group) {
    if (::getgrgid(group) == nullptr) return group;
  }
  return 0;
}

// The key file's text for `key`.
inline std::string keyText(const KeyBytes& key) {
  return toBase64({reinterpret_cast<const char*>(key.data()), key.size()}) + "\n";
}

inline void ownAndMode(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  // chown first: it clears the set-group-ID bit that chmod sets.
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

}  // namespace varlock::testing
