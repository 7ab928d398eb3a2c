#include "common/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace common {

Status holdClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      return Error::fromErrno(errno, "hold closed descriptor " + std::to_string(fd) + ": open /dev/null");
    }
    // Every lower number is open by now, so the open lands on `fd`; moved
    // there all the same should something else have raced us to it.
    if (opened != fd) {
      const bool moved = ::dup2(opened, fd) == fd;
      const int error = errno;
      ::close(opened);
      if (!moved) return Error::fromErrno(error, "hold closed descriptor " + std::to_string(fd));
    }
  }
  return {};
}

}  // namespace common
