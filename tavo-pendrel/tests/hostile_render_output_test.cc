// The render output is written by the user's content, and a process the
// render leaves behind may still change it while the driver copies it. The
// copy must never take files from elsewhere or write into its own source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavo-pendrel/tests/driver_harness.h"

namespace {

using driver_harness::exists;
using driver_harness::readFile;
using driver_harness::Workspace;

// A project that declares the output directory "out", which exists, and one
// document, a.md.
void withDeclaredOutputDirectory(const Workspace& workspace) {
  workspace.write("_pendrel.yml", "project:\n  output-dir: out\n");
  workspace.write("a.md", "# A\n");
  workspace.mkdir("out");
}

// While the driver runs, a process swaps out/d1 for a link to a directory
// elsewhere and back, again and again. Whatever the driver then reports, no
// file of that other directory ever reaches the target; a success has
// copied all of d1's own files, or none where d1 was away when its parent
// was listed. Each round is a race of its own; a driver that follows the
// link is caught in most rounds.
void swapDuringTheCopy(int round) {
  SCOPED_TRACE("round " + std::to_string(round));
  constexpr int kFiles = 3000;
  Workspace workspace;
  withDeclaredOutputDirectory(workspace);
  workspace.mkdir("out/d1");
  const std::string elsewhere = workspace.base() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    workspace.write("out/d1/" + name, "own");
    std::ofstream(elsewhere + "/" + name) << "elsewhere";
  }
  const std::string d1 = workspace.inProject("out/d1");
  const std::string stash = workspace.base() + "/stash";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // Half of the time d1 is the link, half the time the directory. The
  // swaps start once the driver runs, after the workspace was handed over.
  const auto swap = [&] {
    while (!stop.load()) {
      if (::rename(d1.c_str(), stash.c_str()) != 0) continue;
      if (::symlink(elsewhere.c_str(), d1.c_str()) == 0) {
        ++swaps;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        ::unlink(d1.c_str());
      }
      ::rename(stash.c_str(), d1.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };
  std::thread swapper;
  auto outcome = workspace.runDriver({"-o", workspace.target()}, {}, false,
                                     [&](pid_t) { swapper = std::thread(swap); });
  stop.store(true);
  if (swapper.joinable()) swapper.join();
  ASSERT_GT(swaps.load(), 0);

  EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.err;
  int copied = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace.target())) {
    if (!entry.is_regular_file()) continue;
    const std::string content = readFile(entry.path());
    if (entry.path().parent_path() == workspace.target() + "/d1") {
      EXPECT_EQ(content, "own") << entry.path();
      ++copied;
    }
  }
  if (outcome.status == 0) {
    EXPECT_TRUE(copied == kFiles || copied == 0) << copied;
  } else {
    // Refused as the copy refuses links (a link met where a directory is
    // opened is "not a directory"), or as an entry gone for a moment, found
    // gone when it is looked at (lstat) or when it is opened, by the copy or
    // by the overlap check before it.
    const std::string line = outcome.lastErrorLine();
    const std::string overlap = "[tavo-pendrel] Error: output " + workspace.target() +
                                ": cannot check it against the render output directory out: ";
    const std::set<std::string> refusals = {
        "[tavo-pendrel] Error: cannot handle file out/d1 of type L---------",
        "[tavo-pendrel] Error: lstat out/d1: no such file or directory",
        "[tavo-pendrel] Error: open out/d1: no such file or directory",
        "[tavo-pendrel] Error: open out/d1: not a directory",
        overlap + "open out/d1: no such file or directory",
        overlap + "open out/d1: not a directory",
    };
    EXPECT_TRUE(refusals.count(line) == 1) << line;
  }
}

// The metadata file is the render's to write. Anything but a regular file
// is refused at once, before anything is copied: a named pipe would block
// the open until a writer came (a driver that hangs is killed by the
// harness and fails with its death), and a device would be read without
// end.
TEST(HostileRenderOutput, MetadataThatIsNotARegularFileIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* type;
  };
  const Case cases[] = {
      {"named pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; },
       "a named pipe"},
      {"link to /dev/zero", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "a character device"},
      {"directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, "a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace workspace;
    withDeclaredOutputDirectory(workspace);
    c.make(workspace.inProject("out/.output_metadata.json"));
    const auto started = std::chrono::steady_clock::now();
    auto outcome = workspace.runDriver({"-o", workspace.target()});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.lastErrorLine(), std::string("[tavo-pendrel] Error: Error opening .output_metadata.json: "
                                                   "open out/.output_metadata.json: ") +
                                           c.type + ", not a regular file")
        << outcome.err;
    EXPECT_TRUE(std::filesystem::is_empty(workspace.target()));
  }
}

TEST(HostileRenderOutput, ADirectorySwappedForALinkIsNeverFollowed) {
  for (int round = 1; round <= 3; ++round) swapDuringTheCopy(round);
}

