/*
 * Tests that each printf becomes a single write of a timestamp, the "[tavo-session]" tag, the
 * message and one closing line feed. It also checks that lines are dropped while the logger is
 * disabled, that later lines follow setOutput to the new writer, and that a refused write does not
 * disturb lines after it. Finally it checks that lines from several threads stay whole while the
 * output switches. Each test records the writes and matches them against kLineForm.
 */
#include "tavo-session/session_logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tavo-session/session.h"
#include "tavo-session/write_recorder_test_support.h"

namespace tavo_session {
namespace {

using test_support::WriteRecorder;

// Refuses every write, so the test can show that a failed line leaves the logger working for the
// next output.
class FailingWriter final : public common::Writer {
 public:
  common::Status write(std::string_view) override { return common::Error("write refused"); }
};

// A whole line: the date, then the time with nine fractional digits, then the tag, then any text
// without a line feed as group 1, then exactly one line feed.
const std::regex kLineForm(
    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} \[tavo-session\] ([^\n]*)\n)");

TEST(SessionLogger, OneWritePerLineWithStampTagAndLineFeed) {
  WriteRecorder output;
  SessionLogger logger(output, true);
  logger.printf("Received signal: {}", "terminated");
  // The message's own trailing line feed is kept and another is appended, so this write ends in
  // two line feeds.
  logger.printf("{}", "ends with a line feed\n");  // still gets its own
  logger.printf("Started session process: {}", SessionPidInfo{12, 345});
  logger.printf("invalid value {} for flag -{}", quoted("a\"b\n"), 'b');
  const auto writes = output.writes();
  const std::vector<std::string> messages{
      "Received signal: terminated",
      "ends with a line feed\n",
      "Started session process: {SessionPid:12 ChildPid:345}",
      "invalid value \"a\\\"b\\n\" for flag -b",
  };
  ASSERT_EQ(writes.size(), messages.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(writes[i].ends_with(messages[i] + "\n")) << writes[i];
    // Cuts off the message and the final line feed, leaving the stamp, the tag and the space
    // before the message.
    const std::string head = writes[i].substr(0, writes[i].size() - messages[i].size() - 1);
    // A placeholder "x" replaces the message, so even a message holding a line feed, which group 1
    // cannot match, lets the head be checked.
    EXPECT_TRUE(std::regex_match(head + "x\n", kLineForm)) << writes[i];
  }
}

TEST(SessionLogger, DisabledWritesNothingAndOutputCanMove) {
  WriteRecorder first, second;
  FailingWriter failing;
  SessionLogger logger(first, false);
  logger.printf("dropped");
  logger.setEnabled(true);
  logger.printf("one");
  logger.setOutput(failing);
  logger.printf("lost, and no harm done");
  logger.setOutput(second);
  logger.printf("two");
  logger.setEnabled(false);
  logger.printf("dropped too");
  // Only "one" reached first: "dropped" came before enabling, and the failing writer took the
  // third line.
  ASSERT_EQ(first.writes().size(), 1u);
  EXPECT_TRUE(first.writes()[0].ends_with("] one\n"));
  ASSERT_EQ(second.writes().size(), 1u);
  EXPECT_TRUE(second.writes()[0].ends_with("] two\n"));
}

TEST(SessionLogger, ConcurrentLinesStayWholeWhileTheOutputSwitches) {
  WriteRecorder first, second;
  SessionLogger logger(first, true);
  constexpr int kThreads = 4, kLinesPerThread = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&logger, t] {
      for (int i = 0; i < kLinesPerThread; ++i) logger.printf("thread {} line {}", t, i);
    });
  }
  // Switching while the threads run splits the lines between the two recorders, so both are
  // checked below.
  logger.setOutput(second);
  for (auto& writer : writers) writer.join();

  int total = 0;
  for (const auto* recorder : {&first, &second}) {
    for (const std::string& write : recorder->writes()) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(write, match, kLineForm)) << write;
      ASSERT_TRUE(match[1].str().starts_with("thread "));
      ++total;
    }
  }
  // No line lost or split: 4 threads times 500 lines gives 2000 whole writes across both
  // recorders.
  EXPECT_EQ(total, kThreads * kLinesPerThread);
  // Lines of one logger are in time order.
  std::string previous;
  for (const std::string& write : second.writes()) {
    // 29 characters are the date (10), a space, HH:MM:SS (8), a dot and 9 digits, and this
    // fixed-width text compares in time order.
    const std::string stamp = write.substr(0, 29);
    EXPECT_LE(previous, stamp);
    previous = stamp;
  }
}

}  // namespace
}  // namespace tavo_session
