#include "tavo-session/task_boundary.h"

#include <cerrno>

namespace tavo_session {
namespace {

const common::Error& buildOutOfMemoryError() {
  static const common::Error error =
      common::Error::withErrno(ENOMEM, "Unable to run the session: cannot allocate memory");
  return error;
}

}  // namespace

void prebuildOutOfMemoryError() { buildOutOfMemoryError(); }

const common::Error& outOfMemoryError() noexcept { return buildOutOfMemoryError(); }

}  // namespace tavo_session
