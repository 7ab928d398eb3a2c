#include "tavo-pendrel/whole_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"
#include "tavo-pendrel/output_copy.h"

namespace pendrel {
namespace {

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1u << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

common::Error tooLarge(const std::string& name, std::size_t limit) {
  return common::Error("read " + name + ": larger than " + sizeText(limit) + ", the most a project file may hold");
}

common::Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "write " + name);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// A new file beside `name`, open to its owner only, under a name nobody
// else chose: mkostemp creates it exclusively, so neither a file nor a link
// put there in advance is ever opened.
struct Temporary {
  common::UniqueFd fd;
  std::string path;
};

common::Result<Temporary> createBeside(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string pattern = directory + "." + base + ".XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return common::Error::fromErrno(errno, "create a new file beside " + name);
  return Temporary{common::UniqueFd(fd), std::move(pattern)};
}

// Writes `content` into the new file, gives it `mode` (after the bytes, as a
// write clears the set-user-ID bit) and flushes it to disk, so that once it
// takes its final name it holds all of `content` even after a crash.
common::Status fill(Temporary& file, std::string_view content, mode_t mode) {
  common::Status written = writeAll(file.fd.get(), content, file.path);
  if (!written) return written;
  if (::fchmod(file.fd.get(), mode & 07777) != 0) return common::Error::fromErrno(errno, "chmod " + file.path);
  if (::fsync(file.fd.get()) != 0) return common::Error::fromErrno(errno, "fsync " + file.path);
  if (::close(file.fd.release()) != 0) return common::Error::fromErrno(errno, "close " + file.path);
  return {};
}

}  // namespace

common::Result<RegularFile> readRegularFile(const std::string& name, std::size_t limit) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  common::UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return common::Error::fromErrno(errno, "open " + name);
  RegularFile read{{}, {}};
  if (::fstat(file.get(), &read.status) != 0) return common::Error::fromErrno(errno, "stat " + name);
  if (!S_ISREG(read.status.st_mode)) {
    return common::Error("cannot handle file " + name + " of type " + modeString(read.status.st_mode));
  }
  if (read.status.st_size < 0 || static_cast<std::size_t>(read.status.st_size) > limit) return tooLarge(name, limit);
  read.content.reserve(static_cast<std::size_t>(read.status.st_size));
  // The file may grow while it is read: one byte past the limit tells.
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t room = std::min(sizeof buffer, limit + 1 - read.content.size());
    ssize_t got = ::read(file.get(), buffer, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "read " + name);
    }
    if (got == 0) return read;
    read.content.append(buffer, static_cast<std::size_t>(got));
    if (read.content.size() > limit) return tooLarge(name, limit);
  }
}

common::Status replaceFile(const std::string& name, std::string_view content, mode_t mode) {
  auto temporary = createBeside(name);
  if (!temporary) return std::move(temporary).error();
  common::Status filled = fill(*temporary, content, mode);
  if (filled && ::rename(temporary->path.c_str(), name.c_str()) != 0) {
    filled = common::Error::fromErrno(errno, "rename " + temporary->path + " to " + name);
  }
  if (!filled) ::unlink(temporary->path.c_str());
  return filled;
}

common::Status createFileOnce(const std::string& name, std::string_view content, mode_t mode) {
  auto temporary = createBeside(name);
  if (!temporary) return std::move(temporary).error();
  common::Status filled = fill(*temporary, content, mode);
  // A hard link fails rather than replace an entry of that name.
  if (filled && ::link(temporary->path.c_str(), name.c_str()) != 0 && errno != EEXIST) {
    filled = common::Error::fromErrno(errno, "link " + temporary->path + " to " + name);
  }
  ::unlink(temporary->path.c_str());
  return filled;
}

}  // namespace pendrel
