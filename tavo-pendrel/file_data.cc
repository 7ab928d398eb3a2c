#include "tavo-pendrel/file_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace pendrel {
namespace {

common::Error cutShort(int from, const std::string& source, off_t size) {
  struct stat now {};
  const std::string nowText = ::fstat(from, &now) == 0 ? std::to_string(now.st_size) + " now" : "fewer now";
  return common::Error("read " + source + ": cut short while it was copied (" + std::to_string(size) +
                       " bytes when opened, " + nowText + ")");
}

// Copies the bytes from `start` to `end` of `from` to the same place in
// `to`. The source ending before `end` is a source cut short from `size`.
common::Status copyRegion(int from, const std::string& source, off_t start, off_t end, off_t size, int to,
                          const std::string& target) {
  char buffer[64 * 1024];
  for (off_t offset = start; offset < end;) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(sizeof buffer, end - offset));
    const ssize_t got = ::pread(from, buffer, wanted, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "read " + source);
    }
    if (got == 0) return cutShort(from, source, size);
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::pwrite(to, buffer + done, static_cast<std::size_t>(got - done), offset + done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return common::Error::fromErrno(errno, "write " + target);
      }
      done += put;
    }
    offset += got;
  }
  return {};
}

}  // namespace

common::Status copyFileData(int from, const std::string& source, const struct stat& opened, int to,
                            const std::string& target) {
  const off_t size = opened.st_size;
  // A file whose blocks cover its size has no hole worth keeping: it is
  // copied in one run, without asking where its data lies (the small files
  // of a render output, one read and one write each).
  if (opened.st_blocks * off_t{512} >= size) return copyRegion(from, source, 0, size, size, to, target);
  off_t offset = 0;
  while (offset < size) {
    const off_t data = ::lseek(from, offset, SEEK_DATA);
    if (data < 0) {
      // No data up to the end: a hole, or a file shorter than that now.
      if (errno == ENXIO) break;
      // A file system that cannot tell: the rest is copied as data.
      if (errno == EINVAL || errno == EOPNOTSUPP) return copyRegion(from, source, offset, size, size, to, target);
      return common::Error::fromErrno(errno, "seek " + source);
    }
    if (data >= size) break;
    const off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) return common::Error::fromErrno(errno, "seek " + source);
    // A file system that answers against the rules (data before the offset
    // asked for, a hole where the data begins) gets the rest copied as
    // data, so that the copy always moves on.
    if (data < offset || hole <= data) return copyRegion(from, source, offset, size, size, to, target);
    const off_t end = std::min(hole, size);
    common::Status copied = copyRegion(from, source, data, end, size, to, target);
    if (!copied) return copied;
    offset = end;
  }
  // What was not read is a hole, or was lost from a source cut short.
  struct stat now {};
  if (::fstat(from, &now) != 0) return common::Error::fromErrno(errno, "stat " + source);
  if (now.st_size < size) return cutShort(from, source, size);
  if (::ftruncate(to, size) != 0) return common::Error::fromErrno(errno, "truncate " + target);
  return {};
}

}  // namespace pendrel
