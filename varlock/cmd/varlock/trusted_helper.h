#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace varlock {

// Opens the helper at `path` (absolute) for executing, once it and every
// directory above it have been found to be such that only root could have
// put it there: each owned by root and writable by no one else, none a
// symbolic link, the helper a regular file. A directory writable by others
// passes only when it is sticky (as /tmp is): there nobody but root may
// rename or remove what root owns in it, and whatever someone else puts
// there is theirs and fails the check in turn. Each part is opened from the
// one above it and examined through its descriptor, so what is checked is
// what the returned descriptor (O_PATH, close-on-exec) executes.
//
// nullopt when nothing is installed there (a part of the path is missing,
// or is not a directory where one is needed). Errors are the whole message
// after "Error: ", naming the helper, the part at fault and what is wrong.
common::Result<std::optional<common::UniqueFd>> openTrustedHelper(const std::string& path);

}  // namespace varlock
