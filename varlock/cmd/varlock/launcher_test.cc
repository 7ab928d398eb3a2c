// The launcher's pieces that can be run in-process: the log line, the exit
// code rule, the forwarding of a signal and varlock's side of the helper.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "tests/support/recording_launcher.h"
#include "tests/support/scratch_directory.h"
#include "varlock/cmd/varlock/exit_code.h"
#include "varlock/cmd/varlock/log.h"
#include "varlock/cmd/varlock/run_varlock.h"
#include "varlock/cmd/varlock/signals.h"
#include "varlock/cmd/varlock/unsealer.h"
#include "varlock/decrypt.h"
#include "varlock/tests/sealing.h"

namespace varlock {
namespace {

// TZ is set and tzset called so that localtime_r in logLine uses a known zone; afterwards the
// variable is put back as it was, or removed if it was unset, so later tests keep the process's
// own zone.
TEST(LogLine, LocalDateAndTimeToTheSecond) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Time 0 in UTC is the epoch itself, and the stamp ends with a space before the message.
  EXPECT_EQ(logLine("hello", 0), "1970/01/01 00:00:00 hello\n");
  ::setenv("TZ", "JST-9", 1);  // nine hours east, no daylight saving
  ::tzset();
  // 1700000000 is 22:13:20 UTC on the 14th; nine hours east it is 07:13:20 on the next day.
  EXPECT_EQ(logLine("Unable to decrypt variable X", 1700000000),
            "2023/11/15 07:13:20 Unable to decrypt variable X\n");
  if (saved) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Wait statuses use the usual encoding: exit status N is N shifted left by 8, a death by signal is
// the signal number, which becomes 128 + N (SIGKILL 9 gives 137, SIGTERM 15 gives 143, SIGINT 2
// gives 130); any other kind of error must come back with its message unchanged.
TEST(ExitCodeFromError, ChildStatusesAndOtherErrors) {
  struct Case {
    common::Status result;
    int code;  // -1: an error is expected
  } const cases[] = {
      {common::Status(), 0},
      {common::Error::childStatus(3 << 8, "exit status 3"), 3},
      {common::Error::childStatus(255 << 8, "exit status 255"), 255},
      {common::Error::childStatus(SIGKILL, "signal: killed"), 137},
      {common::Error::childStatus(SIGTERM, "signal: terminated"), 143},
      {common::Error::childStatus(SIGINT, "signal: interrupt"), 130},
      {common::Error::fromErrno(ENOENT, "fork/exec /x"), -1},
      {common::Error("exec: environment variable contains NUL"), -1},
  };
  for (const Case& c : cases) {
    auto code = exitCodeFromError(c.result);
    if (c.code < 0) {
      ASSERT_FALSE(code.ok());
      EXPECT_EQ(code.error().message(), c.result.error().message());
    } else {
      ASSERT_TRUE(code.ok()) << code.error().message();
      EXPECT_EQ(code.value(), c.code);
    }
  }
}

// Reads what a Logger wrote, through a real pipe.
class LogPipe {
 public:
  // O_CLOEXEC keeps both ends out of any child that a test starts.
  LogPipe() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
  ~LogPipe() {
    ::close(ends_[0]);
    if (ends_[1] >= 0) ::close(ends_[1]);
  }
  // Each call gives a new Logger over the same write end; the pipe keeps ownership, since a Logger
  // does not close its descriptor.
  Logger logger() const { return Logger(ends_[1]); }
  // The write end is closed first so that read reaches end of file once everything written is
  // taken, else the loop would block; -1 keeps the destructor from closing it again.
  std::string finish() {
    ::close(ends_[1]);
    ends_[1] = -1;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends_[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  int ends_[2] = {-1, -1};
};

// A 10000-byte message is beyond the 4 KiB stack buffer, so it goes through the heap path; both
// lines must still come out whole.
TEST(LoggerPrint, OneLineOfItsPartsWhateverItsLength) {
  const std::string longText(10000, 'x');
  LogPipe log;
  log.logger().print({"first ", "second"});
  log.logger().print(longText);
  const std::string text = log.finish();
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::size_t begin = 0;
    // Splits at each line feed and drops any text after the last one, so the count of 2 also
    // checks that each print ends with one.
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      out.push_back(text.substr(begin, end - begin));
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 2u) << text;
  // The first 20 characters are the "YYYY/MM/DD hh:mm:ss " stamp, which depends on the clock and
  // is not compared.
  EXPECT_EQ(lines[0].substr(20), "first second");
  EXPECT_EQ(lines[1].substr(20), longText);
}

// /bin/sleep 30 gives a child that lives long enough for a test to signal it.
std::unique_ptr<common::Child> startSleeper() {
  common::Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  auto started = common::start(command);
  EXPECT_TRUE(started.ok()) << started.error().message();
  return std::move(started.value());
}

TEST(Signals, ForwardsTheSameSignal) {
  LogPipe log;
  // A new sleeper for each signal: its raw wait status must equal the signal number, meaning it
  // was killed by exactly the signal forwarded, and nothing may be logged.
  for (const int signal : {SIGINT, SIGTERM}) {
    const std::unique_ptr<common::Child> sleeper = startSleeper();
    signals(signal, *sleeper, log.logger());
    const common::Status waited = sleeper->wait();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().value(), signal);  // raw wait status: killed by that signal
  }
  EXPECT_EQ(log.finish(), "");
}

// The child is killed and reaped first, so forwarding SIGTERM afterwards reaches no process; that
// failure must give exactly one log line naming the pid.
TEST(Signals, LogsADeliveryToAChildThatHasEnded) {
  const std::unique_ptr<common::Child> child = startSleeper();
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->signal(SIGKILL).ok());
  (void)child->wait();
  LogPipe log;
  signals(SIGTERM, *child, log.logger());
  const std::string text = log.finish();
  EXPECT_NE(text.find(" Unable to signal process " + std::to_string(pid) + ": "), std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// The program as handed to the launcher: searched for in our own PATH only,
// never relative to the working directory, with the decrypted variables
// winning over inherited ones of the same name, and its input on a pipe. A
// refused start is what the launch ends with.
TEST(RunVarlock, ProgramAsHandedToTheLauncher) {
  const testing::KeyBytes keyBytes = testing::randomKey();
  // Unsealing in-process with the very key that seals below, so API_TOKEN opens without a helper.
  KeyUnsealer unsealer(std::make_unique<LauncherKey>(keyBytes));
  // The record on input: one sealed variable and the text the program is to get on its standard
  // input.
  const std::string record = "{\"Environment\":[{\"Name\":\"API_TOKEN\",\"Value\":\"" +
                             testing::seal(keyBytes, "s3cret") + "\"}],\"Stdin\":\"hello\\n\"}";
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  // A record this small fits in the pipe's buffer, so it is written whole and the write end closed
  // before runVarlock reads, which then sees its end of input.
  ASSERT_EQ(::write(input[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ::close(input[1]);
  int logPipe[2];
  ASSERT_EQ(::pipe(logPipe), 0);
  // Constructed with the error the start ends with, so nothing runs and what it was asked to start
  // can be inspected.
  test_support::RecordingLauncher launcher(common::Error::fromErrno(EACCES, "fork/exec /opt/tool"));

  const VarlockResult result =
      runVarlock(unsealer, "tool", {"-x"}, input[0], STDOUT_FILENO, STDERR_FILENO,
                 {"PATH=/opt:/usr/bin", "API_TOKEN=inherited", "HOME=/home/app"}, Logger(logPipe[1]),
                 launcher);
  ::close(input[0]);
  ::close(logPipe[0]);
  ::close(logPipe[1]);

  // A refused start is an error, not a fatal line, and its message keeps the launcher's refusal
  // after the prefix.
  EXPECT_FALSE(result.fatal.has_value());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->message(), "Unable to extract error code: fork/exec /opt/tool: permission denied");
  const std::vector<common::Command> commands = launcher.commands();
  ASSERT_EQ(commands.size(), 1u);
  const common::Command& command = commands[0];
  EXPECT_EQ(command.program, "tool");
  EXPECT_EQ(command.args, std::vector<std::string>{"-x"});
  // The search path comes from PATH in the environment handed over, not from the test process's
  // own.
  EXPECT_EQ(command.searchPath, "/opt:/usr/bin");
  EXPECT_TRUE(command.refuseRelativePathMatch);
  // The inherited API_TOKEN is dropped and the decrypted one comes last; the other entries keep
  // their order.
  EXPECT_EQ(command.environment,
            (std::vector<std::string>{"PATH=/opt:/usr/bin", "HOME=/home/app", "API_TOKEN=s3cret"}));
  // The launcher's own pipe, made before the start.
  EXPECT_EQ(command.in.mode, common::Stdio::Mode::fd);
  // Output and error output are the launcher's own, passed on as they are.
  EXPECT_EQ(command.out.mode, common::Stdio::Mode::inherit);
  EXPECT_EQ(command.err.mode, common::Stdio::Mode::inherit);
}

// varlock's side of the helper, against stand-ins that answer as the script
// given says (printf's octal escapes write the frames' bytes).
class HelperAnswers : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Each script gets a new numbered name in the scratch directory, so cases never overwrite one
  // another and `count` names the last one written; the default mode makes it executable.
  std::string helper(const std::string& script, mode_t mode = 0755) {
    return scratch.write("helper-" + std::to_string(++count), "#!/bin/sh\n" + script + "\n", mode);
  }

  // The stand-in at `path`, started as varlock starts the helper: from a
  // descriptor. Its shell opens it again through /dev/fd, so the descriptor
  // stays open across the exec here, which the helper's does not.
  common::Result<std::unique_ptr<HelperUnsealer>> start(
      const std::string& path, common::Launcher& launcher = common::systemLauncher()) {
    // O_PATH gives a descriptor to start the file from without opening it for reading; a failed
    // open is reported with its errno.
    common::UniqueFd program(::open(path.c_str(), O_PATH));
    if (!program.valid()) return common::Error::fromErrno(errno, "open " + path);
    return HelperUnsealer::start(path, std::move(program), launcher);
  }

  // Opens "v" sealed under some key: the stand-ins do not look at it.
  common::Result<bool> openOne(Unsealer& unsealer, std::string& out) {
    const std::string sealed = testing::seal(testing::randomKey(), "v");
    // Room for the largest plaintext the sealed text can hold, on top of what `out` already holds,
    // since an opened value is appended to it.
    out.reserve(out.size() + plaintextSizeBound(sealed));
    return unsealer.open(sealed, out);
  }

  const testsupport::ScratchDirectory scratch{"varlock-helper-answers"};
  int count = 0;
};

// A shell line writing a 'K' frame with an empty payload, the answer that the key loaded.
const char kKeyLoaded[] = "printf 'K\\000\\000\\000\\000'";

TEST_F(HelperAnswers, StartsTheHelperWithNothingButItsPipes) {
  const std::string path = helper(std::string(kKeyLoaded) + "; cat >/dev/null");
  test_support::RecordingLauncher launcher;
  auto started = start(path, launcher);
  ASSERT_TRUE(started.ok()) << started.error().message();
  ASSERT_NE(started.value(), nullptr);
  EXPECT_TRUE(started.value()->finish().ok());
  const std::vector<common::Command> commands = launcher.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].program, path);
  // The program is started from a descriptor other than 0, 1 and 2.
  EXPECT_GT(commands[0].programDescriptor, 2);
  EXPECT_EQ(commands[0].args, std::vector<std::string>{});
  // No arguments and an empty environment: nothing of the caller's reaches the helper, and only
  // error output is shared.
  EXPECT_EQ(commands[0].environment, std::vector<std::string>{});
  EXPECT_EQ(commands[0].in.mode, common::Stdio::Mode::pipe);
  EXPECT_EQ(commands[0].out.mode, common::Stdio::Mode::pipe);
  EXPECT_EQ(commands[0].err.mode, common::Stdio::Mode::inherit);
}

TEST_F(HelperAnswers, TheWordOnTheKey) {
  struct Case {
    std::string name;
    std::string script;
    mode_t mode;
    std::string message;  // after the helper's path and ": ", or whole ("=...")
  } const cases[] = {
      {"the key cannot be used",
       "printf 'E\\000\\000\\000\\015no such thing'; exit 1", 0755, "=no such thing"},
      {"no answer", "exit 3", 0755, "ended without an answer (exit status 3)"},
      {"a cut answer", "printf 'K\\000'", 0755,
       "reading its answer: the input ends inside a frame (exit status 0)"},
      {"out of turn", "printf 'P\\000\\000\\000\\001x'", 0755,
       "answered out of turn (exit status 0)"},
      {"a reason too long to hold", "printf 'E\\000\\001\\000\\000'; exit 1", 0755,
       "answered out of turn (exit status 1)"},
      {"not executable", "exit 0", 0644, "=fork/exec {}: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = helper(c.script, c.mode);
    auto started = start(path);
    ASSERT_FALSE(started.ok());
    std::string expected = c.message[0] == '=' ? c.message.substr(1) : path + ": " + c.message;
    // The expected text needs the scratch path, known only once the script is written.
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(started.error().message(), expected);
  }
}

// Each case answers one value request: an error must leave `out` exactly as it was, and only an
// opened value is appended.
TEST_F(HelperAnswers, AnswersToAValue) {
  struct Case {
    std::string name;
    std::string answer;
    int opened;           // 1 true, 0 false, -1 an error
    std::string message;  // after the helper's path and ": "
  } const cases[] = {
      {"refused", "printf 'F\\000\\000\\000\\000'", 0, ""},
      {"opened", "printf 'P\\000\\000\\000\\001v'", 1, ""},
      {"longer than the value can be", "printf 'P\\000\\000\\001\\000'", -1,
       "answered out of turn (exit status 0)"},
      {"cut short", "printf 'P\\000\\000\\000\\001'; exit 0", -1,
       "reading its answer: the input ends inside a frame (exit status 0)"},
      {"gives up", "printf 'E\\000\\000\\000\\004gone'; exit 1", -1, "gone (exit status 1)"},
      {"dies", "kill -KILL $$", -1, "ended without an answer (signal: killed)"},
  };
  // 'F' refuses, a 'P' with one byte opens, a 'P' claiming more than the request's value could
  // open to is out of turn, a 'P' whose payload never comes is cut short, 'E' carries a reason,
  // and a shell that kills itself is reported by its signal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in takes the request's header before it answers, and then
    // waits for the end of its input, as the helper does, unless the
    // answer ends it.
    const std::string path =
        helper(std::string(kKeyLoaded) + "; head -c 5 >/dev/null; " + c.answer + "; cat >/dev/null");
    auto started = start(path);
    // The result's bool test picks the message, so the error is read only when the start failed.
    ASSERT_TRUE(started.ok() && started.value()) << (started ? "" : started.error().message());
    Unsealer& unsealer = *started.value();
    std::string out = "NAME=";
    const common::Result<bool> opened = openOne(unsealer, out);
    if (c.opened < 0) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().message(), path + ": " + c.message);
      EXPECT_EQ(out, "NAME=");
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened.value(), c.opened == 1);
    EXPECT_EQ(out, c.opened == 1 ? "NAME=v" : "NAME=");
    EXPECT_TRUE(unsealer.finish().ok());
  }
}

// After a good start, finish reports how the helper ended: a nonzero exit, or a frame sent when
// none was asked for, is an error naming the helper.
TEST_F(HelperAnswers, TheHelperMustEndWell) {
  struct Case {
    std::string name;
    std::string ending;
    std::string message;  // after the helper's path and ": "; empty: fine
  } const cases[] = {
      {"ends well", "cat >/dev/null", ""},
      {"fails at the end", "cat >/dev/null; exit 4", "exit status 4"},
      {"says more", "cat >/dev/null; printf 'F\\000\\000\\000\\000'",
       "answered out of turn (exit status 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started =
        start(helper(std::string(kKeyLoaded) + "; " + c.ending));
    ASSERT_TRUE(started.ok() && started.value());
    const common::Status finished = started.value()->finish();
    if (c.message.empty()) {
      EXPECT_TRUE(finished.ok()) << finished.error().message();
    } else {
      ASSERT_FALSE(finished.ok());
      // `count` still holds the number of the script just written, so this rebuilds its path.
      EXPECT_EQ(finished.error().message(), scratch / ("helper-" + std::to_string(count)) + ": " + c.message);
    }
  }
}

}  // namespace
}  // namespace varlock
