/*
 * Tests the limits and netstat parsers on literal text, then the collector against a proc tree
 * written under a temporary directory and against a real child process. The fixture rebuilds the
 * tree before each variation, so only one source is missing at a time. scrape turns a collection
 * into a name-to-value map and fails on any name emitted twice. PID callbacks that answer 0,
 * nullopt, or first 4242 and then nullopt check that nothing read is reported unless the PID holds
 * across the scrape.
 */
#include "tavo-session/process_collector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "common/child.h"
#include "tavo-session/procfs.h"

namespace tavo_session {
namespace {

namespace fs = std::filesystem;

// The "Max open filesystems" row begins with "Max open files", so a lookup of the shorter name
// must skip it.
const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 1048576              files     \n"
    "Max open filesystems      7                    7                    things    \n"
    "Max address space         unlimited            unlimited            bytes     \n";

TEST(ParseSoftLimit, ReadsTheSoftColumnOfTheNamedRow) {
  EXPECT_EQ(parseSoftLimit(kLimits, "Max open files"), 1024u);
  EXPECT_EQ(parseSoftLimit(kLimits, "Max address space"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parseSoftLimit(kLimits, "Max locked memory"), std::nullopt);
  // A non-numeric soft column gives nullopt.
  EXPECT_EQ(parseSoftLimit("Max open files            lots     1 files\n", "Max open files"), std::nullopt);
  // With no blank after the row name, the line does not match.
  EXPECT_EQ(parseSoftLimit("Max open files", "Max open files"), std::nullopt);
}

TEST(ParseNetworkOctets, ReadsTheIpExtSection) {
  // The first case has an InOctets column in a TcpExt section, which must be ignored. The second
  // pairs OutOctets with 5 by position. A header line without a values line gives zeros.
  const std::pair<const char*, NetworkOctets> cases[] = {
      {"TcpExt: SyncookiesSent InOctets\nTcpExt: 1 999\n"
       "IpExt: InNoRoutes InOctets OutOctets\nIpExt: 0 82477463 13552011\n",
       {82477463, 13552011}},
      {"IpExt: OutOctets InNoRoutes\nIpExt: 5 6\n", {0, 5}},
      {"TcpExt: A\nTcpExt: 1\n", {0, 0}},
      {"IpExt: InOctets OutOctets\n", {0, 0}},
      {"", {0, 0}},
  };
  for (const auto& [text, expected] : cases) {
    NetworkOctets octets = parseNetworkOctets(text);
    EXPECT_EQ(octets.received, expected.received) << text;
    EXPECT_EQ(octets.transmitted, expected.transmitted) << text;
  }
}

std::map<std::string, double> scrape(const ProcessMetricsCollector& collector) {
  std::vector<prometheus::CollectedValue> values;
  // collect must succeed even when it reports nothing.
  EXPECT_TRUE(collector.collect(values).ok());
  std::map<std::string, double> byName;
  for (const auto& value : values) {
    EXPECT_TRUE(byName.emplace(value.descriptor->fullName, value.value).second) << "reported twice";
  }
  return byName;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A proc tree for PID 4242 with known figures.
class FixtureProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Suffixing the test process's PID keeps parallel runs of the binary from sharing a tree.
    root_ = fs::temp_directory_path() / ("process-collector-" + std::to_string(::getpid()));
    pid_ = root_ / "4242";
    build();
  }
  void TearDown() override { fs::remove_all(root_); }

  // (Re)writes the whole tree.
  void build() {
    fs::remove_all(root_);
    // The stat line has 52 blank-separated fields with "0" as filler; only the indexes set below
    // matter to the collector.
    std::vector<std::string> fields(52, "0");
    fields[0] = "4242";
    // The name field holds blanks and nested parentheses, so the expected figures hold only if the
    // stat reader finds the fields after it correctly.
    fields[1] = "(odd (name) here)";
    fields[2] = "S";
    fields[13] = "250";    // utime
    fields[14] = "50";     // stime
    fields[21] = "12345";  // starttime
    // vsize, reported as child_process_virtual_memory_bytes.
    fields[22] = "1000000";
    // rss in pages, multiplied by the page size in the expectation.
    fields[23] = "300";
    fields[41] = "700";  // block I/O delay: part of the usage samples, not of this counter
    std::string stat;
    for (const auto& field : fields) stat += (stat.empty() ? "" : " ") + field;
    writeFile(root_ / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    writeFile(pid_ / "stat", stat + "\n");
    writeFile(pid_ / "limits", kLimits);
    writeFile(pid_ / "net" / "netstat", "IpExt: InOctets OutOctets\nIpExt: 10 20\n");
    // Four plain files stand in for descriptors; countEntries counts names only, which gives
    // open_fds 4.
    for (const char* fd : {"0", "1", "2", "5"}) writeFile(pid_ / "fd" / fd, "");
  }

  fs::path root_;
  fs::path pid_;
};

TEST_F(FixtureProc, ReportsEachMetricFromItsSourceAndLeavesOutWhatCannotBeRead) {
  // The figures assume 100 ticks per second: (250 + 50) / 100 gives 3 CPU seconds, and 1700000000
  // + 12345 / 100 gives the start time. The max address space literal rounds to 2^64 as a double,
  // the same value the converted largest uint64 takes.
  const std::map<std::string, double> all = {
      {"child_process_cpu_seconds_total", 3.0},
      {"child_process_virtual_memory_bytes", 1000000},
      {"child_process_resident_memory_bytes", 300.0 * static_cast<double>(pageSize())},
      {"child_process_start_time_seconds", 1700000000.0 + 12345.0 / 100.0},
      {"child_process_open_fds", 4},
      {"child_process_max_fds", 1024},
      {"child_process_virtual_memory_max_bytes", 18446744073709551615.0},
      {"child_process_network_receive_bytes_total", 10},
      {"child_process_network_transmit_bytes_total", 20},
  };
  ProcessMetricsCollector collector([] { return pid_t{4242}; }, "child", root_.string());
  EXPECT_EQ(scrape(collector), all);

  struct Removal {
    fs::path path;
    std::vector<std::string> missing;
  };
  // Removing the host stat costs only the start time. Removing the process stat costs the start
  // time as well, since the start time needs starttime.
  const Removal removals[] = {
      {root_ / "stat", {"child_process_start_time_seconds"}},
      {pid_ / "net", {"child_process_network_receive_bytes_total", "child_process_network_transmit_bytes_total"}},
      {pid_ / "limits", {"child_process_max_fds", "child_process_virtual_memory_max_bytes"}},
      {pid_ / "fd", {"child_process_open_fds"}},
      {pid_ / "stat",
       {"child_process_cpu_seconds_total", "child_process_virtual_memory_bytes",
        "child_process_resident_memory_bytes", "child_process_start_time_seconds"}},
  };
  for (const auto& removal : removals) {
    SCOPED_TRACE(removal.path.string());
    // Rebuilt each round, so earlier removals do not add up.
    build();
    fs::remove_all(removal.path);
    auto expected = all;
    for (const auto& name : removal.missing) expected.erase(name);
    EXPECT_EQ(scrape(collector), expected);
  }

  build();
  // Without the process directory, collect stops before reading anything.
  fs::remove_all(pid_);
  EXPECT_TRUE(scrape(collector).empty()) << "the process is gone";
  build();
  EXPECT_TRUE(scrape(ProcessMetricsCollector([] { return pid_t{0}; }, "child", root_.string())).empty());
  // The PID is the process's own only until it is reaped, which may come
  // while a scrape reads: then nothing read counts.
  EXPECT_TRUE(scrape(ProcessMetricsCollector([] { return std::nullopt; }, "child", root_.string())).empty());
  // Answers 4242 on the first call of each scrape and nullopt on the second, as if the child were
  // reaped mid-scrape; everything read is then erased.
  ProcessMetricsCollector reapedMeanwhile(
      [asked = 0]() mutable -> std::optional<pid_t> {
        if (asked++ % 2 == 0) return 4242;
        return std::nullopt;
      },
      "child", root_.string());
  EXPECT_TRUE(scrape(reapedMeanwhile).empty());
}

TEST_F(FixtureProc, NeverReportsWhenTheProcRootWasUnusableAtCreation) {
  // The root is missing at construction and built afterwards; the check made at construction still
  // prevents reporting.
  fs::remove_all(root_);
  ProcessMetricsCollector collector([] { return pid_t{4242}; }, "child", root_.string());
  build();
  EXPECT_TRUE(scrape(collector).empty());
}

TEST(ProcessMetricsCollector, ReadsALiveChildAndNothingOnceItIsReaped) {
  common::Command command;
  command.program = "/bin/sh";
  // ulimit -v is in KiB, so 1000000 becomes 1024000000 bytes; ulimit -n sets the open-files limit
  // to 123.
  command.args = {"-c", "ulimit -n 123 && ulimit -v 1000000 && exec sleep 30"};
  auto started = common::start(std::move(command));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<common::Child> child = std::move(started).value();
  pid_t pid = child->pid();
  ProcessMetricsCollector collector([pid] { return pid; }, "child");

  // The limits apply once the shell has set them and exec'd sleep; right
  // at the exec the new image may not have a resident page yet.
  std::map<std::string, double> metrics;
  // Up to 200 tries 10 ms apart, about two seconds, for the exec and the limits to take effect.
  for (int attempt = 0; attempt < 200; ++attempt) {
    metrics = scrape(collector);
    if (metrics["child_process_max_fds"] == 123 &&
        metrics["child_process_virtual_memory_max_bytes"] == 1024000000 &&
        metrics["child_process_resident_memory_bytes"] > 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // All nine metrics, so the child's net/netstat must be readable too.
  EXPECT_EQ(metrics.size(), 9u);
  EXPECT_EQ(metrics["child_process_max_fds"], 123);
  EXPECT_EQ(metrics["child_process_virtual_memory_max_bytes"], 1024000000);
  EXPECT_GE(metrics["child_process_open_fds"], 3);
  EXPECT_GT(metrics["child_process_resident_memory_bytes"], 0);
  double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  // The child started moments ago, so its start time lies within a minute of now.
  EXPECT_NEAR(metrics["child_process_start_time_seconds"], now, 60);

  ASSERT_TRUE(child->signal(SIGKILL).ok());
  (void)child->wait();
  // Once wait has reaped the child, its process directory is gone and the scrape is empty.
  EXPECT_TRUE(scrape(collector).empty());
}

}  // namespace
}  // namespace tavo_session
