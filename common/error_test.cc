/*
 * Exercises the error plumbing shared by the programs. It checks how an Error keeps its text,
 * errno and kind when wrapped, how a child's wait status becomes a shell-style exit status, and
 * how signals are named. It also checks that FdWriter delivers large writes whole on blocking and
 * non-blocking pipes and reports broken or invalid descriptors, and what the current-exception
 * helpers make of each thrown value. Several tests use real forked children or a reader thread, so
 * they depend on actual kernel pipe and signal behaviour.
 */
#include "common/error.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/exit_status.h"
#include "common/signal_name.h"
#include "common/unique_fd.h"
#include "common/writer.h"

namespace common {
namespace {

// Wrapping puts the prefix before the message and keeps the errno and the wrapped error as cause.
// Only the kind is reset to plain, as the childStatus case below shows.
TEST(ErrorTest, WrappingKeepsErrnoButNotKind) {
  Error start = Error::fromErrno(EACCES, "fork/exec /bin/x");
  EXPECT_EQ(start.message(), "fork/exec /bin/x: permission denied");
  Error wrapped = Error::wrap("Unable to start command: ", start);
  EXPECT_EQ(wrapped.message(), "Unable to start command: fork/exec /bin/x: permission denied");
  EXPECT_EQ(wrapped.systemErrno(), EACCES);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), start.message());

  // The raw value is kept as given and returned by value(). A child status carries no errno, so
  // systemErrno() is 0.
  Error status = Error::childStatus(0x0300, "exit status 3");
  EXPECT_EQ(status.kind(), Error::Kind::childStatus);
  EXPECT_EQ(status.value(), 0x0300);
  EXPECT_EQ(status.systemErrno(), 0);
  EXPECT_EQ(Error::wrap("x: ", status).kind(), Error::Kind::plain);

  Error code = Error::exitCode(13);
  EXPECT_EQ(code.message(), "exit code: 13");
  EXPECT_EQ(code.kind(), Error::Kind::exitCode);
  EXPECT_EQ(code.value(), 13);
  EXPECT_EQ(Error::processDone().kind(), Error::Kind::processDone);
  EXPECT_EQ(Error::withErrno(ENOENT, "custom").message(), "custom");
  EXPECT_EQ(Error::withErrno(ENOENT, "custom").systemErrno(), ENOENT);
  EXPECT_EQ(Error::fromErrno(ENOENT).message(), "no such file or directory");
}

TEST(ExitStatusTest, FromRealWaitStatuses) {
  // Each pair is how the child ends and the status expected. A non-negative number is an exit code
  // passed through unchanged. A negative one is a signal to raise, expected as 128 plus its
  // number: SIGKILL 9 gives 137.
  const std::pair<int, int> cases[] = {{0, 0}, {3, 3}, {255, 255}, {-SIGINT, 130}, {-SIGKILL, 137},
                                       {-SIGTERM, 143}, {-SIGSEGV, 139}};
  for (auto [how, expected] : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (how < 0) {
        // Restores the default action so that raise ends the child even if a handler or an ignore
        // was inherited from the test process.
        signal(-how, SIG_DFL);
        raise(-how);
      }
      // _exit skips the atexit handlers and stdio flushing that the forked copy of the test runner
      // would otherwise repeat.
      _exit(how);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(exitStatusFromWaitStatus(status), expected) << how;
  }
}

TEST(SignalDescriptionTest, Names) {
  EXPECT_EQ(signalDescription(SIGINT), "interrupt");
  EXPECT_EQ(signalDescription(SIGKILL), "killed");
  EXPECT_EQ(signalDescription(SIGTERM), "terminated");
  EXPECT_EQ(signalDescription(SIGSEGV), "segmentation fault");
  EXPECT_EQ(signalDescription(SIGHUP), "hangup");
  EXPECT_EQ(signalDescription(SIGSYS), "bad system call");
  EXPECT_EQ(signalDescription(0), "signal 0");
  EXPECT_EQ(signalDescription(40), "signal 40");
}

