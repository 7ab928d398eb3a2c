// The child-output path on any bytes, read in any sizes. The input is
//   one byte K (K % 8 read sizes follow), K % 8 two-byte little-endian read
//   sizes (each taken modulo 8192, plus one), then the child's bytes;
// the reads cycle through the sizes (no sizes: the largest reads possible).
//
// The bytes go through the scanner and piece builder exactly as the
// forwarder drives them, and, when they fit into a pipe, through the
// forwarder itself. Both must give pieces that
//   - start with a well-formed stamp of about now whenever they start a line,
//   - hold at most 4096 content bytes, a piece that does not end its line
//     holding exactly 4096 (4095 when a carriage return was held back),
//   - with the stamps removed, concatenate to the input with each line end
//     (LF or CR LF) turned into LF and a final unterminated line ended;
// and the read sizes must not change where the pieces are cut.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "common/writer.h"
#include "tavo-session/line_scanner.h"
#include "tavo-session/output_forwarder.h"
#include "tavo-session/session_logger.h"
#include "tavo-session/timestamp.h"

namespace {

using tavo_session::LineScanner;
using tavo_session::kTimestampLength;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "line scanner property failed: %s\n", what);
  std::abort();
}

struct Input {
  std::vector<std::size_t> readSizes;
  std::string_view bytes;
};

Input split(const std::uint8_t* data, std::size_t size) {
  Input input;
  if (size == 0) return input;
  const std::size_t count = data[0] % 8;
  std::size_t offset = 1;
  for (std::size_t i = 0; i < count && offset + 2 <= size; ++i, offset += 2) {
    input.readSizes.push_back((data[offset] | (data[offset + 1] << 8)) % 8192 + 1);
  }
  input.bytes = std::string_view(reinterpret_cast<const char*>(data) + offset, size - offset);
  return input;
}

using Pieces = std::vector<std::string>;

// The forwarder's loop without the descriptor: each read takes what the
// chosen size and the scanner's free space allow.
Pieces scanInReads(std::string_view bytes, const std::vector<std::size_t>& readSizes) {
  LineScanner scanner;
  tavo_session::PieceBuilder builder;
  Pieces pieces;
  std::size_t offset = 0;
  for (std::size_t read = 0; offset < bytes.size(); ++read) {
    const std::size_t wanted =
        readSizes.empty() ? bytes.size() : readSizes[read % readSizes.size()];
    const auto space = scanner.readSpace();
    check(!space.empty(), "no room to read while the scanner holds no part");
    const std::size_t count = std::min({wanted, space.size(), bytes.size() - offset});
    std::memcpy(space.data(), bytes.data() + offset, count);
    scanner.commit(count);
    offset += count;
    while (auto part = scanner.next()) pieces.emplace_back(builder.build(*part));
  }
  if (auto rest = scanner.finish()) pieces.emplace_back(builder.build(*rest));
  return pieces;
}

class PieceRecorder final : public common::Writer {
 public:
  common::Status write(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    return {};
  }
  Pieces pieces;
};

