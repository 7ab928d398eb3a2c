// The session run as the server sees it: the child's exit status, start
// failures, stamped output, the PID record, the tees and the drain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "session_process.h"
#include "tests/support/scratch_directory.h"

namespace tavo_session::process_test {
namespace {

using namespace std::chrono_literals;

const std::string kLogTag = "<T> [tavo-session] ";

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::int64_t bigEndian(const std::string& bytes) {
  std::uint64_t value = 0;
  for (unsigned char byte : bytes) value = value << 8 | byte;
  return static_cast<std::int64_t>(value);
}

Launch shell(const std::string& script, std::vector<std::string> options = {}) {
  options.insert(options.end(), {"sh", "-c", script});
  return Launch{.args = options};
}

TEST(SessionRun, ExitStatusIsTheChilds) {
  struct Case {
    std::string script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -SEGV $$", 139},
      {"kill -KILL $$", 137},
      {"kill -TERM $$", 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const SessionOutcome run = runSession(shell(c.script));
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(withoutLogLines(run.err), "");
  }
}

TEST(SessionRun, StartFailuresEndWith255BeforeAnyOutput) {
  const testsupport::ScratchDirectory scratch("tavo-session-test");
  const std::string& dir = scratch.path();
  writeFile(dir + "/not-executable", "#!/bin/sh\necho ran\n", 0644);
  writeFile(dir + "/no-interpreter-line", "echo ran\n", 0755);
  struct Case {
    std::string program;
    std::string message;  // regular expression
  } cases[] = {
      {"no-such-program-anywhere",
       R"(Error: Unable to start command: .*no-such-program-anywhere.*)"},
      {dir + "/not-executable",
       R"(Error: Unable to start command; confirm the path is executable: .+)"},
      {dir + "/no-interpreter-line",
       R"(Error: Unable to start command; confirm the path is a valid executable or shell script with #! header: .+)"},
      {dir + "/missing", R"(Error: Unable to start command: .*missing.*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const SessionOutcome run = runSession({.args = {"-p", c.program}, .fd3 = Fd3::pipe});
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.fd3, "");
    const std::string err = maskStamps(run.err);
    EXPECT_TRUE(std::regex_match(err, std::regex("<T> \\[tavo-session\\] " + c.message + "\n")))
        << err;
  }
}

TEST(SessionRun, LinesAreStampedOnTheMatchingStream) {
  // Empty lines, CR LF, a lone CR, and a last line without a line feed.
  const SessionOutcome run = runSession(shell(
      "printf 'hello\\n\\nwin\\r\\nin\\rside\\n'; printf 'oops\\r\\n\\nno end' >&2; printf tail"));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(maskStamps(run.out), "<T> hello\n<T> \n<T> win\n<T> in\rside\n<T> tail\n");
  EXPECT_EQ(maskStamps(withoutLogLines(run.err)), "<T> oops\n<T> \n<T> no end\n");
  // The stamp is the UTC time of the line, to the nanosecond.
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(run.out, stamp, std::regex(R"(^(\d{4})/(\d{2})/(\d{2}) )")));
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  EXPECT_EQ(std::stoi(stamp[1]), utc.tm_year + 1900);
}

TEST(SessionRun, LongLinesArriveAsSeparateWritesOfAtMost4096Bytes) {
  // stdout is a SOCK_SEQPACKET socket, so each write of the session is one record.
  const std::string x4096(4096, 'x');
  const SessionOutcome run = runSession(
      {.args = {"sh", "-c",
                "head -c 8292 /dev/zero | tr '\\0' a; echo; head -c 4096 /dev/zero | tr '\\0' b; "
                "echo; echo short"},
       .stdoutAsRecords = true});
  EXPECT_EQ(run.exitStatus, 0);
  std::vector<std::string> records;
  for (const auto& record : run.records) records.push_back(maskStamps(record));
  const std::vector<std::string> want{
      "<T> " + std::string(4096, 'a'),
      std::string(4096, 'a'),
      std::string(100, 'a') + "\n",
      "<T> " + std::string(4096, 'b'),
      "\n",
      "<T> short\n",
  };
  EXPECT_EQ(records, want);
}

TEST(SessionRun, PidRecordIsEightBigEndianBytesBeforeAnyOutput) {
  // fd 3 and stdout share one SOCK_SEQPACKET socket: records keep write order.
  const SessionOutcome run = runSession(
      {.args = {"-p", "sh", "-c", "echo $$; echo second"}, .fd3 = Fd3::seqpacket});
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_EQ(run.records.size(), 3u) << run.err;
  ASSERT_EQ(run.records[0].size(), 8u);
  const std::string out = maskStamps(run.records[1]);
  ASSERT_TRUE(out.starts_with("<T> ")) << out;
  EXPECT_EQ(bigEndian(run.records[0]), std::stoll(out.substr(4)));
  EXPECT_NE(bigEndian(run.records[0]), run.pid);
}

TEST(SessionRun, WithoutPidOptionDescriptorThreeStaysSilent) {
  const SessionOutcome run = runSession({.args = {"sh", "-c", "echo out"}, .fd3 = Fd3::pipe});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.fd3, "");
  EXPECT_EQ(maskStamps(run.out), "<T> out\n");
}

TEST(SessionRun, PidOptionWithoutDescriptorThreeFailsAfterTheStart) {
  const testsupport::ScratchDirectory scratch("tavo-session-test");
  const std::string& dir = scratch.path();
  // With -d the output files are opened while descriptor 3 is free; the PID
  // record must still not land in one of them.
  const auto started = std::chrono::steady_clock::now();
  const SessionOutcome run = runSession({.args = {"-p", "-d", dir, "sh", "-c",
                                       "sleep 3; echo late; echo ran > " + dir + "/ran"},
                              .fd3 = Fd3::closed});
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_TRUE(std::regex_match(
      maskStamps(run.err),
      std::regex("<T> \\[tavo-session\\] Error: Unable to write the child PID to caller: "
                 "write fd/3 pipe: [Bb]ad file descriptor\n")))
      << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readFile(dir + "/job.stdout"), "");
  // The child had been started; it dies with the session, which ended
  // before the child's sleep did.
  ASSERT_LT(std::chrono::steady_clock::now() - started, 3000ms);
  std::this_thread::sleep_until(started + 3500ms);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
}

