#include "tavo-pendrel/output_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "tavo-pendrel/test_directory.h"

namespace pendrel {
namespace {

TEST(OutputCopy, CopiesTreeWithPermissionBitsIntoExistingTarget) {
  TestDirectory source;
  TestDirectory target;
  source.write("index.html", "<html>", 0640);
  source.write("run.sh", "#!/bin/sh\n", 04755);
  source.mkdir("assets", 02750);
  source.write("assets/style.css", "body{}", 0600);
  source.mkdir("assets/empty", 0700);
  target.write("index.html", "an older and longer page", 0600);
  target.write("stale.txt", "left alone");

  ASSERT_TRUE(copyOutput(source.path(), target.path()).ok());

  EXPECT_EQ(readFile(target / "index.html"), "<html>");
  EXPECT_EQ(readFile(target / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(readFile(target / "assets/style.css"), "body{}");
  EXPECT_EQ(readFile(target / "stale.txt"), "left alone");
  EXPECT_EQ(modeOf(target / "index.html") & 07777, 0640u);
  EXPECT_EQ(modeOf(target / "run.sh") & 07777, 04755u);
  EXPECT_EQ(modeOf(target / "assets") & 07777, 02750u);
  EXPECT_EQ(modeOf(target / "assets/style.css") & 07777, 0600u);
  EXPECT_TRUE(S_ISDIR(modeOf(target / "assets/empty")));
}

TEST(OutputCopy, RefusesEntriesThatAreNeitherFilesNorDirectories) {
  struct Case {
    const char* name;
    const char* mode;
  };
  for (const Case& c : {Case{"m-link", "L---------"}, Case{"m-pipe", "p---------"}, Case{"m-socket", "S---------"}}) {
    TestDirectory source;
    TestDirectory target;
    source.write("a.html", "before");
    source.write("z.html", "after");
    std::string special = source / c.name;
    if (c.mode[0] == 'L') {
      ASSERT_EQ(::symlink("a.html", special.c_str()), 0);
    } else if (c.mode[0] == 'p') {
      ASSERT_EQ(::mkfifo(special.c_str(), 0644), 0);
    } else {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      special.copy(address.sun_path, sizeof address.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << special;
      ::close(fd);
    }
    auto copied = copyOutput(source.path(), target.path());
    ASSERT_FALSE(copied.ok()) << c.name;
    EXPECT_EQ(copied.error().message(), "cannot handle file " + special + " of type " + c.mode);
    EXPECT_EQ(readFile(target / "a.html"), "before") << "entries before it in name order are copied";
    EXPECT_EQ(modeOf(target / "z.html"), 0u) << "the copy ends at the refused entry";
    EXPECT_EQ(modeOf(target / c.name), 0u);
  }
}

TEST(OutputCopy, TargetMustBeAnExistingDirectoryAndNotALink) {
  TestDirectory source;
  TestDirectory other;
  source.write("a.html", "x");
  other.mkdir("real");
  other.write("file", "x");
  ASSERT_EQ(::symlink((other / "real").c_str(), (other / "link").c_str()), 0);

  auto missing = copyOutput(source.path(), other / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().systemErrno(), ENOENT);
  EXPECT_EQ(modeOf(other / "missing"), 0u) << "the target is never created";

  for (const char* name : {"link", "file"}) {
    auto refused = copyOutput(source.path(), other / name);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "output " + (other / name) + ": not a directory");
  }
  EXPECT_EQ(modeOf(other / "real/a.html"), 0u);
}

TEST(OutputCopy, CopyFileDoesNotFollowALinkSwappedInForTheSource) {
  TestDirectory directory;
  directory.write("secret", "not to be copied");
  directory.write("page.html", "x");
  struct stat status {};
  ASSERT_EQ(::lstat((directory / "page.html").c_str(), &status), 0);
  // The entry was a regular file when looked at; now it is a link.
  ASSERT_EQ(::unlink((directory / "page.html").c_str()), 0);
  ASSERT_EQ(::symlink("secret", (directory / "page.html").c_str()), 0);

  auto copied = copyFile(directory / "page.html", status, directory / "copy.html");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().systemErrno(), ELOOP);
  EXPECT_EQ(modeOf(directory / "copy.html"), 0u);

  ASSERT_TRUE(copyFile(directory / "page.html", status, directory / "copy.html", SourceLinks::follow).ok());
  EXPECT_EQ(readFile(directory / "copy.html"), "not to be copied");
}

// The copy walks both trees through descriptors: an entry swapped for a
// link between the steps of the copy is refused as a link, never followed,
// and a directory moved away while it is copied is copied from where it
// went. Nothing is ever taken from, or written to, "elsewhere".
TEST(OutputCopy, AnEntrySwappedDuringTheCopyIsNeverFollowed) {
  struct Case {
    const char* name;
    const char* swapBefore;  // the source entry (relative) whose opening triggers the swap
    const char* swapped;     // the entry (relative to the source, or "target/...") swapped for a link
    const char* message;     // empty: the copy succeeds
  };
  const Case cases[] = {
      {"source directory swapped before it is opened", "d1", "d1", "cannot handle file SOURCE/d1 of type L---------"},
      {"source directory swapped while its files are copied", "d1/f3", "d1", ""},
      {"source file swapped before it is opened", "d1/f3", "d1/f3",
       "cannot handle file SOURCE/d1/f3 of type L---------"},
      {"target directory swapped while it is filled", "d1/f3", "target/d1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory base;
    base.mkdir("source");
    base.mkdir("target");
    base.mkdir("elsewhere");
    base.mkdir("source/d1");
    for (const char* name : {"f1", "f2", "f3", "f4", "f5"}) {
      base.write(std::string("source/d1/") + name, std::string("real ") + name);
      base.write(std::string("elsewhere/") + name, "elsewhere");
    }
    base.write("source/z.html", "last");
    const std::string source = base / "source";
    bool swappedOnce = false;
    const auto swap = [&](const std::string& path) {
      if (swappedOnce || path != source + "/" + c.swapBefore) return;
      swappedOnce = true;
      const std::string swapped =
          std::string(c.swapped).starts_with("target/") ? base / c.swapped : source + "/" + c.swapped;
      ASSERT_EQ(::rename(swapped.c_str(), (base / "moved-away").c_str()), 0) << swapped;
      ASSERT_EQ(::symlink((base / "elsewhere").c_str(), swapped.c_str()), 0);
    };
    auto copied = copyOutput(source, base / "target", swap);
    EXPECT_TRUE(swappedOnce);
    std::string message = c.message;
    if (const std::size_t at = message.find("SOURCE"); at != std::string::npos) message.replace(at, 6, source);
    if (message.empty()) {
      EXPECT_TRUE(copied.ok()) << copied.error().message();
    } else {
      ASSERT_FALSE(copied.ok());
      EXPECT_EQ(copied.error().message(), message);
    }
    // Every file copied is the real one, wherever its directory went; none
    // came from elsewhere, and elsewhere received nothing.
    for (const std::string directory : {"target/d1", "moved-away", "elsewhere"}) {
      if (S_ISLNK(modeOf(base / directory))) continue;
      for (const char* name : {"f1", "f2", "f3", "f4", "f5"}) {
        const std::string file = base / (directory + "/" + name);
        if (modeOf(file) == 0) continue;
        const std::string content = readFile(file);
        if (directory == "elsewhere") {
          EXPECT_EQ(content, "elsewhere") << file;
        } else {
          EXPECT_EQ(content, std::string("real ") + name) << file;
        }
      }
    }
    EXPECT_EQ(modeOf(base / "elsewhere/z.html"), 0u);
    if (message.empty()) {
      const std::string filled = std::string(c.swapped) == "target/d1" ? "moved-away" : "target/d1";
      EXPECT_EQ(readFile(base / (filled + "/f5")), "real f5");
      EXPECT_EQ(readFile(base / "target/z.html"), "last");
    }
  }
}

// The walk holds no frame of the C++ stack per level, and each directory
// still gets its bits once its entries are in.
TEST(OutputCopy, DeepTreesAreCopiedWhole) {
  TestDirectory source;
  TestDirectory target;
  std::string path;
  for (int level = 0; level < 300; ++level) {
    path += (level ? "/d" : "d");
    source.mkdir(path, level % 2 ? 0750 : 0755);
  }
  source.write(path + "/leaf.html", "deep", 0640);
  ASSERT_TRUE(copyOutput(source.path(), target.path()).ok());
  EXPECT_EQ(readFile(target / (path + "/leaf.html")), "deep");
  EXPECT_EQ(modeOf(target / path) & 07777, 0750u);
  EXPECT_EQ(modeOf(target / "d") & 07777, 0755u);
  EXPECT_EQ(modeOf(target / (path + "/leaf.html")) & 07777, 0640u);
}

TEST(OutputCopy, AHardLinkToTheSourceIsNotEmptied) {
  TestDirectory source;
  TestDirectory target;
  source.write("page.html", "the only copy", 0644);
  ASSERT_EQ(::link((source / "page.html").c_str(), (target / "page.html").c_str()), 0);
  auto copied = copyOutput(source.path(), target.path());
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().message(),
            "cannot copy " + (source / "page.html") + " onto itself as " + (target / "page.html"));
  EXPECT_EQ(readFile(source / "page.html"), "the only copy");
}

// Runs `body` in a child process as uid and gid 65534; its exit status.
int asUnprivilegedUser(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A target file of another owner: written into when it is no more open than
// the source, keeping the bits its owner gave it; refused untouched when it
// is more open.
TEST(OutputCopy, TargetFilesOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another owner";
  TestDirectory source;
  TestDirectory target;
  ::chmod(source.path().c_str(), 0755);
  ::chmod(target.path().c_str(), 0777);
  source.write("open.html", "new", 0666);
  source.write("closed.html", "new", 0644);
  target.write("open.html", "older and longer", 0606);
  target.write("closed.html", "older and longer", 0666);
  ::chmod((target / "closed.html").c_str(), 0666);
  const auto copy = [&](const std::string& name) {
    return asUnprivilegedUser([&] {
      struct stat status {};
      if (::lstat((source / name).c_str(), &status) != 0) return 3;
      auto copied = copyFile(source / name, status, target / name);
      return copied.ok() ? 0 : copied.error().systemErrno() == EPERM ? 1 : 2;
    });
  };
  EXPECT_EQ(copy("open.html"), 0);
  EXPECT_EQ(readFile(target / "open.html"), "new");
  EXPECT_EQ(modeOf(target / "open.html") & 07777, 0606u) << "the owner's bits stay";
  EXPECT_EQ(copy("closed.html"), 1);
  EXPECT_EQ(readFile(target / "closed.html"), "older and longer");
  EXPECT_EQ(modeOf(target / "closed.html") & 07777, 0666u);
}

// `size` bytes of which the ranges `data` hold their offset's low byte and
// the rest are holes.
struct SparseFile {
  off_t size;
  std::vector<std::pair<off_t, off_t>> data;  // offset, length
};

void makeSparse(const std::string& path, const SparseFile& shape) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, shape.size), 0);
  for (const auto& [offset, length] : shape.data) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (off_t i = 0; i < length; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((offset + i) & 0xff);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), length);
  }
  ::close(fd);
}

