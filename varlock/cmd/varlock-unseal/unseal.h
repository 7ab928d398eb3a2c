#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "varlock/cmd/varlock-unseal/caller.h"
#include "varlock/key.h"

namespace varlock {

// Loads the launcher key from `path` for `caller`, refusing, besides what
// LauncherKey::load refuses, a key that the caller could read without this
// program (see permissionBitsLetRead; access(2) adds what ACLs grant): it
// would not be kept from the content. That refusal sets *readableByCaller,
// so that the message can be completed by installHint. Root may use any
// key, since it can read every file anyway.
common::Result<std::unique_ptr<LauncherKey>> loadKeyFor(const std::string& path,
                                                        const Caller& caller,
                                                        bool* readableByCaller);

// "; install it readable by the group GROUP only: install ..." for the key
// at `path`.
std::string installHint(const std::string& path, const std::string& group);

// Answers the sealed frames read from `in` on `out` (see unseal_frame.h)
// until the end of input: each value is decrypted straight into a locked
// buffer, written out, and wiped with the stack that decrypted it. Returns
// the exit status: 0 at the end of input, 1 after a fault (a failed frame
// tells varlock which, where it can still be written).
int serveSealedValues(const LauncherKey& key, int in, int out);

// The helper's whole run, started set-group-ID by varlock: loads the key at
// `keyPath` with the group's rights, drops every privilege for good, tells
// varlock whether the key loaded, then serves the sealed values. Returns
// the exit status.
int runUnseal(const std::string& keyPath, int in, int out);

}  // namespace varlock
