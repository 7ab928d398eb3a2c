/*
 * Tests the scanner and builder together. scan copies each read in through readSpace and commit,
 * drains next() after every commit and calls finish() once at the end. It replaces the leading
 * stamp with "<T>" so expected pieces compare literally. Further tests check that the stamp is the
 * current time and that the cached formatter agrees with the direct one.
 */
#include "tavo-session/line_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace tavo_session {
namespace {

// Runs the scanner over `reads` (each one read from the pipe, possibly larger
// than the buffer) and returns the pieces with a leading stamp replaced by
// "<T>", after checking that the stamp has the right form.
std::vector<std::string> scan(const std::vector<std::string>& reads) {
  // Anchored at the start, so only a stamp that opens a piece is replaced; continuation pieces
  // pass through unchanged.
  static const std::regex kStampForm(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} )");
  LineScanner scanner;
  PieceBuilder builder;
  std::vector<std::string> pieces;
  auto take = [&](const LineScanner::Part& part) {
    std::string piece(builder.build(part));
    std::smatch match;
    if (std::regex_search(piece, match, kStampForm)) piece.replace(0, match.length(), "<T>");
    pieces.push_back(piece);
  };
  for (const std::string& read : reads) {
    std::size_t offset = 0;
    while (offset < read.size()) {
      auto space = scanner.readSpace();
      // A read larger than the free space goes in by chunks. With 4097 bytes, 4096 fill the
      // buffer, next() hands them out as a full part, and readSpace then offers room for the last
      // byte.
      const std::size_t count = std::min(space.size(), read.size() - offset);
      std::memcpy(space.data(), read.data() + offset, count);
      scanner.commit(count);
      offset += count;
      while (auto part = scanner.next()) take(*part);
    }
  }
  // Called once after every read, as at end of input, so a last line without a line feed or one
  // cut at the buffer edge still gets its piece.
  if (auto rest = scanner.finish()) take(*rest);
  return pieces;
}

using Pieces = std::vector<std::string>;