TEST(FdWriterTest, WritesLargePiecesWholeAndReportsBrokenPipe) {
  ignoreWriteSignals();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  FdWriter writer(writeEnd.get(), "test pipe");
  // Larger than the pipe buffer: only a reader draining it lets the write complete.
  std::string big(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got;
    while ((got = read(readEnd.get(), buffer, sizeof buffer)) > 0) received.append(buffer, got);
  });
  EXPECT_TRUE(writer.write(big).ok());
  // Closing the write end gives the reader end-of-file, which ends its loop so it can be joined
  // before the size is checked.
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(received.size(), big.size());

  ASSERT_EQ(pipe(fds), 0);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  // The read end is closed before any write, so the pipe has no reader and the write must fail
  // with EPIPE.
  readEnd.reset();
  FdWriter broken(writeEnd.get(), "fd/3 pipe");
  Status status = broken.write("x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "write fd/3 pipe: broken pipe");
  EXPECT_EQ(status.error().systemErrno(), EPIPE);

  FdWriter closed(-1, "fd/3 pipe");
  EXPECT_EQ(closed.write("x").error().message(), "write fd/3 pipe: bad file descriptor");
}

// A writer that shares an open file description made non-blocking by
// someone else (the caller of the program, or the reader's side of a
// socket) gets EAGAIN whenever the pipe is full. Each piece still arrives
// whole and in order: the write waits for room.
TEST(FdWriterTest, WaitsForRoomOnANonBlockingDescriptor) {
  int fds[2];
  // Both ends are non-blocking, so a write to a full pipe returns EAGAIN instead of waiting.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  FdWriter writer(writeEnd.get(), "non-blocking pipe");
  // The first and last pieces exceed Linux's default 64 KiB pipe capacity, so each of them meets a
  // full pipe while the reader is still asleep or slow.
  std::string pieces[3] = {std::string(200000, 'a'), std::string(10, 'b'), std::string(300000, 'c')};
  std::string received;
  std::thread reader([&] {
    // Late, and a little at a time, so that the pipe is full when written.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[4096];
    for (;;) {
      ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
      if (got > 0) {
        received.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        break;
      }
    }
  });
  for (const std::string& piece : pieces) {
    Status written = writer.write(piece);
    EXPECT_TRUE(written.ok()) << written.error().message();
  }
  writeEnd.reset();
  reader.join();
  // Comparing the concatenation checks both that no bytes were lost and that the pieces were not
  // interleaved or reordered.
  EXPECT_EQ(received, pieces[0] + pieces[1] + pieces[2]);
}

// What a catch block makes of the exception it handles: the system's own
// words and errno where there is one, and the prepared fallback when even
// that message cannot be had.
TEST(CurrentExceptionTest, TextAndErrorForEachKind) {
  const Error fallback = Error::withErrno(ENOMEM, "fallback");
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* text;
    const char* message;
    int errnum;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "cannot allocate memory",
       "Unable to x: cannot allocate memory", ENOMEM},
      {"thread refused", [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
       "thread: Resource temporarily unavailable", "Unable to x: resource temporarily unavailable",
       EAGAIN},
      {"library error", [] { throw std::runtime_error("epoll: Too many open files"); },
       "epoll: Too many open files", "Unable to x: epoll: Too many open files", 0},
      {"not an exception", [] { throw 42; }, "unknown exception", "Unable to x: unknown exception", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
    } catch (...) {
      EXPECT_STREQ(currentExceptionText(), c.text);
      // With an errno, the message uses the errno wording in lower case, as for the system_error
      // case. Otherwise it uses the exception's own text, with errno 0.
      const Error error = currentExceptionError("Unable to x: ", fallback);
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.systemErrno(), c.errnum);
    }
  }
}

}  // namespace
}  // namespace common
