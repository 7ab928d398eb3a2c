#include "tavo-session/log_queue.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "tavo-session/session_logger.h"
#include "tavo-session/timestamp.h"

namespace tavo_session {

// What precedes each line in the buffer.
struct LogQueue::Entry {
  std::uint32_t size;
  // Lines left out between the entry before this one and this one.
  std::uint32_t leftOutBefore;
};

common::Result<std::unique_ptr<LogQueue>> LogQueue::create(common::Writer& sink, common::Env& env) {
  auto doorbell = env.eventFd(0, EFD_NONBLOCK);
  if (!doorbell) return std::move(doorbell).error();
  // A mapping of its own rather than the heap's, whose bookkeeping around
  // a block this size would touch pages that an idle session never needs.
  void* buffer = ::mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (buffer == MAP_FAILED) return common::Error::fromErrno(errno, "mmap");
  return std::unique_ptr<LogQueue>(
      new LogQueue(sink, std::move(doorbell).value(), static_cast<char*>(buffer)));
}

LogQueue::Buffer::~Buffer() {
  if (bytes != nullptr) ::munmap(bytes, kCapacity);
}

LogQueue::LogQueue(common::Writer& sink, common::UniqueFd doorbell, char* buffer)
    : sink_(sink), doorbell_(std::move(doorbell)), buffer_{buffer} {}

common::Status LogQueue::write(std::string_view line) {
  if (line.empty()) return {};
  bool wasEmpty;
  {
    common::MutexLock lock(mutex_);
    if (!attached_) {
      try {
        (void)sink_.write(line);
      } catch (...) {
        // Describing a failed write takes memory that may be missing.
      }
      return {};
    }
    wasEmpty = count_ == 0;
    if (!push(line)) {
      if (leftOut_ < std::numeric_limits<std::uint32_t>::max()) ++leftOut_;
      return {};
    }
  }
  // While lines wait the drainer is busy with them and finds this one too.
  if (wasEmpty) wake();
  return {};
}

bool LogQueue::push(std::string_view line) {
  const std::size_t size = sizeof(Entry) + line.size();
  if (size > kCapacity) return false;
  std::size_t at;
  if (!wrapped_ && tail_ + size <= kCapacity) {
    at = tail_;
  } else if (!wrapped_ && size <= head_) {
    // Round to the start; the end of the buffer past tail_ stays unused.
    wrapped_ = true;
    wrapEnd_ = tail_;
    at = 0;
  } else if (wrapped_ && tail_ + size <= head_) {
    at = tail_;
  } else {
    return false;
  }
  const Entry entry{static_cast<std::uint32_t>(line.size()), leftOut_};
  std::memcpy(buffer_.get() + at, &entry, sizeof entry);
  std::memcpy(buffer_.get() + at + sizeof entry, line.data(), line.size());
  tail_ = at + size;
  leftOut_ = 0;
  ++count_;
  return true;
}

std::string_view LogQueue::front() const {
  Entry entry;
  std::memcpy(&entry, buffer_.get() + head_, sizeof entry);
  return {buffer_.get() + head_ + sizeof entry, entry.size};
}

void LogQueue::pop() {
  head_ += sizeof(Entry) + front().size();
  if (--count_ == 0) {
    // Empty: the next lines start at the front again, on pages already touched.
    head_ = tail_ = wrapEnd_ = 0;
    wrapped_ = false;
  } else if (wrapped_ && head_ == wrapEnd_) {
    head_ = 0;
    wrapped_ = false;
  }
}

void LogQueue::writeLine(std::uint32_t leftOut, std::string_view line) noexcept {
  try {
    if (leftOut > 0) {
      fmt::basic_memory_buffer<char, 128> note;
      note.resize(kTimestampLength);
      formatTimestamp(note.data(), wallClockNow());
      fmt::format_to(fmt::appender(note), "{}Left out {} log lines while standard error was blocked\n",
                     kLogTag, leftOut);
      (void)sink_.write(std::string_view(note.data(), note.size()));
    }
    if (!line.empty()) (void)sink_.write(line);
  } catch (...) {
    // Describing a failed write takes memory that may be missing; the line
    // is lost either way.
  }
}

void LogQueue::writeWaiting() noexcept {
  for (;;) {
    std::uint32_t leftOut = 0;
    std::string_view line;
    {
      common::MutexLock lock(mutex_);
      if (count_ == 0) {
        leftOut = std::exchange(leftOut_, 0);
      } else {
        Entry entry;
        std::memcpy(&entry, buffer_.get() + head_, sizeof entry);
        leftOut = entry.leftOutBefore;
        line = front();
      }
    }
    // The entry stays where it is, unwritten to by anyone, until popped.
    writeLine(leftOut, line);
    if (line.empty()) return;
    common::MutexLock lock(mutex_);
    pop();
  }
}

void LogQueue::attach() noexcept {
  common::MutexLock lock(mutex_);
  attached_ = true;
}

void LogQueue::drainUntilFinished() noexcept {
  for (;;) {
    writeWaiting();
    {
      common::MutexLock lock(mutex_);
      if (finishing_) {
        // The rest, with every writer waiting meanwhile, so that the lines
        // written directly from here on come after them.
        while (count_ > 0) {
          Entry entry;
          std::memcpy(&entry, buffer_.get() + head_, sizeof entry);
          writeLine(entry.leftOutBefore, front());
          pop();
        }
        writeLine(std::exchange(leftOut_, 0), {});
        attached_ = false;
        return;
      }
    }
    waitForDoorbell();
  }
}

void LogQueue::clearDoorbell() noexcept {
  std::uint64_t count;
  (void)!::read(doorbell_.get(), &count, sizeof count);
}

void LogQueue::waitForDoorbell() noexcept {
  pollfd ring{doorbell_.get(), POLLIN, 0};
  while (::poll(&ring, 1, -1) < 0 && errno == EINTR) {
  }
  clearDoorbell();
}

void LogQueue::wake() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(doorbell_.get(), &one, sizeof one);
}

void LogQueue::finish() noexcept {
  {
    common::MutexLock lock(mutex_);
    finishing_ = true;
  }
  wake();
}

bool LogQueue::finishing() const noexcept {
  common::MutexLock lock(mutex_);
  return finishing_;
}

}  // namespace tavo_session
