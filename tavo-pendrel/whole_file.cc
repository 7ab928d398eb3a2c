#include "tavo-pendrel/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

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

// Where the new files beside `name` go, and how they are named while they
// have a name: ".BASE.XXXXXX", as mkostemp makes them.
struct Beside {
  std::string directory;  // empty, or ending in '/'
  std::string base;

  explicit Beside(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    directory = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    base = slash == std::string::npos ? name : name.substr(slash + 1);
  }
  std::string pattern() const { return directory + "." + base + ".XXXXXX"; }
};

constexpr std::string_view kNameLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLetters = 6;

// The pattern with its X's replaced by random letters and digits.
common::Result<std::string> randomName(const Beside& beside) {
  unsigned char bytes[kRandomLetters];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return common::Error::fromErrno(errno, "getrandom");
  }
  std::string name = beside.pattern();
  for (std::size_t i = 0; i < kRandomLetters; ++i) {
    name[name.size() - kRandomLetters + i] = kNameLetters[bytes[i] % kNameLetters.size()];
  }
  return name;
}

// A new file beside `name`, open to its owner only. Where the file system
// can make one it has no name until it is complete (O_TMPFILE), so that a
// driver killed meanwhile leaves nothing behind; elsewhere it is created
// under a name nobody else chose (mkostemp creates it exclusively, so
// neither a file nor a link put there in advance is ever opened).
struct Temporary {
  common::UniqueFd fd;
  std::string path;  // empty while it has no name
  std::string shownAs;

  Temporary() = default;
  Temporary(Temporary&& other) noexcept { *this = std::move(other); }
  // The name goes with the file: only one of the two ever removes it.
  Temporary& operator=(Temporary&& other) noexcept {
    removeName();
    fd = std::move(other.fd);
    path = std::exchange(other.path, {});
    shownAs = std::move(other.shownAs);
    return *this;
  }
  ~Temporary() { removeName(); }

  // A named one not taken into place is removed.
  void removeName() noexcept {
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
};

enum class Naming { unnamed, named };

common::Result<Temporary> createBeside(const std::string& name, Naming naming) {
  const Beside beside(name);
  Temporary file;
  if (naming == Naming::unnamed) {
    const std::string directory = beside.directory.empty() ? "." : beside.directory;
    file.fd.reset(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    file.shownAs = "a new file beside " + name;
  } else {
    std::string pattern = beside.pattern();
    file.fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.fd.valid()) file.path = file.shownAs = std::move(pattern);
  }
  if (!file.fd.valid()) return common::Error::fromErrno(errno, "create a new file beside " + name);
  return file;
}

// The outcome of a step with a new file; `unsupported` when it could not be
// unnamed here (a file system or kernel without O_TMPFILE, no /proc to
// link it through without CAP_DAC_READ_SEARCH), so that the step is taken
// again with a named file.
struct Attempt {
  common::Status status;
  bool unsupported = false;

