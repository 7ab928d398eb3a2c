/*
 * Tests the environment-path helpers against the real process environment. Each case sets its
 * variable to a known state under an EnvironmentGuard, which restores it, then checks both the
 * variable's new value and the single logged line.
 */
#include "tavo-pendrel/environment_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "tavo-pendrel/env_test_support.h"

namespace pendrel {
namespace {

using testing::CapturedLog;
using testing::EnvironmentGuard;
using testing::environmentValue;

// A variable that no other code shown reads, so that changing it affects nothing but these cases.
constexpr const char* kVariable = "PENDREL_ENV_TEST_LIST";

// The cases cover unset and empty variables, a plain prepend, an entry already present (added
// again, not removed), and an empty `add`, which leaves a leading colon.
TEST(AddToEnvironmentPath, PutsTheDirectoryInFront) {
  const struct {
    std::optional<std::string> before;
    std::string add;
    std::string want;
  } cases[] = {
      {std::nullopt, "/opt/R/bin", "/opt/R/bin"},
      {"", "/opt/R/bin", "/opt/R/bin"},
      {"/usr/bin:/bin", "/opt/R/bin", "/opt/R/bin:/usr/bin:/bin"},
      {"/opt/R/bin:/bin", "/opt/R/bin", "/opt/R/bin:/opt/R/bin:/bin"},  // no de-duplication
      {"/bin", "", ":/bin"},
  };
  for (const auto& c : cases) {
    // A guard per case puts the variable back before the next case sets its own state.
    EnvironmentGuard guard({kVariable});
    if (c.before) {
      setenv(kVariable, c.before->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
    CapturedLog log, debug;
    auto added = addToEnvironmentPath(log.logger(), debug.logger(), kVariable, c.add);
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(environmentValue(kVariable), c.want);
    EXPECT_EQ(log.text(), "[tavo-pendrel] Configuring PENDREL_ENV_TEST_LIST='" + c.want + "'\n");
  }
}

TEST(AddToEnvironmentPath, ReportsAVariableThatCannotBeSet) {
  CapturedLog log, debug;
  // setenv rejects a name containing '=' with EINVAL; the test checks that the wrapped error still
  // carries that errno.
  auto added = addToEnvironmentPath(log.logger(), debug.logger(), "BAD=NAME", "/x");
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(added.error().message().starts_with("Unable to configure BAD=NAME='/x': "))
      << added.error().message();
  EXPECT_EQ(added.error().systemErrno(), EINVAL);
}

// The directory comes from the text alone. Names without a directory part skip, relative
// directories stay relative, "../tools//./R/bin/../bin/R" is cleaned to "../tools/R/bin", and
// symlinks are never resolved.
TEST(UpdatePathFromBinary, UsesTheDirectoryPartOfTheText) {
  const struct {
    std::string binary;
    std::optional<std::string> front;  // nullopt: PATH stays as it was
  } cases[] = {
      {"R", std::nullopt},
      {"./R", std::nullopt},
      {"", std::nullopt},
      {"x/../R", std::nullopt},
      {"/usr/lib/R/bin/R", "/usr/lib/R/bin"},
      {"/R", "/"},
      {"bin/R", "bin"},  // relative directories stay relative
      {"../tools//./R/bin/../bin/R", "../tools/R/bin"},
      {"/opt/symlinked/R", "/opt/symlinked"},  // never resolved on disk
  };
  for (const auto& c : cases) {
    EnvironmentGuard guard({"PATH"});
    // PATH starts from a fixed value, so the expected results are the same on every host.
    setenv("PATH", "/usr/bin:/bin", 1);
    CapturedLog log, debug;
    auto updated = updatePathFromBinary(log.logger(), debug.logger(), c.binary);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
    if (c.front) {
      EXPECT_EQ(environmentValue("PATH"), *c.front + ":/usr/bin:/bin") << c.binary;
      EXPECT_EQ(log.text(), "[tavo-pendrel] Configuring PATH='" + *c.front + ":/usr/bin:/bin'\n");
    } else {
      EXPECT_EQ(environmentValue("PATH"), "/usr/bin:/bin") << c.binary;
      // The skip message repeats the binary text as given, even when it is empty.
      EXPECT_EQ(log.text(), "[tavo-pendrel] Skipping PATH configuration from " + c.binary + ".\n");
    }
  }
}

}  // namespace
}  // namespace pendrel
