#include "tavo-session/session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace tavo_session {
namespace {

TEST(ExitCodeFromError, ChildStatusesAndOtherErrors) {
  struct Case {
    const char* name;
    common::Status wait;
    int code;
    const char* error;  // nullptr: none
  } cases[] = {
      {"success", common::Status(), 0, nullptr},
      {"exit 3", common::Error::childStatus(3 << 8, "exit status 3"), 3, nullptr},
      {"exit 255", common::Error::childStatus(255 << 8, "exit status 255"), 255, nullptr},
      {"SIGINT", common::Error::childStatus(SIGINT, "signal: interrupt"), 130, nullptr},
      {"SIGKILL", common::Error::childStatus(SIGKILL, "signal: killed"), 137, nullptr},
      {"SIGSEGV with core", common::Error::childStatus(SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"), 139, nullptr},
      {"stopped", common::Error::childStatus(0x137f, "stop signal"), -1, nullptr},
      {"wait failed", common::Error::fromErrno(ECHILD, "wait"), -1,
       "Unable to determine command exit status: wait: "},
      // Only the kind itself counts, not the same kind wrapped in another error.
      {"wrapped child status",
       common::Error::wrap("outer: ", common::Error::childStatus(3 << 8, "exit status 3")), -1,
       "Unable to determine command exit status: outer: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionResult result = exitCodeFromError(c.wait);
    EXPECT_EQ(result.code, c.code);
    if (c.error == nullptr) {
      EXPECT_FALSE(result.error.has_value());
    } else {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_TRUE(result.error->message().starts_with(c.error)) << result.error->message();
      ASSERT_NE(result.error->cause(), nullptr);
    }
  }
}

}  // namespace
}  // namespace tavo_session