// The whole content of `path`, read in large pieces (these files are
// megabytes, which a stream reads slowly under the sanitizers).
std::string contentOf(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[1 << 16];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return content;
}

struct stat statusOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status;
}

// Only the data of a sparse file is copied: the copy holds the same bytes
// and takes the blocks its source takes, however large its holes.
TEST(OutputCopy, SparseFilesKeepTheirHoles) {
  constexpr off_t kMiB = off_t{1} << 20;
  TestDirectory source;
  TestDirectory target;
  const SparseFile shapes[] = {
      {8 * kMiB, {{0, 4096}, {2 * kMiB + 100, 70000}, {8 * kMiB - 5000, 5000}}},
      {8 * kMiB, {{5 * kMiB, 1}}},
      {8 * kMiB, {}},
  };
  for (std::size_t i = 0; i < std::size(shapes); ++i) makeSparse(source / ("file" + std::to_string(i)), shapes[i]);
  target.write("file0", std::string(200000, 'x'));  // an older and denser copy

  ASSERT_TRUE(copyOutput(source.path(), target.path()).ok());
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    SCOPED_TRACE("file" + std::to_string(i));
    const std::string name = "file" + std::to_string(i);
    const struct stat from = statusOf(source / name);
    const struct stat to = statusOf(target / name);
    EXPECT_EQ(to.st_size, from.st_size);
    EXPECT_LE(to.st_blocks, from.st_blocks + 16) << "holes written out as data";
    EXPECT_TRUE(contentOf(target / name) == contentOf(source / name)) << "other bytes";
  }
}

