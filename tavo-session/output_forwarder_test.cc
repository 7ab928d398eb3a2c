/*
 * Tests forwardOutput on real pipes. A closed write end ends forwarding after the last, unfinished
 * line is delivered. A write end that stays open ends only through the stopper and its drain time.
 * A read error is logged once and ends the stream. Each write to the output is recorded, so every
 * expected string is one whole piece with its stamp masked.
 */
#include "tavo-session/output_forwarder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/unique_fd.h"
#include "tavo-session/write_recorder_test_support.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;

using test_support::WriteRecorder;

// The recorded writes with each leading stamp replaced by "<T>".
std::vector<std::string> masked(const WriteRecorder& recorder) {
  // The stamp is the date and nanosecond time a piece begins with; only a match at the very start
  // of a write is replaced.
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} )");
  std::vector<std::string> result;
  for (const auto& write : recorder.writes()) result.push_back(std::regex_replace(write, kStamp, "<T> "));
  return result;
}

struct Pipe {
  common::UniqueFd read, write;
};

Pipe makePipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {common::UniqueFd(ends[0]), common::UniqueFd(ends[1])};
}

common::UniqueFd newEvent() {
  // The eventfd is non-blocking with a count of zero, as OutputStopper expects. On failure the
  // test goes on with an empty handle after the failed expectation.
  auto event = common::Env::system().eventFd(0, EFD_NONBLOCK);
  EXPECT_TRUE(event.ok());
  return event.ok() ? std::move(event).value() : common::UniqueFd();
}

void put(const Pipe& pipe, std::string_view text) {
  ASSERT_EQ(::write(pipe.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(OutputForwarder, EndOfInputEndsItAndDeliversTheLastLine) {
  WriteRecorder logs, output;
  SessionLogger logger(logs, true), debug(logs, true);
  OutputStopper stopper(newEvent());
  Pipe pipe = makePipe();
  put(pipe, "one\r\ntwo\nunfinished");
  // Closing the only write end makes the read return 0, which is the end of input. That flushes
  // "unfinished" with a line feed added; "\r\n" also comes out as "\n".
  pipe.write.reset();
  forwardOutput(logger, debug, "output", pipe.read.get(), output, stopper);
  EXPECT_EQ(masked(output), (std::vector<std::string>{"<T> one\n", "<T> two\n", "<T> unfinished\n"}));
  EXPECT_TRUE(masked(logs).empty());
}

TEST(OutputForwarder, AfterTheStopItGivesUpWithinAboutOneSecond) {
  WriteRecorder logs, output;
  SessionLogger logger(logs, true), debug(logs, true);
  OutputStopper stopper(newEvent());
  Pipe pipe = makePipe();  // the write end stays open, like a grandchild's
  put(pipe, "before\nheld back");
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed{};
  std::thread forwarder([&] {
    forwardOutput(logger, debug, "output", pipe.read.get(), output, stopper);
    elapsed = std::chrono::steady_clock::now() - started;
  });
  std::this_thread::sleep_for(100ms);
  put(pipe, "\nwhile running\n");
  std::this_thread::sleep_for(100ms);
  // The stop comes at about 200 ms, so the drain ends near 1200 ms, and the bounds below bracket
  // that.
  stopper.close();
  stopper.close();  // a second close changes nothing
  std::this_thread::sleep_for(300ms);
  put(pipe, "during the drain\n");  // still forwarded: the drain is not over
  forwarder.join();
  EXPECT_GE(elapsed, 1150ms);
  EXPECT_LT(elapsed, 1800ms);
  EXPECT_EQ(masked(output), (std::vector<std::string>{"<T> before\n", "<T> held back\n",
                                                       "<T> while running\n",
                                                       "<T> during the drain\n"}));
}

TEST(OutputForwarder, ReadErrorIsLoggedAndEndsTheStream) {
  WriteRecorder logs, output;
  SessionLogger logger(logs, true), debug(logs, false);
  OutputStopper stopper(newEvent());
  // Reading a directory fails (EISDIR): a real read error on a readable descriptor.
  common::UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  // The poll reports the directory readable and the read then fails. Nothing was scanned, so the
  // output stays empty while exactly one error line is logged.
  forwardOutput(logger, debug, "error", directory.get(), output, stopper);
  EXPECT_TRUE(masked(output).empty());
  const auto logged = masked(logs);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("<T> [tavo-session] Error reading from error: ")) << logged[0];
}

}  // namespace
}  // namespace tavo_session
