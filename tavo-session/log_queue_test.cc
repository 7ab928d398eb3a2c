#include "tavo-session/log_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;

// Records every write, each one whole; `close` makes the writes wait until
// `open`, as a reader of standard error that stops reading does.
class GatedSink final : public common::Writer {
 public:
  common::Status write(std::string_view bytes) override {
    common::MutexLock lock(mutex_);
    while (closed_) changed_.wait(mutex_);
    writes_.emplace_back(bytes);
    return {};
  }
  void close() {
    common::MutexLock lock(mutex_);
    closed_ = true;
  }
  void open() {
    common::MutexLock lock(mutex_);
    closed_ = false;
    changed_.notifyAll();
  }
  std::vector<std::string> writes() const {
    common::MutexLock lock(mutex_);
    return writes_;
  }

 private:
  mutable common::Mutex mutex_;
  common::CondVar changed_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> writes_ GUARDED_BY(mutex_);
};

std::unique_ptr<LogQueue> newQueue(common::Writer& sink) {
  auto queue = LogQueue::create(sink, common::Env::system());
  EXPECT_TRUE(queue.ok());
  return std::move(queue).value();
}

// A line that tells its number and its length, and holds a pattern from
// both, so that a cut or overwritten line shows.
std::string numberedLine(int number, std::size_t length) {
  std::string line = std::to_string(number) + " " + std::to_string(length) + " ";
  while (line.size() + 1 < length) line += static_cast<char>('a' + (number + line.size()) % 26);
  return line + "\n";
}

bool intact(const std::string& line, int& number) {
  std::size_t length = 0;
  if (std::sscanf(line.c_str(), "%d %zu ", &number, &length) != 2) return false;
  return line == numberedLine(number, length);
}

const std::regex kLeftOut(
    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} \[tavo-session\] Left out (\d+) log lines while standard error was blocked\n)");

// Whatever a stuck standard error holds up, a thread that logs never waits:
// the lines wait in the queue, in order, and those past its room are
// counted in one line once the stream moves again. Without a drainer a
// line goes out at once.
TEST(LogQueue, AStuckStreamHoldsUpNoWriterAndLosesOnlyWhatFindsNoRoom) {
  GatedSink sink;
  const std::unique_ptr<LogQueue> queue = newQueue(sink);
  ASSERT_TRUE(queue->write(numberedLine(0, 100)).ok());
  EXPECT_EQ(sink.writes().size(), 1u) << "no drainer yet: written at once";

  sink.close();
  queue->attach();
  std::thread drainer([&queue] { queue->drainUntilFinished(); });
  constexpr int kLines = 1000;
  auto writing = std::async(std::launch::async, [&queue] {
    for (int i = 1; i <= kLines; ++i) (void)queue->write(numberedLine(i, 100));
  });
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready) << "a writer waited for the stream";
  sink.open();
  queue->finish();
  drainer.join();
  ASSERT_TRUE(queue->write(numberedLine(kLines + 1, 100)).ok());

  const std::vector<std::string> writes = sink.writes();
  ASSERT_GE(writes.size(), 4u);
  int expected = 0;
  std::size_t at = 0;
  for (int number; at < writes.size() && intact(writes[at], number); ++at) ASSERT_EQ(number, expected++);
  // Most of the room held lines.
  EXPECT_GT(expected, static_cast<int>(LogQueue::kCapacity / 120));
  std::smatch note;
  ASSERT_TRUE(std::regex_match(writes[at], note, kLeftOut)) << writes[at];
  EXPECT_EQ(std::stoi(note[1]), kLines + 1 - expected);
  ASSERT_EQ(at + 2, writes.size());
  EXPECT_EQ(writes[at + 1], numberedLine(kLines + 1, 100)) << "after the finish: written at once";
}

// Lines of every length through a stream that stalls now and then, so the
// queue fills, wraps round and empties many times: every line that comes
// out is whole and in order, and the counts fill every gap.
TEST(LogQueue, LinesOfEveryLengthComeOutWholeInOrderOrCounted) {
  class StallingSink final : public common::Writer {
   public:
    common::Status write(std::string_view bytes) override {
      writes.emplace_back(bytes);
      if (writes.size() % 50 == 0) std::this_thread::sleep_for(1ms);
      return {};
    }
    std::vector<std::string> writes;  // the drainer's alone until it is joined
  } sink;
  const std::unique_ptr<LogQueue> queue = newQueue(sink);
  queue->attach();
  std::thread drainer([&queue] { queue->drainUntilFinished(); });
  constexpr int kLines = 20000;
  std::mt19937 random(28);
  std::uniform_int_distribution<std::size_t> length(16, 3000);
  for (int i = 0; i < kLines; ++i) (void)queue->write(numberedLine(i, length(random)));
  queue->finish();
  drainer.join();

  int next = 0, leftOut = 0;
  for (const std::string& write : sink.writes) {
    std::smatch note;
    if (std::regex_match(write, note, kLeftOut)) {
      leftOut += std::stoi(note[1]);
      continue;
    }
    int number = -1;
    ASSERT_TRUE(intact(write, number)) << write.substr(0, 80);
    ASSERT_EQ(number, next + leftOut) << "a gap without its count, or a line out of order";
    next = number + 1;
    leftOut = 0;
  }
  EXPECT_EQ(next + leftOut, kLines);
}

}  // namespace
}  // namespace tavo_session