// Calls `onRead` with the count of reads so far each time a process reads
// `path`, the reader waiting until it returns (fanotify permission events),
// so that a test can change a file between the reads of its copy.
class ReadWatch {
 public:
  ReadWatch(const std::string& path, std::function<void(int)> onRead)
      : fanotify_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE)),
        stop_(::eventfd(0, EFD_CLOEXEC)),
        onRead_(std::move(onRead)) {
    if (fanotify_ < 0 || stop_ < 0 ||
        ::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ReadWatch() {
    const std::uint64_t one = 1;
    if (thread_.joinable()) {
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    ::close(fanotify_);
    ::close(stop_);
  }
  const std::string& error() const { return error_; }

 private:
  void serve() {
    int reads = 0;
    for (;;) {
      pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t got = ::read(fanotify_, buffer, sizeof buffer);
      if (got <= 0) continue;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, got);
           event = FAN_EVENT_NEXT(event, got)) {
        if ((event->mask & FAN_ACCESS_PERM) != 0) onRead_(++reads);
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fanotify_, &allow, sizeof allow);
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }

  int fanotify_;
  int stop_;
  std::function<void(int)> onRead_;
  std::string error_;
  std::thread thread_;
};

// A process left by the render may still write a file while the copy reads
// it. Bytes appended after the file was opened are not copied, however long
// it grows; a file cut short meanwhile fails the copy, never leaving a
// target that matches neither the old file nor the new one as a success.
TEST(OutputCopy, AFileIsCopiedAsFarAsItsSizeWhenOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root";
  constexpr off_t kMiB = off_t{1} << 20;
  struct Case {
    const char* name;
    SparseFile shape;
    std::function<void(const std::string& path, int read)> change;
    bool cutShort;
  };
  const auto append = [](const std::string& path, int) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(256 * 1024, 'a');
  };
  const auto truncate = [](const std::string& path, int read) {
    if (read == 1) {
      ASSERT_EQ(::truncate(path.c_str(), kMiB), 0);
    }
  };
  const Case cases[] = {
      {"grows at every read", {4 * kMiB, {{0, 4 * kMiB}}}, append, false},
      {"cut short after its first read", {4 * kMiB, {{0, 4 * kMiB}}}, truncate, true},
      {"sparse, cut short after its first read", {8 * kMiB, {{0, 128 * 1024}, {6 * kMiB, 4096}}}, truncate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory source;
    TestDirectory target;
    makeSparse(source / "file.bin", c.shape);
    const std::string before = contentOf(source / "file.bin");
    const std::string path = source / "file.bin";
    ReadWatch watch(path, [&](int read) {
      // A source that grows without end would fill the disk: 16 MiB is enough.
      if (read <= 64) c.change(path, read);
    });
    ASSERT_EQ(watch.error(), "");
    auto copied = copyOutput(source.path(), target.path());
    if (c.cutShort) {
      ASSERT_FALSE(copied.ok());
      EXPECT_EQ(copied.error().message(), "read " + path + ": cut short while it was copied (" +
                                              std::to_string(c.shape.size) + " bytes when opened, 1048576 now)");
    } else {
      ASSERT_TRUE(copied.ok()) << copied.error().message();
      EXPECT_GT(statusOf(path).st_size, c.shape.size);
      EXPECT_TRUE(contentOf(target / "file.bin") == before) << "not the file as it was when opened";
    }
  }
}

TEST(OutputCopy, TouchFileTruncates) {
  TestDirectory directory;
  directory.write("existing", "content");
  ASSERT_TRUE(touchFile(directory / "existing").ok());
  ASSERT_TRUE(touchFile(directory / "new").ok());
  EXPECT_EQ(readFile(directory / "existing"), "");
  EXPECT_TRUE(S_ISREG(modeOf(directory / "new")));
  EXPECT_FALSE(touchFile(directory / "missing/new").ok());
}

TEST(OutputCopy, ModeStrings) {
  EXPECT_EQ(modeString(S_IFLNK | 0777), "L---------");
  EXPECT_EQ(modeString(S_IFIFO | 0644), "p---------");
  EXPECT_EQ(modeString(S_IFSOCK), "S---------");
  EXPECT_EQ(modeString(S_IFBLK), "D---------");
  EXPECT_EQ(modeString(S_IFCHR), "Dc---------");
}

}  // namespace
}  // namespace pendrel
