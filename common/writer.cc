#include "common/writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace common {

Status FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Whoever shares the open file description made it non-blocking; the
        // piece waits for room as it would on a blocking one, never lost.
        pollfd room{fd_, POLLOUT, 0};
        if (::poll(&room, 1, -1) < 0 && errno != EINTR) {
          return Error::fromErrno(errno, "write " + name_);
        }
        continue;
      }
      return Error::fromErrno(errno, "write " + name_);
    }
    if (written == 0) return Error("write " + name_ + ": short write");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace common
