#pragma once

// Looks for pieces of secrets in the writable memory of another process, as
// a process of root (or of the same user, were the target dumpable) could.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varlock::testing {

// Every 8-byte piece of some secrets, for a scan of another process's memory.
class SecretPieces {
 public:
  void add(const std::string& name, const std::string& secret) {
    for (std::size_t at = 0; at + kPiece <= secret.size(); ++at) {
      std::uint64_t piece;
      std::memcpy(&piece, secret.data() + at, kPiece);
      pieces_.emplace(piece, name);
    }
  }

  // Counts, per secret, the pieces found in `bytes`, noting the first place
  // (`where` and the offset) each was seen.
  void scan(const char* bytes, std::size_t size, const std::string& where,
            std::map<std::string, std::pair<std::size_t, std::string>>& found) const {
    for (std::size_t at = 0; at + kPiece <= size; ++at) {
      std::uint64_t piece;
      std::memcpy(&piece, bytes + at, kPiece);
      const auto hit = pieces_.find(piece);
      if (hit == pieces_.end()) continue;
      auto& [count, first] = found[hit->second];
      if (count++ == 0) first = where + " + " + std::to_string(at);
    }
  }

 private:
  static constexpr std::size_t kPiece = 8;
  std::unordered_map<std::uint64_t, std::string> pieces_;
};

// One line per secret of which pieces lie in a writable mapping of `pid`:
// how many, and where the first is.
inline std::vector<std::string> scanWritableMemory(pid_t pid, const SecretPieces& secrets) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) return {"cannot open the maps or mem of " + std::to_string(pid)};
  std::map<std::string, std::pair<std::size_t, std::string>> found;
  std::vector<char> chunk(1 << 20);
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, perms) != 3 ||
        perms[1] != 'w') {
      continue;
    }
    // Consecutive reads overlap by 7 bytes, so no piece falls between them.
    for (std::uintptr_t at = begin; at < end;) {
      const std::size_t want = std::min<std::uintptr_t>(chunk.size(), end - at);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 7) break;
      secrets.scan(chunk.data(), static_cast<std::size_t>(got),
                   line + " at " + std::to_string(at - begin), found);
      at += static_cast<std::size_t>(got) - 7;
      if (at + 7 >= end) break;
    }
  }
  ::close(mem);
  std::vector<std::string> lines;
  for (const auto& [name, seen] : found) {
    lines.push_back(name + ": " + std::to_string(seen.first) + " pieces, first in " + seen.second);
  }
  return lines;
}

}  // namespace varlock::testing