// As an example, "4095 and a cr at end" fills the buffer with no line feed. next keeps the CR back
// and yields 4095 bytes. finish then yields "\r" as complete, hence "\r\n".
TEST(LineScanner, CutsLinesAndStampsEach) {
  const std::string x4096(4096, 'x');
  const std::string x100(100, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    Pieces want;
  } cases[] = {
      {"one line", {"hello\n"}, {"<T>hello\n"}},
      {"empty line", {"\n"}, {"<T>\n"}},
      {"crlf", {"a\r\n"}, {"<T>a\n"}},
      {"lone cr is content", {"a\rb\r\r\n"}, {"<T>a\rb\r\n"}},
      {"last line without lf", {"a\nlast"}, {"<T>a\n", "<T>last\n"}},
      {"cr at end of input is content", {"abc\r"}, {"<T>abc\r\n"}},
      {"several lines in one read", {"a\nb\n\nc\n"}, {"<T>a\n", "<T>b\n", "<T>\n", "<T>c\n"}},
      {"line split over reads", {"he", "ll", "o\nwor", "ld\n"}, {"<T>hello\n", "<T>world\n"}},
      {"crlf split over reads", {"abc\r", "\n"}, {"<T>abc\n"}},
      {"nothing", {}, {}},
      {"exactly 4096 then lf", {x4096 + "\n"}, {"<T>" + x4096, "\n"}},
      {"4095 then lf fits", {std::string(4095, 'x') + "\n"}, {"<T>" + std::string(4095, 'x') + "\n"}},
      {"two buffers and a rest", {x4096 + x4096 + x100 + "\n"}, {"<T>" + x4096, x4096, x100 + "\n"}},
      {"long line then next line stamped", {x4096 + "y\nz\n"}, {"<T>" + x4096, "y\n", "<T>z\n"}},
      {"long line without lf at end", {x4096 + "tail"}, {"<T>" + x4096, "tail\n"}},
      // Input that ends right at the buffer's edge still ends its last line.
      {"exactly 4096 without lf at end", {x4096}, {"<T>" + x4096, "\n"}},
      {"two buffers without lf at end", {x4096, x4096}, {"<T>" + x4096, x4096, "\n"}},
      {"4095 and a cr at end", {std::string(4095, 'x') + "\r"}, {"<T>" + std::string(4095, 'x'), "\r\n"}},
      // A CR that ends a full buffer waits to see whether LF follows.
      {"crlf across the buffer edge",
       {std::string(4095, 'x') + "\r\n"},
       {"<T>" + std::string(4095, 'x'), "\n"}},
      {"cr at buffer edge then content",
       {std::string(4095, 'x') + "\rq\n"},
       {"<T>" + std::string(4095, 'x'), "\rq\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.reads), c.want);
  }
}

TEST(LineScanner, NoPieceExceedsTheBufferPlusStamp) {
  // Many long lines with CRs in odd places: the content of a piece is at most
  // 4096 bytes, and joining the pieces gives the input back (CR LF as LF).
  std::string input;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    // Lengths run from 0 to 8999, so many lines need two or three buffers. For example, i = 22
    // gives 8734 bytes, cut into 4096, 4096 and 542.
    std::string line(static_cast<std::size_t>(i * 397 % 9000), 'a' + static_cast<char>(i % 26));
    // A CR inside a line must come through as content.
    if (line.size() > 10) line[line.size() / 2] = '\r';
    const bool crlf = i % 3 == 0;
    input += line + (crlf ? "\r\n" : "\n");
    expected += line + "\n";
  }
  std::vector<std::string> reads;
  // Reads of 1000 bytes split lines and CR LF pairs across reads.
  for (std::size_t at = 0; at < input.size(); at += 1000) reads.push_back(input.substr(at, 1000));
  std::string joined;
  for (const std::string& piece : scan(reads)) {
    const bool stamped = piece.rfind("<T>", 0) == 0;
    const std::string content = stamped ? piece.substr(3) : piece;
    // The trailing line feed is not counted against the buffer size.
    EXPECT_LE(content.size() - (content.ends_with("\n") ? 1 : 0), LineScanner::kBufferSize);
    joined += content;
  }
  EXPECT_EQ(joined, expected);
}

TEST(PieceBuilder, StampIsTheCurrentUtcTime) {
  LineScanner scanner;
  auto space = scanner.readSpace();
  std::memcpy(space.data(), "x\n", 2);
  scanner.commit(2);
  // Taken before the piece is built, so the stamp cannot be earlier than this second.
  const timespec before = wallClockNow();
  PieceBuilder builder;
  const std::string piece(builder.build(*scanner.next()));
  // The piece is a stamp, a space, 'x' and a line feed.
  ASSERT_EQ(piece.size(), kTimestampLength + 3);
  char expected[kTimestampLength];
  formatTimestamp(expected, before);
  // Same second (or the next one, when the clock just ticked over).
  const std::string stampSecond = piece.substr(0, 19);
  // The first 19 characters hold the date and time to the second.
  timespec after = before;
  after.tv_sec += 1;
  char next[kTimestampLength];
  formatTimestamp(next, after);
  EXPECT_TRUE(stampSecond == std::string(expected, 19) || stampSecond == std::string(next, 19))
      << piece;
}

TEST(Timestamp, FormatsUtcWithNineDigits) {
  char out[kTimestampLength];
  // A nanosecond count of 5 must be padded to nine digits.
  formatTimestamp(out, {1234567890, 5});
  EXPECT_EQ(std::string(out, kTimestampLength), "2009/02/13 23:31:30.000000005");
  TimestampFormatter cached;
  // The cached formatter must match the direct one across a rollover into the next second, a
  // different date, and a return to the earlier one.
  for (const timespec time : {timespec{1234567890, 999999999}, timespec{1234567891, 0},
                              timespec{951782400, 120000000}, timespec{1234567891, 7}}) {
    char direct[kTimestampLength];
    formatTimestamp(direct, time);
    cached.format(out, time);
    EXPECT_EQ(std::string(out, kTimestampLength), std::string(direct, kTimestampLength));
  }
  formatTimestamp(out, {951782400, 0});
  EXPECT_EQ(std::string(out, kTimestampLength), "2000/02/29 00:00:00.000000000");
}

}  // namespace
}  // namespace tavo_session
