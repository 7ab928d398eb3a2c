#pragma once

#include "common/error.h"

namespace varlock {

// Turns the result of running the child into the launcher's exit code: 0 for
// success, the child's exit status, or 128 + N when signal N killed it. Any
// other error (the child could not be started, waiting failed) carries no
// code and is given back as the error.
common::Result<int> exitCodeFromError(const common::Status& result);

}  // namespace varlock
