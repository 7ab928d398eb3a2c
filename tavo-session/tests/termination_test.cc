// The session's termination as the server sees it: signals to the real
// binary, the log lines it writes, and its exit status.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string probe = CHILD_PROBE_BINARY;

// One running session, its standard output and error read line by line as
// they come.
class LiveSession {
 public:
  explicit LiveSession(std::vector<std::string> args) {
    common::Command command;
    command.program = TAVO_SESSION_BINARY;
    command.args = {"-a", "127.0.0.1:0", "-v"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.in = common::Stdio::nullDevice();
    command.out = common::Stdio::pipe();
    command.err = common::Stdio::pipe();
    auto started = common::start(std::move(command));
    if (!started) throw std::runtime_error(started.error().message());
    session_ = std::move(started).value();
    readers_.emplace_back([this, fd = session_->takeStdout()] { read(fd.get(), out_); });
    readers_.emplace_back([this, fd = session_->takeStderr()] { read(fd.get(), err_); });
  }
  ~LiveSession() {
    if (!finished_) {
      (void)session_->signal(SIGKILL);
      (void)finish();
    }
  }

  pid_t pid() const { return session_->pid(); }

  // When the first line of the stream holding `text` came; nullopt if none
  // within `timeout`.
  std::optional<Clock::time_point> waitForLine(bool onStderr, const std::string& text,
                                               Clock::duration timeout = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const Line& line : onStderr ? err_ : out_) {
        if (line.text.find(text) != std::string::npos) {
          found = line.time;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The session's child, from the debug line that the start logs.
  pid_t childPid() {
    const std::string marker = "ChildPid:";
    if (!waitForLine(true, marker)) return -1;
    std::lock_guard lock(mutex_);
    for (const Line& line : err_) {
      if (auto at = line.text.find(marker); at != std::string::npos) {
        return std::stoi(line.text.substr(at + marker.size()));
      }
    }
    return -1;
  }

  // Waits for the session to end; its exit status, 128 + N for signal N.
  int finish() {
    common::Status status = session_->wait();
    for (std::thread& reader : readers_) reader.join();
    finished_ = true;
    if (status) return 0;
    int raw = status.error().value();
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

  // Messages of the log lines (after the tag) that begin with one of `prefixes`.
  std::vector<std::string> messages(const std::vector<std::string>& prefixes) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const Line& line : err_) {
      auto tag = line.text.find("[tavo-session] ");
      if (tag == std::string::npos) continue;
      std::string message = line.text.substr(tag + 15);
      for (const std::string& prefix : prefixes) {
        if (message.rfind(prefix, 0) == 0) {
          result.push_back(message);
          break;
        }
      }
    }
    return result;
  }

  std::string stderrText() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const Line& line : err_) text += line.text + "\n";
    return text;
  }

 private:
  struct Line {
    std::string text;
    Clock::time_point time;
  };

  void read(int fd, std::vector<Line>& lines) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        lines.push_back({pending.substr(0, end), Clock::now()});
      }
      changed_.notify_all();
    }
  }

  std::unique_ptr<common::Child> session_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> out_, err_;
  std::vector<std::thread> readers_;
  bool finished_ = false;
};

const std::vector<std::string> terminationLines = {"Received signal", "Terminating subprocess",
                                                   "Terminated subprocess", "Unable to send"};

struct SignalCase {
  const char* name;
  int signal;
  std::string grace;
  bool childIgnoresInterrupt;
  std::vector<std::string> lines;
  // From the first "Terminating" line to the last one.
  Clock::duration atLeast, below;
};

class SessionSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SessionSignalTest, StopsChildAndExitsWithZero) {
  const SignalCase& c = GetParam();
  std::vector<std::string> args = {"-g", c.grace, probe};
  if (c.childIgnoresInterrupt) args.insert(args.end(), {"--ignore", "2"});
  args.insert(args.end(), {"--stdout", "ready", "--sleep", "30"});
  LiveSession session(args);
  // The probe echoes its arguments first ("arg=ready"); the line that
  // counts is its own, after the stamp.
  ASSERT_TRUE(session.waitForLine(false, " ready")) << session.stderrText();