// The real forwarder over a pipe that already holds all of `bytes` and whose
// writing end is closed; false when the bytes do not fit into a pipe.
bool forwardThroughPipe(std::string_view bytes, Pieces& pieces) {
  int ends[2];
  check(::pipe2(ends, O_CLOEXEC) == 0, "pipe2");
  common::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  if (bytes.size() > (1u << 20)) return false;
  if (!bytes.empty()) {
    const int capacity = ::fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(bytes.size()));
    if (capacity < 0 || static_cast<std::size_t>(capacity) < bytes.size()) return false;
    check(::write(writeEnd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
          "filling the pipe");
  }
  writeEnd.reset();

  common::StringWriter logs;
  tavo_session::SessionLogger logger(logs, true), debug(logs, false);
  // Never closed: end of input ends the forwarder.
  static const tavo_session::OutputStopper kStopper(
      common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  PieceRecorder output;
  tavo_session::forwardOutput(logger, debug, "output", readEnd.get(), output, kStopper);
  check(logs.text().empty(), "the forwarder logged on a clean end of input");
  pieces = std::move(output.pieces);
  return true;
}

// Seconds since the epoch of a "YYYY/MM/DD hh:mm:ss.nnnnnnnnn" stamp, or -1
// when the text is not one.
std::int64_t stampSeconds(std::string_view stamp) {
  using namespace std::chrono;
  static constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd.ddddddddd";
  static_assert(kForm.size() == kTimestampLength);
  // Most stamps of a run share their second; only their digits are new.
  static constexpr std::size_t kFractionStart = 20;
  static std::string lastSecond;
  static std::int64_t lastSeconds = -1;
  if (stamp.substr(0, kFractionStart) == lastSecond) {
    const std::string_view fraction = stamp.substr(kFractionStart);
    return fraction.find_first_not_of("0123456789") == std::string_view::npos ? lastSeconds : -1;
  }
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kForm[i] == 'd' ? !digit : stamp[i] != kForm[i]) return -1;
  }
  auto field = [&](std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (stamp[i] - '0');
    return value;
  };
  const year_month_day date{year{field(0, 4)}, month{static_cast<unsigned>(field(5, 2))},
                            day{static_cast<unsigned>(field(8, 2))}};
  const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return -1;
  lastSecond = stamp.substr(0, kFractionStart);
  lastSeconds = (sys_days{date} + hours{hour} + minutes{minute} + seconds{second})
                    .time_since_epoch()
                    .count();
  return lastSeconds;
}

// Checks the form of every piece and returns them with the stamps removed.
Pieces unstamp(const Pieces& pieces, std::int64_t earliest, std::int64_t latest) {
  Pieces contents;
  bool startsLine = true;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (startsLine) {
      check(piece.size() > kTimestampLength && piece[kTimestampLength] == ' ',
            "a line's first piece lacks the stamp and its blank");
      const std::int64_t when = stampSeconds(piece.substr(0, kTimestampLength));
      check(when >= 0, "malformed stamp");
      check(when >= earliest && when <= latest, "the stamp is not the time of the run");
      piece.remove_prefix(kTimestampLength + 1);
    }
    const bool endsLine = !piece.empty() && piece.back() == '\n';
    const std::size_t contentSize = piece.size() - (endsLine ? 1 : 0);
    check(contentSize <= LineScanner::kBufferSize, "a piece holds more than 4096 content bytes");
    if (!endsLine) {
      check(i + 1 < pieces.size(), "the last piece does not end its line");
      const std::string_view next = pieces[i + 1];
      const bool heldBack = contentSize == LineScanner::kBufferSize - 1 &&
                            (next == "\n" || (!next.empty() && next.front() == '\r'));
      check(contentSize == LineScanner::kBufferSize || heldBack,
            "a line was cut before its piece was full");
    }
    contents.emplace_back(piece);
    startsLine = endsLine;
  }
  return contents;
}

std::string normalised(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    std::string_view line = bytes.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    out.push_back('\n');
    bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
  }
  return out;
}

std::string concatenated(const Pieces& pieces) {
  std::string out;
  for (const auto& piece : pieces) out += piece;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input = split(data, size);
  // Whole seconds around the run, with room for a clock adjusted meanwhile.
  const std::int64_t earliest = tavo_session::wallClockNow().tv_sec - 2;

  const Pieces inChosenReads = scanInReads(input.bytes, input.readSizes);
  const Pieces inLargestReads = scanInReads(input.bytes, {});
  Pieces forwarded;
  const bool piped = forwardThroughPipe(input.bytes, forwarded);

  const std::int64_t latest = tavo_session::wallClockNow().tv_sec + 2;
  const Pieces contents = unstamp(inChosenReads, earliest, latest);
  check(concatenated(contents) == normalised(input.bytes),
        "the pieces without stamps are not the input with normalised line ends");
  check(unstamp(inLargestReads, earliest, latest) == contents,
        "the read sizes changed where the pieces were cut");
  if (piped) {
    check(unstamp(forwarded, earliest, latest) == contents,
          "the forwarder cut the pieces differently from the scanner");
  }
  return 0;
}