  Attempt() = default;
  Attempt(common::Status done) : status(std::move(done)) {}
  Attempt(common::Error failure) : status(std::move(failure)) {}
  static Attempt notHere() {
    Attempt attempt;
    attempt.unsupported = true;
    return attempt;
  }
};

bool unsupportedHere(const common::Error& error, Naming naming) {
  const int code = error.systemErrno();
  return naming == Naming::unnamed && (code == EOPNOTSUPP || code == EISDIR || code == EINVAL);
}

// Gives the unnamed file `file` the name `path`, which must be free:
// EEXIST where an entry of that name exists.
common::Status linkUnnamed(const Temporary& file, const std::string& path) {
  if (::linkat(file.fd.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return {};
  // Without CAP_DAC_READ_SEARCH the kernel answers ENOENT; the link through
  // /proc needs no privilege.
  if (errno == ENOENT) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  }
  return common::Error::fromErrno(errno, "link " + file.shownAs + " as " + path);
}

// Writes `content` into the new file, gives it `mode` (after the bytes, as a
// write clears the set-user-ID bit) and flushes it to disk, so that once it
// takes its final name it holds all of `content` even after a crash.
common::Status fill(Temporary& file, std::string_view content, mode_t mode) {
  common::Status written = writeAll(file.fd.get(), content, file.shownAs);
  if (!written) return written;
  if (::fchmod(file.fd.get(), mode & 07777) != 0) return common::Error::fromErrno(errno, "chmod " + file.shownAs);
  if (::fsync(file.fd.get()) != 0) return common::Error::fromErrno(errno, "fsync " + file.shownAs);
  return {};
}

common::Status closeChecked(Temporary& file) {
  if (::close(file.fd.release()) != 0) return common::Error::fromErrno(errno, "close " + file.shownAs);
  return {};
}

// Creates the new file beside `name` as `file` and fills it.
Attempt createFilled(const std::string& name, std::string_view content, mode_t mode, Naming naming,
                     Temporary& file) {
  auto created = createBeside(name, naming);
  if (!created) {
    if (unsupportedHere(created.error(), naming)) return Attempt::notHere();
    return std::move(created).error();
  }
  file = std::move(created).value();
  return fill(file, content, mode);
}

Attempt replaceWith(const std::string& name, std::string_view content, mode_t mode, Naming naming) {
  Temporary temporary;
  Attempt filled = createFilled(name, content, mode, naming, temporary);
  if (filled.unsupported || !filled.status) return filled;
  if (naming == Naming::unnamed) {
    // A rename needs a name: the file takes one for that moment only, and a
    // driver killed in it leaves a name that the next run removes.
    const Beside beside(name);
    for (int attempt = 0;; ++attempt) {
      auto path = randomName(beside);
      if (!path) return std::move(path).error();
      common::Status linked = linkUnnamed(temporary, *path);
      if (linked) {
        temporary.path = temporary.shownAs = std::move(path).value();
        break;
      }
      if (linked.error().systemErrno() == ENOENT) return Attempt::notHere();
      if (linked.error().systemErrno() != EEXIST || attempt == 100) return linked;
    }
  }
  common::Status closed = closeChecked(temporary);
  if (!closed) return closed;
  if (::rename(temporary.path.c_str(), name.c_str()) != 0) {
    return common::Error::fromErrno(errno, "rename " + temporary.path + " to " + name);
  }
  temporary.path.clear();
  return {};
}

Attempt createOnceWith(const std::string& name, std::string_view content, mode_t mode, Naming naming) {
  Temporary temporary;
  Attempt filled = createFilled(name, content, mode, naming, temporary);
  if (filled.unsupported || !filled.status) return filled;
  common::Status closed;
  // A link fails rather than replace an entry of that name.
  if (naming == Naming::unnamed) {
    common::Status linked = linkUnnamed(temporary, name);
    if (!linked && linked.error().systemErrno() == ENOENT) return Attempt::notHere();
    if (!linked && linked.error().systemErrno() != EEXIST) return linked;
    closed = closeChecked(temporary);
  } else {
    closed = closeChecked(temporary);
    if (closed && ::link(temporary.path.c_str(), name.c_str()) != 0 && errno != EEXIST) {
      return common::Error::fromErrno(errno, "link " + temporary.path + " to " + name);
    }
  }
  return closed;
}

// Each step first with an unnamed file, then, where this system cannot have
// one, with a named one.
template <typename Step>
common::Status withNewFile(Step&& step) {
  Attempt unnamed = step(Naming::unnamed);
  if (!unnamed.unsupported) return std::move(unnamed.status);
  return std::move(step(Naming::named).status);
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
  return withNewFile([&](Naming naming) { return replaceWith(name, content, mode, naming); });
}

common::Status createFileOnce(const std::string& name, std::string_view content, mode_t mode) {
  return withNewFile([&](Naming naming) { return createOnceWith(name, content, mode, naming); });
}

common::Status removeStaleTemporaries(const std::string& name) {
  const Beside beside(name);
  const std::string directory = beside.directory.empty() ? "." : beside.directory;
  common::UniqueFd listed(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.valid()) return common::Error::fromErrno(errno, "open " + directory);
  DIR* stream = ::fdopendir(listed.get());
  if (stream == nullptr) return common::Error::fromErrno(errno, "open " + directory);
  listed.release();
  const std::string prefix = "." + beside.base + ".";
  common::Status removed;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) removed = common::Error::fromErrno(errno, "readdir " + directory);
      break;
    }
    const std::string_view entryName = entry->d_name;
    if (entryName.size() != prefix.size() + kRandomLetters || !entryName.starts_with(prefix) ||
        entryName.substr(prefix.size()).find_first_not_of(kNameLetters) != std::string_view::npos) {
      continue;
    }
    struct stat status {};
    if (::fstatat(::dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
    if (::unlinkat(::dirfd(stream), entry->d_name, 0) != 0 && errno != ENOENT && removed) {
      removed = common::Error::fromErrno(errno, "unlink " + beside.directory + std::string(entryName));
    }
  }
  ::closedir(stream);
  return removed;
}

}  // namespace pendrel
