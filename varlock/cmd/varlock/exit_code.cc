/*
 * Maps a run's status to an exit code: 0 on success, the code a child's wait status yields,
 * otherwise the error itself unchanged.
 */
#include "varlock/cmd/varlock/exit_code.h"

#include "common/exit_status.h"

namespace varlock {

common::Result<int> exitCodeFromError(const common::Status& result) {
  if (result.ok()) return 0;
  const common::Error& error = result.error();
  if (error.kind() != common::Error::Kind::childStatus) return error;
  const int code = common::exitStatusFromWaitStatus(error.value());
  if (code < 0) return error;
  return code;
}

}  // namespace varlock
