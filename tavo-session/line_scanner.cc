/*
 * Implements the scanner's buffer handling and the piece builder. readSpace compacts the unread
 * bytes, next and finish carve parts out of [start_, end_), and build turns each part into an
 * output piece, stamping only the first piece of a line.
 */
#include "tavo-session/line_scanner.h"

#include <cstring>

namespace tavo_session {

std::span<char> LineScanner::readSpace() noexcept {
  // Moves the unread bytes to the front so the free space is one span; with start_ 10 and end_ 30,
  // 20 bytes move and 4076 bytes are offered.
  if (start_ > 0) {
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buffer_ + end_, kBufferSize - end_};
}

std::optional<LineScanner::Part> LineScanner::next() noexcept {
  const std::size_t available = end_ - start_;
  if (available == 0) return std::nullopt;
  const char* begin = buffer_ + start_;
  if (const void* found = std::memchr(begin, '\n', available)) {
    const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
    std::size_t length = newline;
    if (length > 0 && begin[length - 1] == '\r') --length;
    start_ += newline + 1;
    midLine_ = false;
    return Part{{begin, length}, true};
  }
  // Without a line feed a part is cut only from a full buffer; otherwise it waits for more input.
  if (available < kBufferSize) return std::nullopt;
  std::size_t length = available;
  // With 4095 bytes and a CR, 4095 go out and the CR stays, to pair with a line feed that may
  // follow.
  if (begin[length - 1] == '\r') --length;
  start_ += length;
  midLine_ = true;
  return Part{{begin, length}, false};
}

std::optional<LineScanner::Part> LineScanner::finish() noexcept {
  const std::size_t available = end_ - start_;
  // midLine_ turns "nothing left" into an empty complete part, so the builder still closes the cut
  // line with its line feed.
  if (available == 0 && !midLine_) return std::nullopt;
  const char* begin = buffer_ + start_;
  start_ = end_ = 0;
  midLine_ = false;
  return Part{{begin, available}, true};
}

std::string_view PieceBuilder::build(const LineScanner::Part& part) {
  line_.clear();
  if (stamp_) {
    line_.resize(kTimestampLength + 1);
    formatter_.format(line_.data(), wallClockNow());
    line_[kTimestampLength] = ' ';
  }
  line_.append(part.bytes);
  if (part.complete) line_.push_back('\n');
  // A piece after an incomplete part continues the same line, so it gets no stamp.
  stamp_ = part.complete;
  return line_;
}

}  // namespace tavo_session
