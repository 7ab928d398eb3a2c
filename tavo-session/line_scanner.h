#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavo-session/timestamp.h"

namespace tavo_session {

// Cuts a byte stream into line parts through a fixed buffer of 4096 bytes, so
// a long line is never held whole. The caller reads into readSpace(), reports
// the count with commit(), and takes parts with next() until it answers
// nullopt; at end of input (or a read error) finish() gives what is left.
//
// A part ends at a line feed (dropped, with a carriage return right before
// it) and is then complete; or it is a full buffer without a line feed and
// is incomplete. A carriage return at the very end of a full buffer is kept
// back for the next part so that CR LF split across two reads still ends the
// line. Any other carriage return is content.
class LineScanner {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  struct Part {
    std::string_view bytes;  // valid until the next call on the scanner
    bool complete;           // ends the line
  };

  // The free space behind the buffered bytes; never empty while next()
  // answers nullopt.
  std::span<char> readSpace() noexcept;
  void commit(std::size_t count) noexcept { end_ += count; }

  std::optional<Part> next() noexcept;
  // The buffered rest as a complete part; an empty complete part when a
  // line was cut at the buffer's edge and nothing followed, so that the last
  // line still ends with its line feed; nullopt when nothing is left.
  std::optional<Part> finish() noexcept;

 private:
  char buffer_[kBufferSize];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool midLine_ = false;  // the last part handed out did not end its line
};

// Builds the pieces that are written to the output: a complete line is
// "<stamp> <content>\n"; a long line's first piece carries the stamp, its
// last the line feed. The stamp is the time at which the piece is built.
// One reused line buffer, reserved at once for the longest piece (a stamp,
// a full scanner buffer and a line feed), so that forwarding never needs
// memory once it runs: a session whose address space a hostile client has
// used up still forwards its child's output.
class PieceBuilder {
 public:
  static constexpr std::size_t kLongestPiece = kTimestampLength + 1 + LineScanner::kBufferSize + 1;

  PieceBuilder() { line_.reserve(kLongestPiece); }

  // The piece for `part`; valid until the next call.
  std::string_view build(const LineScanner::Part& part);

 private:
  std::string line_;
  bool stamp_ = true;
  TimestampFormatter formatter_;
};

}  // namespace tavo_session