TEST(SessionRun, OutputFilesHoldCopiesOfTheStreams) {
  const testsupport::ScratchDirectory scratch("tavo-session-test");
  const std::string& dir = scratch.path();
  writeFile(dir + "/job.stdout", "old content that must go\n", 0644);
  writeFile(dir + "/job.stderr", "old content that must go\n", 0644);
  const SessionOutcome run = runSession(shell(
      "echo one; echo two >&2; echo three; exit 4", {"-v", "-b", "job-key:k", "-d", dir + "//./"}));
  EXPECT_EQ(run.exitStatus, 4);
  EXPECT_EQ(readFile(dir + "/job.stdout"), run.out);
  EXPECT_EQ(maskStamps(run.out), "<T> one\n<T> three\n");
  // job.stderr has every line the session wrote to stderr, log lines
  // included. Loggers and the stderr forwarder write through the tee side by
  // side, so two lines written at the same moment may reach the two members
  // in different orders.
  EXPECT_EQ(sortedLines(readFile(dir + "/job.stderr")), sortedLines(run.err));
  const std::string err = maskStamps(run.err);
  EXPECT_TRUE(err.starts_with(kLogTag + "Job Key: k\n")) << err;
  EXPECT_NE(err.find(kLogTag + "Started session process: {"), std::string::npos) << err;
  EXPECT_NE(err.find("\n<T> two\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(kLogTag + "Exit code: 4\n")) << err;
}

TEST(SessionRun, EmptyOutputDirectoryMeansTheWorkingDirectory) {
  const testsupport::ScratchDirectory scratch("tavo-session-test");
  const std::string& dir = scratch.path();
  const SessionOutcome run = runSession({.args = {"-d", "", "sh", "-c", "echo here"}, .workingDirectory = dir});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(maskStamps(readFile(dir + "/job.stdout")), "<T> here\n");
  EXPECT_TRUE(std::filesystem::exists(dir + "/job.stderr"));
  struct stat info{};
  ASSERT_EQ(::stat((dir + "/job.stdout").c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(SessionRun, VerboseLogsThePidsAndTheExitCode) {
  const SessionOutcome run = runSession(shell("echo $$; exit 9", {"-v"}));
  EXPECT_EQ(run.exitStatus, 9);
  const std::string out = maskStamps(run.out);
  ASSERT_TRUE(out.starts_with("<T> "));
  const std::string childPid = out.substr(4, out.size() - 5);
  const std::string err = maskStamps(run.err);
  EXPECT_NE(err.find(kLogTag + "Started session process: {SessionPid:" + std::to_string(run.pid) +
                     " ChildPid:" + childPid + "}\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("\n" + kLogTag + "Exit code: 9\n")) << err;
}

TEST(SessionRun, DrainEndsOneSecondAfterTheChildWhenAGrandchildHoldsThePipes) {
  const auto started = std::chrono::steady_clock::now();
  // The grandchild keeps both pipes open and writes long after the drain
  // is over.
  const SessionOutcome run = runSession(shell("(sleep 8; echo late; echo late >&2) & echo early; exit 6"));
  EXPECT_EQ(run.exitStatus, 6);
  EXPECT_EQ(maskStamps(run.out), "<T> early\n");
  EXPECT_EQ(withoutLogLines(run.err), "");
  // About a second: never the grandchild's eight.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 6000ms);
}

TEST(SessionRun, StreamClosedEarlyStillWaitsForTheChild) {
  const SessionOutcome run = runSession(shell("exec >&-; sleep 0.5; echo after >&2; exit 5"));
  EXPECT_EQ(run.exitStatus, 5);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(maskStamps(withoutLogLines(run.err)), "<T> after\n");
  EXPECT_GE(run.elapsed, 450ms);
}

TEST(SessionRun, GoneReaderDoesNotEndTheSession) {
  // Writing to a pipe without reader fails (EPIPE) instead of killing us; the
  // child's status still comes through and the other stream still works.
  const testsupport::ScratchDirectory scratch("tavo-session-test");
  const std::string& dir = scratch.path();
  const SessionOutcome run = runSession({.args = {"-d", "", "sh", "-c",
                                       "for i in 1 2 3; do echo line $i; done; echo err >&2; "
                                       "exit 7"},
                              .closeStdoutReader = true,
                              .workingDirectory = dir});
  EXPECT_TRUE(WIFEXITED(run.waitStatus)) << "wait status " << run.waitStatus;
  EXPECT_EQ(run.exitStatus, 7);
  EXPECT_EQ(maskStamps(withoutLogLines(run.err)), "<T> err\n");
  // The tee stops at its failing first member: the lines never reach the file.
  EXPECT_EQ(readFile(dir + "/job.stdout"), "");
  EXPECT_NE(readFile(dir + "/job.stderr").find(" err\n"), std::string::npos);
}

TEST(SessionRun, SlowReaderHoldsTheChildBack) {
  // The session buffers at most one piece: a child writing far more than the
  // pipes hold cannot finish while nobody reads the session's stdout.
  const testsupport::ScratchDirectory scratch("tavo-session-test");
  const std::string& dir = scratch.path();
  const std::string marker = dir + "/finished";
  std::thread watcher;
  bool finishedEarly = true;
  watcher = std::thread([&] {
    std::this_thread::sleep_for(700ms);
    finishedEarly = std::filesystem::exists(marker);
  });
  const SessionOutcome run = runSession(
      {.args = {"sh", "-c",
                "i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789; i=$((i+1)); done; touch " +
                    marker},
       .readDelay = 1000ms});
  watcher.join();
  EXPECT_FALSE(finishedEarly);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3000);
}

}  // namespace
}  // namespace tavo_session::process_test
