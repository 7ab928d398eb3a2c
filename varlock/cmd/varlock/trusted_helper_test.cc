// Which helpers varlock runs: only one that root alone could have put in
// place. Needs root, to make files owned by root and by another user.
#include "varlock/cmd/varlock/trusted_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/scratch_directory.h"

namespace varlock {
namespace {

namespace fs = std::filesystem;

// Any owner but 0 fails the ownership check; the expected messages below quote this uid as
// written.
constexpr uid_t kNobody = 65534;
// Must match the rule text appended by openTrustedHelper exactly, since each refusal message is
// compared whole.
const std::string kRule =
    "; the helper and every directory above it must belong to root and be writable by no one "
    "else";

// lchown changes a symbolic link itself rather than its target; group 0 throughout. The ASSERTs
// only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE where a failure must stop
// the test.
void ownAndMode(const std::string& path, uid_t owner, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), owner, 0), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// <scratch>/lib/tavo/varlock-unseal as the package installs it: root's,
// set-group-ID, in directories root:root 0755.
class TrustedHelper : public ::testing::Test {
 protected:
  // Skips when not root, since only root can hand files to uid 0 and to others. It also skips when
  // the real path fails at a part outside the scratch directory, because every case would then
  // fail for the same unrelated reason.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to root and to others";
    for (const std::string& directory : {scratch.path(), lib, tavo}) {
      fs::create_directories(directory);
      ownAndMode(directory, 0, 0755);
    }
    scratch.write("lib/tavo/varlock-unseal", "\x7f" "ELF", 02755);
    auto opened = openTrustedHelper(helper);
    // The scratch directory's own parents must pass too (/tmp does).
    if (!opened && opened.error().message().find(scratch.path()) == std::string::npos) {
      GTEST_SKIP() << "the scratch directory's parents fail the check: " << opened.error().message();
    }
  }

  const testsupport::ScratchDirectory scratch{"varlock-trusted-helper"};
  const std::string lib = scratch / "lib";
  const std::string tavo = scratch / "lib/tavo";
  const std::string helper = scratch / "lib/tavo/varlock-unseal";
};

TEST_F(TrustedHelper, OnlyWhatRootAloneCouldHavePutThereIsOpened) {
  // A root-owned helper outside tavo, so that a link pointing at it is refused for being a link
  // and not for what it points to.
  const std::string elsewhere = scratch.write("elsewhere/varlock-unseal", "", 02755);
  ownAndMode(fs::path(elsewhere).parent_path(), 0, 0755);
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string fault;  // "": opened; "-": nothing installed; else after "PATH: "
  } const cases[] = {
      {"as the package installs it", [] {}, ""},
      {"the helper writable by its group", [&] { ownAndMode(helper, 0, 02775); },
       helper + " is writable by its group (mode 2775)" + kRule},
      {"the helper writable by others", [&] { ownAndMode(helper, 0, 0757); },
       helper + " is writable by others (mode 0757)" + kRule},
      {"the helper another user's", [&] { ownAndMode(helper, kNobody, 0755); },
       helper + " is owned by user 65534, not root" + kRule},
      {"the helper a link to root's own",
       [&] {
         // The link is made by root, so its owner passes; only the S_ISLNK test in
         // untrustedBecause can refuse it.
         fs::remove(helper);
         fs::create_symlink(elsewhere, helper);
       },
       helper + " is a symbolic link" + kRule},
      {"the helper a directory",
       [&] {
         // The type check comes before the trust check, so this message carries no rule text.
         fs::remove(helper);
         fs::create_directory(helper);
         ownAndMode(helper, 0, 0755);
       },
       helper + " is not a regular file"},
      {"a directory above writable by its group", [&] { ownAndMode(tavo, 0, 0775); },
       tavo + " is writable by its group (mode 0775)" + kRule},
      {"a directory above writable by all", [&] { ownAndMode(lib, 0, 0777); },
       lib + " is writable by its group and others (mode 0777)" + kRule},
      {"a directory above another user's", [&] { ownAndMode(tavo, kNobody, 0755); },
       tavo + " is owned by user 65534, not root" + kRule},
      {"a directory above a link to root's own",
       [&] {
         // The walk meets the link at tavo and refuses it there, before it ever opens what lies
         // below.
         fs::rename(tavo, scratch / "real-tavo");
         fs::create_symlink(scratch / "real-tavo", tavo);
       },
       tavo + " is a symbolic link" + kRule},
      // Others may add files there, but not rename or remove root's.
      {"a directory above root's, sticky and writable by all", [&] { ownAndMode(tavo, 0, 01777); },
       ""},
      {"a directory above sticky but another user's", [&] { ownAndMode(tavo, kNobody, 01777); },
       tavo + " is owned by user 65534, not root" + kRule},
      {"nothing there", [&] { fs::remove(helper); }, "-"},
      {"a file where a directory belongs",
       [&] {
         // A regular file at a directory's place means nothing is installed, so the result is
         // nullopt and not an error.
         fs::remove_all(tavo);
         scratch.write("lib/tavo", "", 0644);
       },
       "-"},
  };
  // Each case starts from the package layout. real-tavo is removed as well because the link case
  // leaves it behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the package's layout first.
    fs::remove_all(tavo);
    fs::remove_all(scratch / "real-tavo");
    ASSERT_NO_FATAL_FAILURE(ownAndMode(lib, 0, 0755));
    fs::create_directory(tavo);
    ASSERT_NO_FATAL_FAILURE(ownAndMode(tavo, 0, 0755));
    scratch.write("lib/tavo/varlock-unseal", "", 02755);
    c.change();

    auto opened = openTrustedHelper(helper);
    // A named fault expects an error whose text is the refusal prefix followed by that fault.
    if (!c.fault.empty() && c.fault != "-") {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().message(), "Unable to use the helper " + helper + ": " + c.fault);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // With "" a descriptor is expected, and with "-" nullopt.
    EXPECT_EQ(opened.value().has_value(), c.fault.empty());
    if (!opened.value()) continue;
    // The descriptor is the helper's file itself.
    struct stat viaDescriptor {}, viaPath {};
    // Matching inode and device with a stat by path shows the descriptor names the helper file
    // itself.
    ASSERT_EQ(::fstat(opened.value()->get(), &viaDescriptor), 0);
    ASSERT_EQ(::stat(helper.c_str(), &viaPath), 0);
    EXPECT_EQ(viaDescriptor.st_ino, viaPath.st_ino);
    EXPECT_EQ(viaDescriptor.st_dev, viaPath.st_dev);
  }
}

// A relative path is refused before any filesystem access, so this test needs neither root nor the
// fixture.
TEST(TrustedHelperPath, MustBeAbsolute) {
  auto opened = openTrustedHelper("lib/tavo/varlock-unseal");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "Unable to use the helper lib/tavo/varlock-unseal: not an absolute path");
}

}  // namespace
}  // namespace varlock
