/*
 * Sends and receives frames made of one kind byte, a 4-byte big-endian length and the payload,
 * over file descriptors. writeFrame sends the header and payload together with writev and resumes
 * after any partial write. A reader calls readFrameHeader, then either readExactly or skipExactly
 * with that length, so that the next header is read from the right offset. Each read goes through
 * readUpTo, which retries on EINTR and stops early only at end of input, so callers can tell a
 * clean end from a truncated frame by the byte count.
 */
#include "varlock/unseal_frame.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varlock {
namespace {

// The switch lists each enumerator, and any other byte value falls through to false.
bool knownKind(unsigned char kind) {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::keyLoaded:
    case FrameKind::failed:
    case FrameKind::sealed:
    case FrameKind::plaintext:
    case FrameKind::refused:
      return true;
  }
  return false;
}

// Reads up to `size` bytes, as many as arrive before the end of input.
common::Result<std::size_t> readUpTo(int fd, char* into, std::size_t size) {
  std::size_t filled = 0;
  // Returns fewer than `size` bytes only at end of input, and each caller decides whether that is
  // an error.
  while (filled < size) {
    const ssize_t n = ::read(fd, into + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Error::fromErrno(errno, "read");
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

}  // namespace

common::Status writeFrame(int fd, FrameKind kind, std::string_view payload) {
  // The length field has 32 bits, so a larger payload fails with EMSGSIZE before anything is
  // written.
  if (payload.size() > UINT32_MAX) return common::Error::fromErrno(EMSGSIZE, "write");
  const auto length = static_cast<std::uint32_t>(payload.size());
  unsigned char header[5] = {static_cast<unsigned char>(kind),
                             static_cast<unsigned char>(length >> 24),
                             static_cast<unsigned char>(length >> 16),
                             static_cast<unsigned char>(length >> 8),
                             static_cast<unsigned char>(length)};
  std::size_t headerLeft = sizeof header;
  std::string_view payloadLeft = payload;
  while (headerLeft > 0 || !payloadLeft.empty()) {
    iovec parts[2];
    int count = 0;
    // After a partial write, the header entry starts past the bytes already sent. If writev
    // returned 3, headerLeft is 2 and the entry starts at header + 3.
    if (headerLeft > 0) parts[count++] = {header + sizeof header - headerLeft, headerLeft};
    if (!payloadLeft.empty()) {
      parts[count++] = {const_cast<char*>(payloadLeft.data()), payloadLeft.size()};
    }
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Error::fromErrno(errno, "write");
    auto written = static_cast<std::size_t>(n);
    // The bytes written count against the header first, then the payload. With headerLeft 5 and n
    // = 100, all 5 header bytes are done and 95 payload bytes are dropped from payloadLeft.
    const std::size_t fromHeader = std::min(written, headerLeft);
    headerLeft -= fromHeader;
    payloadLeft.remove_prefix(written - fromHeader);
  }
  return {};
}

common::Result<std::optional<FrameHeader>> readFrameHeader(int fd) {
  unsigned char header[5];
  auto got = readUpTo(fd, reinterpret_cast<char*>(header), sizeof header);
  if (!got) return std::move(got).error();
  // Zero bytes means the input ended between frames, which is not an error; 1 to 4 bytes means it
  // ended inside the header.
  if (got.value() == 0) return std::optional<FrameHeader>();
  if (got.value() < sizeof header) return common::Error("the input ends inside a frame");
  if (!knownKind(header[0])) return common::Error("a frame of unknown kind");
  // Bytes 00 01 02 03 give the length 0x00010203.
  const std::uint32_t length = std::uint32_t{header[1]} << 24 | std::uint32_t{header[2]} << 16 |
                               std::uint32_t{header[3]} << 8 | std::uint32_t{header[4]};
  return std::optional<FrameHeader>(FrameHeader{static_cast<FrameKind>(header[0]), length});
}

common::Status readExactly(int fd, char* into, std::size_t size) {
  auto got = readUpTo(fd, into, size);
  if (!got) return std::move(got).error();
  if (got.value() < size) return common::Error("the input ends inside a frame");
  return {};
}

common::Status skipExactly(int fd, std::size_t size) {
  char buffer[16384];
  while (size > 0) {
    // The payload is read in 16 KiB pieces. 200000 bytes take 12 full pieces and one of 3392.
    const std::size_t part = std::min(size, sizeof buffer);
    if (common::Status read = readExactly(fd, buffer, part); !read) return read;
    size -= part;
  }
  return {};
}

}  // namespace varlock
