// The frames between varlock and its helper, through real pipes.
#include "varlock/unseal_frame.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/unique_fd.h"

namespace varlock {
namespace {

struct PipeEnds {
  common::UniqueFd read, write;
};

PipeEnds makePipe() {
  int ends[2];
  // A failed pipe2 only marks the test failed; it does not stop it.
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {common::UniqueFd(ends[0]), common::UniqueFd(ends[1])};
}

void writeRaw(int fd, const std::string& bytes) {
  // This is a single write, so a short write fails the test. The inputs here are a few bytes.
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(UnsealFrame, RoundTripsFramesLargerThanThePipe) {
  // 1 MiB does not fit in a pipe's buffer, so both sides go piece by piece.
  std::string big(1 << 20, '\0');
  // Multiplying by 7 (odd) gives every byte value in each 256-byte run, so a misplaced or dropped
  // byte changes the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  PipeEnds pipe = makePipe();
  // The writer runs on its own thread because 1 MiB exceeds the pipe buffer, and writeFrame blocks
  // until the reader drains it.
  std::thread writer([&] {
    EXPECT_TRUE(writeFrame(pipe.write.get(), FrameKind::keyLoaded, {}).ok());
    EXPECT_TRUE(writeFrame(pipe.write.get(), FrameKind::plaintext, big).ok());
    EXPECT_TRUE(writeFrame(pipe.write.get(), FrameKind::refused, {}).ok());
    // Closing the write end lets the final readFrameHeader see end of input.
    pipe.write.reset();
  });
  struct Expected {
    FrameKind kind;
    // The entries hold references to `big` and `empty`, which outlive the loop.
    const std::string& payload;
  };
  const std::string empty;
  for (const Expected& expected : {Expected{FrameKind::keyLoaded, empty},
                                   Expected{FrameKind::plaintext, big},
                                   Expected{FrameKind::refused, empty}}) {
    auto header = readFrameHeader(pipe.read.get());
    ASSERT_TRUE(header.ok()) << header.error().message();
    ASSERT_TRUE(header.value().has_value());
    EXPECT_EQ(header.value()->kind, expected.kind);
    ASSERT_EQ(header.value()->length, expected.payload.size());
    std::string payload(header.value()->length, '\0');
    ASSERT_TRUE(readExactly(pipe.read.get(), payload.data(), payload.size()).ok());
    // Compared with == so a mismatch does not print both megabyte strings.
    EXPECT_TRUE(payload == expected.payload);
  }
  // After three frames and a closed write end, the result is success with no header.
  auto end = readFrameHeader(pipe.read.get());
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value().has_value());
  writer.join();
}

TEST(UnsealFrame, OnTheWireAKindByteABigEndianLengthAndThePayload) {
  PipeEnds pipe = makePipe();
  // 0x0102 is 258 bytes, so the length bytes are 00 00 01 02.
  const std::string payload(0x0102, 'x');
  ASSERT_TRUE(writeFrame(pipe.write.get(), FrameKind::sealed, payload).ok());
  pipe.write.reset();
  // One spare byte for the read below. It returns 0, which shows nothing was written past the
  // frame.
  std::string wire(5 + payload.size() + 1, '\0');
  ASSERT_TRUE(readExactly(pipe.read.get(), wire.data(), 5 + payload.size()).ok());
  EXPECT_EQ(wire.substr(0, 5), std::string("V\x00\x00\x01\x02", 5));
  EXPECT_EQ(::read(pipe.read.get(), wire.data(), 1), 0);

  PipeEnds other = makePipe();
  // Header only, with no payload. readFrameHeader reads just these 5 bytes, so the length
  // 0x00010203 needs no payload behind it.
  writeRaw(other.write.get(), std::string("P\x00\x01\x02\x03", 5));
  auto header = readFrameHeader(other.read.get());
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header.value()->kind, FrameKind::plaintext);
  EXPECT_EQ(header.value()->length, 0x00010203u);
}

TEST(UnsealFrame, BrokenInputIsAnError) {
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t payload;  // bytes to read after a good header
    std::string message;
  } const cases[] = {
      {"end inside the header", "P\x00\x00", 0, "the input ends inside a frame"},
      {"unknown kind", std::string("Z\x00\x00\x00\x00", 5), 0, "a frame of unknown kind"},
      {"end inside the payload", std::string("P\x00\x00\x00\x05", 5) + "abc", 5,
       "the input ends inside a frame"},
  };
  // The first case is built from a C string, so it holds only "P"; any count from 1 to 4 bytes
  // gives the same message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeEnds pipe = makePipe();
    writeRaw(pipe.write.get(), c.bytes);
    pipe.write.reset();
    auto header = readFrameHeader(pipe.read.get());
    // A zero payload marks cases where the header itself must fail.
    if (c.payload == 0) {
      ASSERT_FALSE(header.ok());
      EXPECT_EQ(header.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(header.ok());
    std::string payload(c.payload, '\0');
    const common::Status read = readExactly(pipe.read.get(), payload.data(), payload.size());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.message);
  }
}

TEST(UnsealFrame, AWriteToAReaderThatHasGoneIsAnError) {
  ::signal(SIGPIPE, SIG_IGN);
  PipeEnds pipe = makePipe();
  // Closing the only read end leaves the pipe with no reader.
  pipe.read.reset();
  const common::Status written = writeFrame(pipe.write.get(), FrameKind::sealed, "abc");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().systemErrno(), EPIPE);
}

TEST(UnsealFrame, SkipsAPayloadToStayInStep) {
  PipeEnds pipe = makePipe();
  // The 200000-byte frame exceeds the pipe buffer, so it is written from a thread. skipExactly
  // must drain exactly that payload for the second header, "next" with length 4, to be read
  // correctly.
  std::thread writer([&] {
    EXPECT_TRUE(writeFrame(pipe.write.get(), FrameKind::sealed, std::string(200000, 'x')).ok());
    EXPECT_TRUE(writeFrame(pipe.write.get(), FrameKind::sealed, "next").ok());
  });
  auto first = readFrameHeader(pipe.read.get());
  ASSERT_TRUE(first.ok() && first.value());
  ASSERT_TRUE(skipExactly(pipe.read.get(), first.value()->length).ok());
  auto second = readFrameHeader(pipe.read.get());
  ASSERT_TRUE(second.ok() && second.value());
  EXPECT_EQ(second.value()->length, 4u);
  writer.join();
}

}  // namespace
}  // namespace varlock
