// varlock installed set-group-ID, as the Debian package installs it: a copy
// of the launcher whose built-in key lies in this build tree, made
// root:<group> 2755, with the key root:<group> 0640 in a directory
// root:<group> 0750, run by the unprivileged user 65534 through
// run-unprivileged. Needs root; skipped otherwise.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_directory.h"
#include "varlock/tests/installed_key.h"
#include "varlock/tests/launcher_process.h"
#include "varlock/tests/sealing.h"

namespace varlock {
namespace {

namespace fs = std::filesystem;
using testing::expectOneLogLine;
using testing::KeyBytes;
using testing::Launcher;
using testing::linesWithPrefix;
using testing::keyText;
using testing::ownAndMode;
using testing::record;

constexpr uid_t kNobody = 65534;

// A group no account has, so only the launcher copy holds it.
gid_t unusedGroup() { return testing::unusedGroup(64999); }

// What the child reports: its variable, its attempt at the built-in key, and
// its IDs. $1 is the key's path.
const char kChildScript[] =
    "printf 'secret=%s\\n' \"$SECRET\"\n"
    "if cat -- \"$1\" >/dev/null 2>&1; then echo key=read; "
    "else echo \"key=$(cat -- \"$1\" 2>&1 >/dev/null)\"; fi\n"
    "grep -E '^(Uid|Gid|Groups):' /proc/self/status\n";

class ElevatedLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-group-ID launcher";
    ::signal(SIGPIPE, SIG_IGN);
    group = unusedGroup();
    ASSERT_NE(group, 0u) << "no free group ID";
    // The unprivileged user runs the copy from here and reads its own key.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec |
                                        fs::perms::others_exec);
    fs::copy_file(ELEVATED_VARLOCK_BINARY, launcher);
    ownAndMode(launcher, 0, group, 02755);
    ownAndMode(callerKeyPath, kNobody, kNobody, 0600);
    installKey();
  }

  void TearDown() override { fs::remove_all(keyDirectory); }

  void installKey() {
    fs::create_directories(keyDirectory);
    ownAndMode(keyDirectory, 0, group, 0750);
    const std::string written = scratch.write("installed-key", keyText(key), 0600);
    fs::rename(written, ELEVATED_KEY_FILE);
    ownAndMode(ELEVATED_KEY_FILE, 0, group, 0640);
  }

  // The launcher copy run as user 65534, with `environment`, the record
  // sent and standard input closed.
  Launcher run(const std::vector<std::string>& environment, const std::string& input) {
    // -p: the shell keeps whatever IDs it is given, as most programs do;
    // without it, it would drop a group left to it by itself and hide a
    // launcher that failed to.
    Launcher process({launcher, "/bin/sh", "-p", "-c", kChildScript, "sh", ELEVATED_KEY_FILE},
                     environment, -1, RUN_UNPRIVILEGED_BINARY);
    process.send(input);
    return process;
  }

  const testsupport::ScratchDirectory scratch{"varlock-elevated"};
  const std::string launcher = scratch / "varlock";
  const std::string keyDirectory = fs::path(ELEVATED_KEY_FILE).parent_path().string();
  gid_t group = 0;
  const KeyBytes key = testing::randomKey();
  // A valid key of the caller's own, which it may name in VARLOCK_KEY_FILE.
  const KeyBytes callerKey = testing::randomKey();
  const std::string callerKeyPath = scratch.write("caller-key", keyText(callerKey), 0600);
};

TEST_F(ElevatedLauncher, TheChildGetsItsValueButNeitherTheKeyNorTheGroup) {
  const std::vector<std::string> environments[] = {
      {"PATH=/usr/bin:/bin"},
      {"PATH=/usr/bin:/bin", "VARLOCK_KEY_FILE=" + callerKeyPath},
  };
  for (const auto& environment : environments) {
    Launcher process = run(environment, record({{"SECRET", testing::seal(key, "opened")}}, ""));
    ASSERT_EQ(process.finish(), 0) << process.err().text();
    const std::string out = process.out().text();
    EXPECT_EQ(linesWithPrefix(out, "secret="), std::vector<std::string>{"opened"});
    const auto keyAttempt = linesWithPrefix(out, "key=");
    ASSERT_EQ(keyAttempt.size(), 1u) << out;
    EXPECT_NE(keyAttempt[0].find("Permission denied"), std::string::npos) << out;
    // Real, effective, saved and file-system IDs: all the caller's.
    EXPECT_EQ(linesWithPrefix(out, "Uid:"), std::vector<std::string>{"\t65534\t65534\t65534\t65534"});
    EXPECT_EQ(linesWithPrefix(out, "Gid:"), std::vector<std::string>{"\t65534\t65534\t65534\t65534"});
    EXPECT_EQ(linesWithPrefix(out, "Groups:"), std::vector<std::string>{"\t "}) << out;
  }
}

TEST_F(ElevatedLauncher, OnlyTheBuiltInKeyIsRead) {
  const std::string callerVariable = "VARLOCK_KEY_FILE=" + callerKeyPath;
  struct Case {
    std::string name;
    bool setGroupId;
    bool keyInstalled;
    const KeyBytes* sealedWith;
    std::string message;  // empty: the value arrives
  } const cases[] = {
      {"sealed with the caller's key", true, true, &callerKey, "Unable to decrypt variable SECRET"},
      {"no built-in key", true, false, &callerKey,
       std::string("Unable to load launcher key: open ") + ELEVATED_KEY_FILE + ": "},
      // The same program, not elevated, still takes the key the caller names.
      {"not set-group-ID", false, true, &callerKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ownAndMode(launcher, 0, group, c.setGroupId ? 02755 : 0755);
    if (!c.keyInstalled) fs::remove(ELEVATED_KEY_FILE);
    Launcher process = run({"PATH=/usr/bin:/bin", callerVariable},
                           record({{"SECRET", testing::seal(*c.sealedWith, "opened")}}, ""));
    if (c.message.empty()) {
      EXPECT_EQ(process.finish(), 0) << process.err().text();
      EXPECT_EQ(linesWithPrefix(process.out().text(), "secret="), std::vector<std::string>{"opened"});
    } else {
      EXPECT_EQ(process.finish(), 1);
      expectOneLogLine(process.err().text(), c.message);
      EXPECT_EQ(process.out().text(), "");
    }
    if (!c.keyInstalled) installKey();
  }
}

}  // namespace
}  // namespace varlock