  ASSERT_EQ(::kill(session.pid(), c.signal), 0);
  auto first = session.waitForLine(true, "Terminating subprocess");
  auto reported = session.waitForLine(true, "Terminated subprocess");
  EXPECT_EQ(session.finish(), 0) << session.stderrText();
  EXPECT_EQ(session.messages(terminationLines), c.lines) << session.stderrText();
  ASSERT_TRUE(first && reported);
  auto last = c.lines.size() > 3 ? session.waitForLine(true, "Terminating subprocess with killed") : first;
  EXPECT_GE(*last - *first, c.atLeast);
  EXPECT_LT(*last - *first, c.below);
  EXPECT_LT(*reported - *last, 500ms);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SessionSignalTest,
    ::testing::Values(
        SignalCase{"TermKillsChildThatIgnoresInterrupt", SIGTERM, "1", true,
                   {"Received signal: terminated", "Terminating subprocess with interrupt ...",
                    "Terminating subprocess with killed ...", "Terminated subprocess with signal: killed"},
                   900ms, 2500ms},
        SignalCase{"InterruptEndsChild", SIGINT, "1", false,
                   {"Received signal: interrupt", "Terminating subprocess with interrupt ...",
                    "Terminated subprocess with signal: interrupt"},
                   0ms, 1ms},
        SignalCase{"NoGraceSendsOnlyKill", SIGTERM, "0", true,
                   {"Received signal: terminated", "Terminating subprocess with killed ...",
                    "Terminated subprocess with signal: killed"},
                   0ms, 1ms},
        SignalCase{"NegativeGraceSendsOnlyKill", SIGTERM, "-1", false,
                   {"Received signal: terminated", "Terminating subprocess with killed ...",
                    "Terminated subprocess with signal: killed"},
                   0ms, 1ms}),
    [](const auto& test) { return std::string(test.param.name); });

// A second signal may be merged with the first or logged on its own; either
// way there is one termination sequence.
TEST(SessionEndTest, RepeatedSignalsStopTheChildOnce) {
  LiveSession session({"-g", "1", probe, "--stdout", "ready", "--sleep", "30"});
  ASSERT_TRUE(session.waitForLine(false, " ready")) << session.stderrText();
  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  EXPECT_EQ(session.finish(), 0) << session.stderrText();
  const auto received = session.messages({"Received signal"});
  EXPECT_GE(received.size(), 1u);
  EXPECT_LE(received.size(), 2u);
  EXPECT_EQ(session.messages({"Terminat"}),
            (std::vector<std::string>{"Terminating subprocess with interrupt ...",
                                      "Terminated subprocess with signal: interrupt"}))
      << session.stderrText();
}

// A child that ends by itself passes on its status; nothing is sent to it.
TEST(SessionEndTest, ChildThatExitsByItselfKeepsItsStatus) {
  LiveSession session({"-g", "1", probe, "--sleep", "0.3", "--exit", "3"});
  EXPECT_EQ(session.finish(), 3) << session.stderrText();
  EXPECT_EQ(session.messages(terminationLines), std::vector<std::string>{}) << session.stderrText();
  EXPECT_EQ(session.messages({"Starting stopper ...", "Starting monitor ..."}).size(), 2u)
      << session.stderrText();
  // The first sample is taken at once, while the child still runs.
  EXPECT_EQ(session.messages({"Current process metrics: {StartTimeSeconds:0 "}), std::vector<std::string>{});
  EXPECT_FALSE(session.messages({"Current process metrics: {StartTimeSeconds:"}).empty())
      << session.stderrText();
}

// The child has been reaped, but a background process still holds its
// output, so the drain takes a second: a cancellation then sends nothing,
// and the child's own status stands.
TEST(SessionEndTest, CancelWhileDrainingKeepsChildStatus) {
  LiveSession session({"-g", "1", "/bin/sh", "-c", "sleep 2 & exit 3"});
  pid_t child = session.childPid();
  ASSERT_GT(child, 0) << session.stderrText();
  const std::string proc = "/proc/" + std::to_string(child);
  struct stat info {};
  auto deadline = Clock::now() + 5s;
  while (::stat(proc.c_str(), &info) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_NE(::stat(proc.c_str(), &info), 0) << "child not reaped";

  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  EXPECT_EQ(session.finish(), 3) << session.stderrText();
  EXPECT_EQ(session.messages(terminationLines),
            (std::vector<std::string>{"Received signal: terminated", "Terminating subprocess with interrupt ..."}))
      << session.stderrText();
}

}  // namespace
