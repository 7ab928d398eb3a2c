/*
 * Tests the proc readers three ways: against fixture files under TAVO_SESSION_TESTDATA/proc,
 * against scratch root directories that each case fills with only the files it names, and against
 * the running process itself. The fixture tests fix each parser's exact accept and reject
 * boundaries. The container tests check that each guest marker alone decides the result and that
 * the boot-time source follows that decision. The last test only checks that real values are
 * positive.
 */
#include "tavo-session/procfs.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_directory.h"

namespace tavo_session {
namespace {

// Passed as procRoot, so pid 100 reads kFixtureProc/100/stat.
const std::string kFixtureProc = std::string(TAVO_SESSION_TESTDATA) + "/proc";

// cpuSeconds is (utime + stime + blkio) / 100: (250 + 50 + 7) / 100 = 3.07 for pid 100.
struct StatCase {
  pid_t pid;
  std::string comm;
  std::uint64_t utime, stime, starttime, vsize;
  std::int64_t rss;
  std::uint64_t blkio;
  double cpuSeconds;
};

TEST(ProcStatTest, ReadsFixtures) {
  // Pids 102 and 103 both give (10 + 20 + 0) / 100 = 0.30, since blkio counts as zero.
  const StatCase cases[] = {
      {100, "sleep", 250, 50, 12345, 3133440, 396, 7, 3.07},
      // The name holds ") " and parentheses; only the last ")" ends it.
      {101, "a) (b c) R 1 ", 1, 2, 300, 4096, 1, 0, 0.03},
      // No field 42 at all: block I/O time counts as zero.
      {102, "old", 10, 20, 5000, 8192, 2, 0, 0.30},
      // Field 42 is not a number: counts as zero, the rest is still read.
      {103, "odd", 10, 20, 5000, 8192, 2, 0, 0.30},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE("pid " + std::to_string(c.pid));
    auto stat = readProcStat(c.pid, kFixtureProc);
    ASSERT_TRUE(stat.ok()) << stat.error().message();
    EXPECT_EQ(stat->pid, c.pid);
    EXPECT_EQ(stat->comm, c.comm);
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->utime, c.utime);
    EXPECT_EQ(stat->stime, c.stime);
    EXPECT_EQ(stat->starttime, c.starttime);
    EXPECT_EQ(stat->vsize, c.vsize);
    EXPECT_EQ(stat->rss, c.rss);
    EXPECT_EQ(stat->delayacctBlkioTicks, c.blkio);
    EXPECT_DOUBLE_EQ(stat->cpuSeconds(), c.cpuSeconds);
  }
}

TEST(ProcStatTest, RefusesMalformedLines) {
  // Exactly 24 fields, counting pid and name: the smallest line parseProcStat takes. Here utime is
  // 1, stime 2, starttime 3, vsize 4 and rss 5.
  const std::string full = "7 (x) S 0 0 0 0 0 0 0 0 0 0 1 2 0 0 0 0 0 0 3 4 5";
  ASSERT_TRUE(parseProcStat(full).ok());
  // "-2" fails as field 15, because the field is unsigned. "3e" fails as field 22, because
  // from_chars stops before the "e".
  const std::string bad[] = {
      "",
      "7 x S 0",                                            // no parentheses
      "7 )x( S 0 0 0 0 0 0 0 0 0 0 1 2 0 0 0 0 0 0 3 4 5",  // ")" before "("
      "seven (x) S 0 0 0 0 0 0 0 0 0 0 1 2 0 0 0 0 0 0 3 4 5",
      "7 (x) S 0 0 0 0 0 0 0 0 0 0 1 2 0 0 0 0 0 0 3 4",  // ends before rss
      "7 (x) S 0 0 0 0 0 0 0 0 0 0 1 -2 0 0 0 0 0 0 3 4 5",
      "7 (x) S 0 0 0 0 0 0 0 0 0 0 1 2 0 0 0 0 0 0 3e 4 5",
  };
  for (const std::string& line : bad) {
    EXPECT_FALSE(parseProcStat(line).ok()) << line;
  }
  // The fixture for pid 104 fails at field 14, so the error must name it.
  auto utime = readProcStat(104, kFixtureProc);
  ASSERT_FALSE(utime.ok());
  EXPECT_NE(utime.error().message().find("field 14"), std::string::npos) << utime.error().message();
  auto missing = readProcStat(999, kFixtureProc);
  ASSERT_FALSE(missing.ok());
  // The errno of the failed open survives through readSmallFile and readProcStat.
  EXPECT_EQ(missing.error().systemErrno(), ENOENT);
}

TEST(ProcStatmTest, ParsesSixNumbersAtSingleBlanks) {
  auto good = readProcStatm(100, kFixtureProc);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good->size, 2000u);
  EXPECT_EQ(good->resident, 300u);
  EXPECT_EQ(good->data, 123u);
  EXPECT_FALSE(readProcStatm(105, kFixtureProc).ok());
  EXPECT_FALSE(readProcStatm(106, kFixtureProc).ok());
  // In order, these fail for: an empty first part, five numbers only, an empty part from the
  // double blank, a negative number, a leading blank, and trailing junk.
  const std::string bad[] = {"", "1 2 3 4 5", "1  2 3 4 5 6", "1 2 3 4 5 -6", " 1 2 3 4 5 6", "1 2 3 4 5 6x"};
  for (const std::string& text : bad) EXPECT_FALSE(parseProcStatm(text).ok()) << text;
  EXPECT_TRUE(parseProcStatm("1 2 3 4 5 6").ok());
}

