#include "common/writer.h"

#include <cerrno>

#include <unistd.h>

namespace common {

Status FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "write " + name_);
    }
    if (written == 0) return Error("write " + name_ + ": short write");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace common
