/*
 * Lists a directory that is already open as a descriptor. It reads raw getdents64 records from
 * offset zero, skips "." and "..", and returns the rest sorted by name.
 */
#include "tavo-pendrel/open_directory.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pendrel {

common::Result<std::vector<Listed>> listOpenDirectory(int directory, const std::string& path) {
  // Rewinding lets a descriptor that was read before still list from its start.
  if (::lseek(directory, 0, SEEK_SET) != 0) return common::Error::fromErrno(errno, "seek " + path);
  std::vector<Listed> entries;
  // Aligned for dirent64, so that a record cast at any offset inside the buffer is properly
  // aligned.
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    ssize_t got = ::getdents64(directory, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "readdir " + path);
    }
    if (got == 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      // Records vary in length, and d_reclen steps to the next one.
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      entries.push_back(Listed{name, entry->d_type});
    }
  }
  // std::string's less-than compares by bytes.
  std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return entries;
}

}  // namespace pendrel
