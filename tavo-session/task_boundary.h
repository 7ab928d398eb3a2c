#pragma once

#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/sync.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// The session's error for a failure that left no memory even to describe
// it: "Unable to run the session: cannot allocate memory" (ENOMEM); the
// fallback of common::currentExceptionError in the session. Handing it out
// needs no memory once prebuildOutOfMemoryError has built it, which main does
// first of all (tests build it on first use).
const common::Error& outOfMemoryError() noexcept;
void prebuildOutOfMemoryError();

// The boundary of a session task's thread body. An exception that escapes
// `body` (a library call that throws, memory that ran out) is logged through
// `logger` as "<task> failed: <what>" and cancels the session, so that the
// child is stopped through the stopper and the run ends as after any other
// cancellation; it never reaches std::terminate. Needs no memory of its own.
template <typename Body>
void runTask(Logger& logger, common::CancelContext& ctx, std::string_view task, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    logger.printf("{} failed: {}", task, common::currentExceptionText());
    ctx.cancel();
  }
}

}  // namespace tavo_session
