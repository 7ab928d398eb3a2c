#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"

namespace pendrel {

// Copies the data of the regular file open at `from`, whose status when it
// was opened is `opened`, into the empty file open at `to`, as far as the
// size it had then: bytes appended to it since are not copied, and a file
// that turns out shorter fails the copy ("read SOURCE: cut short while it
// was copied (N bytes when opened, M now)"). Only the data of a sparse file
// is read and written, its holes staying holes in the target, so a file
// costs the target the blocks it costs its source. `source` and `target`
// name the two in messages.
common::Status copyFileData(int from, const std::string& source, const struct stat& opened, int to,
                            const std::string& target);

}  // namespace pendrel
