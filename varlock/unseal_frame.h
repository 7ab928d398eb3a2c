#pragma once

// What passes between varlock and varlock-unseal, the helper that holds the
// launcher key, over two pipes. Every frame is one kind byte, the payload's
// length as 4 bytes big-endian, and the payload:
//
//   helper -> varlock, once at start: keyLoaded (empty), or failed with the
//     reason the key cannot be used, after which the helper exits;
//   varlock -> helper: one sealed frame per value (its base64 text), each
//     answered before the next is sent; end of input ends the helper;
//   helper -> varlock, per sealed frame: plaintext with the value, or
//     refused (empty) when it does not open (not base64, too short, not
//     authentic, longer than kMaxSealedText);
//   helper -> varlock, at any point: failed with a reason, then it exits.
//
// Lengths are bounded (kMaxSealedText, kMaxMessage, and a plaintext is never
// longer than its sealed text), so neither side holds more than one frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace varlock {

enum class FrameKind : unsigned char {
  keyLoaded = 'K',
  failed = 'E',
  sealed = 'V',
  plaintext = 'P',
  refused = 'F',
};

// 16 MiB of base64: far more than one environment entry may hold at exec
// (128 KiB on Linux), so no value that could reach a child is refused.
inline constexpr std::size_t kMaxSealedText = std::size_t{16} << 20;
inline constexpr std::size_t kMaxMessage = 4096;

struct FrameHeader {
  FrameKind kind;
  std::uint32_t length;
};

// Writes one whole frame, header and payload in as few writes as the pipe
// allows. Errors carry the errno (EPIPE when the reader has gone).
common::Status writeFrame(int fd, FrameKind kind, std::string_view payload);

// Reads the next frame's header. nullopt at end of input before its first
// byte; an end of input inside it, or an unknown kind, is an error.
common::Result<std::optional<FrameHeader>> readFrameHeader(int fd);

// Reads exactly `size` bytes into `into`; an end of input first is an error.
common::Status readExactly(int fd, char* into, std::size_t size);

// Reads and drops `size` bytes.
common::Status skipExactly(int fd, std::size_t size);

}  // namespace varlock
