#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

#include "common/error.h"

namespace varlock {

// Whoever started this process, by its real IDs: the user and groups that
// the content varlock runs will hold. A set-group-ID group held by this
// process is not among them.
struct Caller {
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;  // supplementary

  static common::Result<Caller> current();
};

// Whether the permission bits of a file with status `info` let `caller`
// read it: the caller owns it (and may give itself the right at any time),
// or the file's group is one of the caller's and may read it, or others may
// read it. Root reads every file.
bool permissionBitsLetRead(const struct stat& info, const Caller& caller) noexcept;

}  // namespace varlock
