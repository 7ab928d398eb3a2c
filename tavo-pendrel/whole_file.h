#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pendrel {

// The most a project file or its backup may hold. Real ones hold a few
// kilobytes; the cap keeps a huge or endless file from taking the driver's
// memory and time.
inline constexpr std::size_t kMaxProjectFileBytes = 16u << 20;

struct RegularFile {
  std::string content;
  struct stat status;  // of the file read, a link followed
};

// Reads the regular file `name` (a link to one is followed) whole. Anything
// else (a named pipe, a device, a directory) is refused as "cannot handle
// file %s of type %s" without blocking, and so is a file of more than
// `limit` bytes, which is read no further than that.
common::Result<RegularFile> readRegularFile(const std::string& name, std::size_t limit);

// The new files below are filled while they have no name where the file
// system allows (O_TMPFILE), so that a driver killed meanwhile leaves
// nothing; elsewhere, and for the moment of a rename, they are named
// ".NAME.XXXXXX" beside `name` (six letters or digits).

// Puts `content` in place as `name`, with permission bits `mode`, so that
// `name` is never seen empty or half written: the content goes whole into a
// new file beside it, flushed to disk, which then replaces `name` (the entry
// itself: a link there is replaced, not written through). On failure `name`
// is as it was.
common::Status replaceFile(const std::string& name, std::string_view content, mode_t mode);

// Creates `name` holding `content`, with permission bits `mode`, all at once
// and only if no entry of that name exists: one made meanwhile by another is
// kept, and that is no error. On failure nothing is created.
common::Status createFileOnce(const std::string& name, std::string_view content, mode_t mode);

// Removes what an earlier driver, killed while it wrote, left of its new
// files beside `name`: entries named ".NAME.XXXXXX" (six letters or
// digits) that are regular files of this process's user. Anything else of
// that name is left alone.
common::Status removeStaleTemporaries(const std::string& name);

}  // namespace pendrel