TEST(BootTimeTest, ParsesBtimeAndUptime) {
  auto stat = readSmallFile(kFixtureProc + "/stat");
  ASSERT_TRUE(stat.ok());
  auto btime = parseBootTime(*stat);
  ASSERT_TRUE(btime.ok()) << btime.error().message();
  EXPECT_EQ(*btime, 1700000000);
  // "btimes" is not a "btime " line, so no btime is found. "btime soon" is found but malformed.
  EXPECT_FALSE(parseBootTime("cpu 1 2 3\nbtimes 5\n").ok());
  EXPECT_FALSE(parseBootTime("btime soon\n").ok());

  auto uptime = parseUptime("12345.67 40000.00\n");
  ASSERT_TRUE(uptime.ok());
  EXPECT_DOUBLE_EQ(*uptime, 12345.67);
  EXPECT_FALSE(parseUptime("").ok());
  EXPECT_FALSE(parseUptime("up 1\n").ok());
}

TEST(BootTimeTest, StartTimeDropsTheTickRemainder) {
  ProcStat stat;
  stat.starttime = 12345;
  // 12345 / 100 = 123. The 45 ticks are dropped, as are all 99 in the next case.
  EXPECT_EQ(startTimeSeconds(stat, 1700000000), 1700000123);
  stat.starttime = 99;
  EXPECT_EQ(startTimeSeconds(stat, 1700000000), 1700000000);
}

TEST(ContainerTest, DetectsLxcAndDockerGuests) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool guest;
  };
  // The explicit length 30 keeps the embedded NULs, where a plain C-string constructor would stop
  // at the first: 9 + 1 + 13 + 1 + 6 bytes.
  const std::string environ = std::string("PATH=/bin\0container=lxc\0HOME=/", 30);
  const Case cases[] = {
      {"bare host", {}, false},
      {"docker marker file", {{".dockerenv", ""}}, true},
      {"lxc in init's environment", {{"proc/1/environ", environ}}, true},
      {"other manager in init's environment",
       {{"proc/1/environ", std::string("container=podman\0", 17)}}, false},
      {"systemd container marker", {{"run/systemd/container", "docker\n"}}, true},
      {"docker cgroup of init", {{"proc/1/cgroup", "12:pids:/docker/4f2a\n0::/\n"}}, true},
      {"lxc cgroup of init", {{"proc/1/cgroup", "0::/lxc.payload.web/init.scope\n"}}, true},
      {"host cgroup of init", {{"proc/1/cgroup", "0::/init.scope\n"}}, false},
  };
  for (const Case& c : cases) {
    // A fake root directory that holds only the files a case names.
    testsupport::ScratchDirectory root("procfs-root");
    for (const auto& [path, content] : c.files) root.write(path, content);
    EXPECT_EQ(runsInContainer(root.path()), c.guest) << c.name;
  }
}

// With the same files, a host uses btime and a guest uses uptime. Uptime 100.9 must give a boot
// time between before - 100 and after - 100. Roots with no files give 0 on both paths.
TEST(ContainerTest, BootTimeSourceFollowsTheGuestCheck) {
  const std::string stat = "cpu 1 2\nbtime 1700000000\n";
  {
    testsupport::ScratchDirectory host("procfs-root");
    host.write("proc/stat", stat);
    host.write("proc/uptime", "100.9 5.0\n");
    EXPECT_EQ(bootTimeSeconds(host.path()), 1700000000);
  }
  {
    testsupport::ScratchDirectory guest("procfs-root");
    guest.write(".dockerenv", "");
    guest.write("proc/stat", stat);
    guest.write("proc/uptime", "100.9 5.0\n");
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    std::int64_t boot = bootTimeSeconds(guest.path());
    auto after = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(boot, before - 100);
    EXPECT_LE(boot, after - 100);
  }
  {
    testsupport::ScratchDirectory empty("procfs-root");
    EXPECT_EQ(bootTimeSeconds(empty.path()), 0);
    empty.write(".dockerenv", "");
    EXPECT_EQ(bootTimeSeconds(empty.path()), 0);
  }
}

TEST(ProcStatTest, ReadsThisProcess) {
  // Reads the real /proc through the default root, so this needs a Linux host with /proc mounted.
  auto stat = readProcStat(::getpid());
  ASSERT_TRUE(stat.ok()) << stat.error().message();
  EXPECT_EQ(stat->pid, ::getpid());
  EXPECT_GT(stat->starttime, 0u);
  EXPECT_GT(stat->vsize, 0u);
  auto statm = readProcStatm(::getpid());
  ASSERT_TRUE(statm.ok()) << statm.error().message();
  EXPECT_GT(statm->resident, 0u);
  EXPECT_GT(bootTimeSeconds(), 0);
}

}  // namespace
}  // namespace tavo_session
