#pragma once

#include "common/error.h"

namespace varlock {

// Whether this process holds credentials that its caller does not: it was
// started from a set-group-ID or set-user-ID file or one with file
// capabilities (the kernel's secure-execution flag), or its real, effective
// and saved user or group IDs differ.
bool runsElevated();

// Gives up, for good, every privilege that the caller does not hold: the
// effective and saved group and user IDs become the real ones, and a caller
// other than root keeps no capabilities. Afterwards the process, and every
// child it starts, can open only what the caller could. Fails, naming the
// call, when a step fails or when the group or user could be taken back.
common::Status dropPrivileges();

}  // namespace varlock
