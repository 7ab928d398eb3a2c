#include "tavo-session/output_forwarder.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "common/saturating_time.h"

namespace tavo_session {

void OutputStopper::close() noexcept {
  closed_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // Only ever added to and never read, so the count stays non-zero and the
  // descriptor readable for every waiter; a full counter is still readable.
  (void)!::write(event_.get(), &one, sizeof one);
}

void OutputStopper::wait() const noexcept {
  pollfd closedEvent{event_.get(), POLLIN, 0};
  while (!closed()) {
    // A waiter that gave up early would end the thread that a child's
    // parent-death signal is bound to.
    if (::poll(&closedEvent, 1, -1) < 0 && errno != EINTR) ::usleep(1000);
  }
}

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void forwardOutput(Logger& logger, Logger& debug, const std::string& streamName, int input,
                   common::Writer& output, const OutputStopper& stopper) {
  ForwardingBuffers buffers;
  forwardOutput(logger, debug, streamName, input, output, stopper, buffers);
}

void forwardOutput(Logger& logger, Logger& /*debug*/, const std::string& streamName, int input,
                   common::Writer& output, const OutputStopper& stopper,
                   ForwardingBuffers& buffers, LogQueue* logLines) {
  LineScanner& scanner = buffers.scanner;
  PieceBuilder& pieces = buffers.pieces;
  std::optional<Clock::time_point> deadline;

  auto writePiece = [&](const LineScanner::Part& part) {
    (void)output.write(pieces.build(part));
  };

  for (;;) {
    while (auto part = scanner.next()) writePiece(*part);

    if (deadline && Clock::now() >= *deadline) return;
    // A negative descriptor is left out of the poll.
    pollfd events[3] = {{input, POLLIN, 0},
                        {logLines != nullptr ? logLines->doorbell() : -1, POLLIN, 0},
                        {stopper.fd(), POLLIN, 0}};
    timespec timeout{};
    const timespec* timeoutArgument = nullptr;
    if (deadline) {
      timeout = common::toTimespec(*deadline - Clock::now());
      timeoutArgument = &timeout;
    }
    const int ready = ::ppoll(events, deadline ? 2 : 3, timeoutArgument, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      logger.printf("Error reading from {}: {}", streamName,
                    common::Error::fromErrno(errno, "poll").message());
      break;  // the stream cannot be watched; end it as if it had failed
    }
    if (events[1].revents & POLLIN) {
      logLines->clearDoorbell();
      logLines->writeWaiting();
    }
    if (!deadline && ((events[2].revents & POLLIN) || stopper.closed())) {
      deadline = Clock::now() + kOutputDrainTime;
    }
    if (deadline && Clock::now() >= *deadline) return;
    if (events[0].revents == 0) continue;

    const auto space = scanner.readSpace();
    const ssize_t count = ::read(input, space.data(), space.size());
    if (count > 0) {
      scanner.commit(static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    const int readErrno = count < 0 ? errno : 0;
    if (auto rest = scanner.finish()) writePiece(*rest);
    if (readErrno != 0) {
      logger.printf("Error reading from {}: {}", streamName,
                    common::Error::fromErrno(readErrno, "read " + streamName + " pipe").message());
    }
    return;
  }
  if (auto rest = scanner.finish()) writePiece(*rest);
}

}  // namespace tavo_session
