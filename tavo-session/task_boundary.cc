/*
 * Keeps one out-of-memory error in a function-local static, built thread-safely on first call, so
 * later calls return it without allocating.
 */
#include "tavo-session/task_boundary.h"

#include <cerrno>

namespace tavo_session {
namespace {

const common::Error& buildOutOfMemoryError() {
  static const common::Error kError =
      common::Error::withErrno(ENOMEM, "Unable to run the session: cannot allocate memory");
  return kError;
}

}  // namespace

void prebuildOutOfMemoryError() { buildOutOfMemoryError(); }

const common::Error& outOfMemoryError() noexcept { return buildOutOfMemoryError(); }

}  // namespace tavo_session
