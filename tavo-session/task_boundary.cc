#include "tavo-session/task_boundary.h"

#include <cerrno>

namespace tavo_session {
namespace {

const common::Error kOutOfMemory =
    common::Error::withErrno(ENOMEM, "Unable to run the session: cannot allocate memory");

}  // namespace

const common::Error& outOfMemoryError() noexcept { return kOutOfMemory; }

}  // namespace tavo_session