// A target that is a directory of the render output reached through a bind
// mount (which walking up from the target cannot see) is refused before
// anything is written; the copy would otherwise copy into itself until its
// paths grew too long.
TEST(HostileRenderOutput, ATargetBoundOntoTheRenderOutputIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const auto probe = Workspace::runProcess(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", "mount --bind /tmp /tmp"},
      {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, "/");
  if (probe.status != 0) GTEST_SKIP() << "no bind mount in a mount namespace of its own: " << probe.err;

  struct Case {
    const char* bound;   // the output directory mounted at mnt
    const char* target;  // below mnt
  };
  const Case cases[] = {{"out/sub", ""}, {"out", "/sub/deeper"}, {"out/sub/deeper", "/inner"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    Workspace workspace;
    withDeclaredOutputDirectory(workspace);
    workspace.write("out/kept.txt", "kept as it was");
    workspace.mkdir("out/sub");
    workspace.mkdir("out/sub/deeper");
    workspace.mkdir("out/sub/deeper/inner");
    const std::string mountPoint = workspace.base() + "/mnt";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    const std::string target = mountPoint + c.target;
    // The driver runs in a mount namespace of its own, where mnt shows the
    // bound directory.
    auto outcome = workspace.runDriver(
        {"-o", target}, {}, false, {},
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", workspace.inProject(c.bound), mountPoint});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.lastErrorLine(),
              "[tavo-pendrel] Error: output " + target + ": overlaps the render output directory out");
    EXPECT_EQ(readFile(workspace.inProject("out/kept.txt")), "kept as it was");
    for (const char* written : {"out/sub/kept.txt", "out/sub/a.html", "out/sub/sub", "out/sub/deeper/a.html",
                                "out/sub/deeper/inner/a.html", "out/sub/deeper/inner/sub"}) {
      EXPECT_FALSE(exists(workspace.inProject(written))) << written;
    }
  }
}

// Whether this test process may mount in a mount namespace of its own.
bool canMount() {
  if (::geteuid() != 0) return false;
  const auto probe = Workspace::runProcess(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", "mount -t tmpfs tmpfs /mnt"},
      {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, "/");
  return probe.status == 0;
}

// A sparse file in the render output costs the target the blocks it costs
// the render output: 1 TiB of holes go into a tmpfs of 64 MiB, as holes.
TEST(HostileRenderOutput, ASparseFileCostsTheTargetWhatItCostsTheSource) {
  if (!canMount()) GTEST_SKIP() << "needs root and mount namespaces";
  Workspace workspace;
  withDeclaredOutputDirectory(workspace);
  constexpr off_t kTiB = off_t{1} << 40;
  {
    const int fd = ::open(workspace.inProject("out/huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kTiB), 0);
    ASSERT_EQ(::pwrite(fd, "the end", 7, kTiB - 7), 7);
    ::close(fd);
  }
  const std::string target = workspace.base() + "/small";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // The driver runs in a mount namespace of its own where the target is a
  // small tmpfs, which is gone with it: what the copy left is told on
  // standard output.
  auto outcome = workspace.runDriver(
      {"-o", target}, {}, false, {},
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs -o size=64m,uid=65534,gid=65534,mode=0755 tmpfs \"$1\" || exit 99; t=$1; shift; "
       "\"$@\"; s=$?; stat -c 'copied %s %b' \"$t/huge.bin\"; tail -c 7 \"$t/huge.bin\"; exit $s",
       "sh", target});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::size_t told = outcome.out.find("copied ");
  ASSERT_NE(told, std::string::npos) << outcome.out;
  std::istringstream copied(outcome.out.substr(told + 7));
  off_t size = 0;
  long blocks = -1;
  copied >> size >> blocks;
  EXPECT_EQ(size, kTiB) << outcome.out;
  EXPECT_LE(blocks, 16) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with("\nthe end")) << outcome.out;
}

// The overlap check reads every directory of the render output and holds
// one descriptor for each level it is in. Where descriptors run short (here
// 100 levels under a limit of 64), it fails the run before anything is
// written, .index included, rather than passing over what it could not read
// (where a target bound deep inside would then go unseen).
TEST(HostileRenderOutput, TheOverlapCheckFailsClosed) {
  Workspace workspace;
  withDeclaredOutputDirectory(workspace);
  int directory = ::open(workspace.inProject("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < 100; ++level) {
    ASSERT_EQ(::mkdirat(directory, "d", 0755), 0);
    const int next = ::openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(directory);
    directory = next;
    ASSERT_GE(directory, 0);
  }
  ::close(directory);
  auto outcome = workspace.runDriver({"-o", workspace.target()}, {}, false, {},
                                     {"/usr/bin/prlimit", "--nofile=64:64"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::string line = outcome.lastErrorLine();
  const std::string start = "[tavo-pendrel] Error: output " + workspace.target() +
                            ": cannot check it against the render output directory out: open out/d/d/d/";
  EXPECT_EQ(line.substr(0, start.size()), start) << line;
  EXPECT_TRUE(line.ends_with("/d: too many open files")) << line;
  EXPECT_EQ(outcome.err.find("Recording default target"), std::string::npos) << outcome.err;
  EXPECT_FALSE(exists(workspace.inProject("out/.index")));
  EXPECT_TRUE(std::filesystem::is_empty(workspace.target()));
}

}  // namespace
