#include "common/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace common {

Status holdClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower number is open by now, so the lowest free one is `fd`.
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) {
      return Error::fromErrno(errno, "Unable to hold closed descriptor " + std::to_string(fd) +
                                         ": open /dev/null");
    }
  }
  return {};
}

}  // namespace common
