// varlock and varlock-unseal as the Debian package installs them: the
// helper root:<group> 2755 at its built-in path, the key root:<group> 0640
// in a directory root:<group> 0750, varlock itself without any privilege,
// run by the unprivileged user 65534. Copies of both programs whose
// built-in paths lie in this build tree. Needs root; skipped otherwise.
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "tests/support/scratch_directory.h"
#include "varlock/tests/installed_key.h"
#include "varlock/tests/launcher_process.h"
#include "varlock/tests/memory_scan.h"
#include "varlock/tests/random_secrets.h"
#include "varlock/tests/sealing.h"

namespace varlock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expectOneLogLine;
using testing::KeyBytes;
using testing::Launcher;
using testing::linesWithPrefix;
using testing::keyText;
using testing::ownAndMode;
using testing::record;

constexpr uid_t kNobody = 65534;
const std::string kProbeName = fs::path(CHILD_PROBE_BINARY).filename().string();
const std::string kReady = "\nready\n";

// A group no account has, so only the helper holds it.
gid_t unusedGroup() { return testing::unusedGroup(64998); }

// The names the C library removes from the environment of a set-user-ID or
// set-group-ID program (its "unsecure" list and MALLOC_CHECK_), each with a
// value that changes nothing here.
const std::vector<std::string> kSecureModeVariables = {
    "GCONV_PATH=/nonexistent/gconv", "GETCONF_DIR=/nonexistent/getconf",
    "GLIBC_TUNABLES=glibc.malloc.perturb=0", "HOSTALIASES=/nonexistent/aliases",
    "LD_AUDIT=", "LD_DEBUG=", "LD_DEBUG_OUTPUT=/nonexistent/debug", "LD_DYNAMIC_WEAK=",
    "LD_HWCAP_MASK=", "LD_LIBRARY_PATH=/nonexistent/lib", "LD_ORIGIN_PATH=/nonexistent/origin",
    "LD_PRELOAD=", "LD_PROFILE=", "LD_USE_LOAD_BIAS=", "LOCALDOMAIN=example.invalid",
    "LOCPATH=/nonexistent/locale", "MALLOC_CHECK_=0", "MALLOC_TRACE=/nonexistent/trace",
    "NIS_PATH=/nonexistent/nis", "NLSPATH=/nonexistent/nls", "RESOLV_HOST_CONF=/nonexistent/host.conf",
    "RES_OPTIONS=ndots:1", "TMPDIR=/var/tmp/the-callers-own", "TZDIR=/nonexistent/zoneinfo",
};

// The first of `directory` and the directories above it that someone other
// than root could change (owned by another user, a symbolic link, or
// writable by group or others without being sticky); empty when none.
std::string ancestorFault(fs::path directory) {
  for (;; directory = directory.parent_path()) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || info.st_uid != 0 ||
        ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)) {
      return directory.string();
    }
    if (directory == directory.root_path()) return {};
  }
}

class HelperLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-group-ID helper";
    ::signal(SIGPIPE, SIG_IGN);
    if (const std::string fault = ancestorFault(fs::path(helperDirectory).parent_path());
        !fault.empty()) {
      GTEST_SKIP() << "varlock runs no helper below " << fault
                   << ": build in a directory whose parents are root's and writable by no one else";
    }
    group = unusedGroup();
    ASSERT_NE(group, 0u) << "no free group ID";
    // User 65534 reaches what it is given by name, and lists nothing.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec |
                                        fs::perms::others_exec);
    installHelper();
    installKey(keyText(key));
    callerKeyPath = scratch.write("caller-key", keyText(callerKey), 0600);
    ASSERT_EQ(::chown(callerKeyPath.c_str(), kNobody, kNobody), 0);
  }

  void TearDown() override {
    fs::remove_all(helperDirectory);
    fs::remove_all(keyDirectory);
  }

  void installHelper() {
    fs::create_directories(helperDirectory);
    ownAndMode(helperDirectory, 0, 0, 0755);
    fs::copy_file(HELPER_BINARY, HELPER_PATH, fs::copy_options::overwrite_existing);
    ownAndMode(HELPER_PATH, 0, group, 02755);
  }

  // The key file as given, in the key directory root:<group> with `directoryMode`.
  void installKey(const std::string& text, uid_t owner = 0, gid_t keyGroup = 0,
                  mode_t mode = 0640, mode_t directoryMode = 0750) {
    fs::create_directories(keyDirectory);
    ownAndMode(keyDirectory, 0, group, directoryMode);
    fs::remove_all(HELPER_KEY_FILE);
    std::ofstream(HELPER_KEY_FILE) << text;
    ownAndMode(HELPER_KEY_FILE, owner, keyGroup == 0 ? group : keyGroup, mode);
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> entries = {"PATH=" + fs::path(CHILD_PROBE_BINARY).parent_path().string() +
                                        ":/usr/bin:/bin"};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }

  // varlock with `args`, run by user 65534 through run-unprivileged (or
  // through `wrapper`, which must make that user itself), fed `input`
  // unless it is nullptr.
  Launcher run(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string* input, std::vector<std::string> wrapper = {}) {
    if (wrapper.empty()) wrapper = {RUN_UNPRIVILEGED_BINARY};
    std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
    all.push_back(VARLOCK_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    Launcher process(all, env, -1, wrapper.front());
    if (input != nullptr) process.send(*input);
    return process;
  }

  std::string seal(const std::string& plaintext) const { return testing::seal(key, plaintext); }

  const testsupport::ScratchDirectory scratch{"varlock-helper"};
  const std::string helperDirectory = fs::path(HELPER_PATH).parent_path().string();
  const std::string keyDirectory = fs::path(HELPER_KEY_FILE).parent_path().string();
  gid_t group = 0;
  const KeyBytes key = testing::randomKey();
  // A valid key of the caller's own, which it may name in VARLOCK_KEY_FILE.
  const KeyBytes callerKey = testing::randomKey();
  std::string callerKeyPath;
};

TEST_F(HelperLayout, TheContentGetsItsValueButNeitherTheKeyNorAnyPrivilege) {
  // The child reports its variable, its attempt at the key, its own IDs and
  // those of its parent, varlock. -p: the shell keeps whatever IDs it is
  // given, so a group left to it would show.
  const std::string script =
      "printf 'secret=%s\\n' \"$SECRET\"\n"
      "if cat -- \"$1\" >/dev/null 2>&1; then echo key=read; "
      "else echo \"key=$(cat -- \"$1\" 2>&1 >/dev/null)\"; fi\n"
      "grep -E '^(Uid|Gid|Groups):' /proc/self/status\n"
      "grep -E '^(Uid|Gid|Groups):' /proc/$PPID/status | sed 's/^/launcher-/'\n";
  const std::string input = record({{"SECRET", seal("opened")}}, "");
  Launcher process = run({"/bin/sh", "-p", "-c", script, "sh", HELPER_KEY_FILE}, environment(), &input);
  ASSERT_EQ(process.finish(), 0) << process.err().text();
  const std::string out = process.out().text();
  EXPECT_EQ(process.err().text(), "");
  EXPECT_EQ(linesWithPrefix(out, "secret="), std::vector<std::string>{"opened"});
  const auto keyAttempt = linesWithPrefix(out, "key=");
  ASSERT_EQ(keyAttempt.size(), 1u) << out;
  EXPECT_NE(keyAttempt[0].find("Permission denied"), std::string::npos) << out;
  for (const std::string prefix : {"", "launcher-"}) {
    // Real, effective, saved and file-system IDs: all the caller's.
    EXPECT_EQ(linesWithPrefix(out, prefix + "Uid:"),
              std::vector<std::string>{"\t65534\t65534\t65534\t65534"}) << out;
    EXPECT_EQ(linesWithPrefix(out, prefix + "Gid:"),
              std::vector<std::string>{"\t65534\t65534\t65534\t65534"}) << out;
    EXPECT_EQ(linesWithPrefix(out, prefix + "Groups:"), std::vector<std::string>{"\t "}) << out;
  }
}

TEST_F(HelperLayout, RunsOnlyAHelperThatRootAloneCouldHavePutThere) {
  // The helper's runs leave a mark here, whoever runs it.
  scratch.mkdir("marks", 0777);
  const std::string mark = scratch / "marks/helper-ran";
  const std::string rule =
      "; the helper and every directory above it must belong to root and be writable by no one "
      "else";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string fault;  // after "Error: Unable to use the helper PATH: "; empty: it serves
  } const cases[] = {
      {"another user's script that forges every value",
       [&] {
         std::ofstream(HELPER_PATH, std::ios::trunc)
             << "#!/bin/sh\n: >" << mark
             << "\nprintf 'K\\000\\000\\000\\000P\\000\\000\\000\\006forged'\nexec cat >/dev/null\n";
         ownAndMode(HELPER_PATH, kNobody, kNobody, 0755);
       },
       std::string(HELPER_PATH) + " is owned by user 65534, not root" + rule},
      {"the helper writable by its group", [&] { ownAndMode(HELPER_PATH, 0, group, 02775); },
       std::string(HELPER_PATH) + " is writable by its group (mode 2775)" + rule},
      {"the helper's directory writable by all",
       [&] { ownAndMode(helperDirectory, 0, 0, 0777); },
       helperDirectory + " is writable by its group and others (mode 0777)" + rule},
      {"a link to the helper",
       [&] {
         fs::rename(HELPER_PATH, helperDirectory + "/real");
         fs::create_symlink(helperDirectory + "/real", HELPER_PATH);
       },
       std::string(HELPER_PATH) + " is a symbolic link" + rule},
      // Others may add files to it, but not rename or remove root's.
      {"the helper's directory root's and sticky",
       [&] { ownAndMode(helperDirectory, 0, 0, 01777); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(helperDirectory);
    fs::remove(mark);
    installHelper();
    c.change();
    const std::string input = record({{"SECRET", seal("opened")}}, "");
    Launcher process = run({"/bin/sh", "-c", "echo \"secret=$SECRET\""}, environment(), &input);
    const int status = process.finish();
    if (c.fault.empty()) {
      EXPECT_EQ(status, 0) << process.err().text();
      EXPECT_EQ(process.out().text(), "secret=opened\n");
      continue;
    }
    EXPECT_EQ(status, 1);
    expectOneLogLine(process.err().text(),
                     "Error: Unable to use the helper " + std::string(HELPER_PATH) + ": " + c.fault);
    EXPECT_EQ(process.out().text(), "") << "the content ran";
    EXPECT_FALSE(fs::exists(mark)) << "the helper ran";
  }
}

TEST_F(HelperLayout, ValuesLargerThanThePipesPassBothWays) {
  // Sixteen values of 100 KiB: each sealed text and each plaintext fills a
  // pipe on its own, so varlock sends ahead and reads answers piece by piece.
  std::vector<testing::Variable> variables;
  std::string expected;
  for (int i = 1; i <= 16; ++i) {
    std::string plaintext(100 * 1024, static_cast<char>('a' + i));
    variables.push_back({"V_" + std::to_string(i), seal(plaintext)});
    expected += "V_" + std::to_string(i) + "=" + std::to_string(plaintext.size()) + " " +
                std::string(1, static_cast<char>('a' + i)) + "\n";
  }
  const std::string input = record(variables, "");
  const std::vector<std::string> report = {
      "/bin/sh", "-c",
      "for i in $(seq 16); do eval \"v=\\$V_$i\"; printf 'V_%s=%s %.1s\\n' \"$i\" \"${#v}\" \"$v\"; done"};
  // As root, and as user 65534: the helper serves both.
  Launcher process(report, environment(), -1, VARLOCK_BINARY);
  Launcher unprivileged = run(report, environment(), &input);
  process.send(input);
  for (Launcher* launcher : {&process, &unprivileged}) {
    EXPECT_EQ(launcher->finish(), 0) << launcher->err().text();
    EXPECT_EQ(launcher->out().text(), expected);
  }
}

TEST_F(HelperLayout, TheCallersEnvironmentReachesTheContent) {
  std::vector<std::string> variables = kSecureModeVariables;
#ifdef __SANITIZE_THREAD__
  // Weak symbols resolved the old way break ThreadSanitizer's interceptors
  // in any program built with it.
  std::erase(variables, "LD_DYNAMIC_WEAK=");
#endif
  const std::string input = record({{"SECRET", seal("opened")}}, "");
  Launcher process = run({kProbeName, "--env"}, environment(variables), &input);
  ASSERT_EQ(process.finish(), 0) << process.err().text();
  const std::vector<std::string> received = linesWithPrefix(process.out().text(), "env=");
  for (const std::string& variable : variables) {
    EXPECT_NE(std::find(received.begin(), received.end(), variable), received.end()) << variable;
  }
  EXPECT_NE(std::find(received.begin(), received.end(), "SECRET=opened"), received.end());
}

TEST_F(HelperLayout, LimitsPersonalityAndCapabilitiesReachTheContent) {
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
    std::string script;
    std::string line;
  } const cases[] = {
      {"an unlimited stack",
       {"/usr/bin/prlimit", "--stack=unlimited", "--", RUN_UNPRIVILEGED_BINARY},
       "ulimit -s", "unlimited"},
      {"no address space randomisation",
       {"/usr/bin/setarch", machine.machine, "-R", RUN_UNPRIVILEGED_BINARY},
       "cat /proc/self/personality", "00040000"},
      {"an ambient capability",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
        "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"},
       "grep CapAmb /proc/self/status", "CapAmb:\t0000000000000400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer's runtime lowers an unlimited stack to 32 MiB before
    // main, for its own address space layout.
    if (c.line == "unlimited") continue;
#endif
    const std::string input = record({{"SECRET", seal("opened")}}, "");
    Launcher process = run({"/bin/sh", "-c", "echo \"secret=$SECRET\"; " + c.script},
                           environment(), &input, c.wrapper);
    ASSERT_EQ(process.finish(), 0) << process.err().text();
    const std::string out = process.out().text();
    EXPECT_EQ(linesWithPrefix(out, "secret="), std::vector<std::string>{"opened"}) << out;
    EXPECT_EQ(linesWithPrefix(out, c.line), std::vector<std::string>{""}) << out;
  }
}

TEST_F(HelperLayout, TheContentDiesWithTheSupervisorOfItsLauncher) {
  // The supervisor, a shell of user 65534, starts varlock with SIGKILL as
  // its parent-death signal, as tavo-session does; the orphans come to us.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string input = record({{"SECRET", seal("opened")}}, "");
  Launcher supervisor({"/bin/sh", "-c", "setpriv --pdeathsig KILL -- \"$@\"; echo after", "sh",
                       VARLOCK_BINARY, kProbeName, "--stdout", "ready", "--sleep", "60"},
                      environment(), -1, RUN_UNPRIVILEGED_BINARY);
  supervisor.send(input);
  ASSERT_TRUE(supervisor.out().waitFor(kReady, 10s)) << supervisor.err().text();
  const std::string out = supervisor.out().text();
  const pid_t probe = std::stoi(linesWithPrefix(out, "pid=").at(0));
  const pid_t launcher = std::stoi(linesWithPrefix(out, "ppid=").at(0));
  ASSERT_TRUE(supervisor.process().signal(SIGKILL).ok());
  EXPECT_EQ(supervisor.finish(), 137);

  for (const pid_t pid : {launcher, probe}) {
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reaped != pid && std::chrono::steady_clock::now() < deadline) {
      reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped != pid) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reaped, pid) << (pid == probe ? "the content" : "varlock") << " outlived the supervisor";
    if (reaped != pid) ::kill(pid, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(HelperLayout, ASmallStackKillsNeitherProgram) {
  // From the least that cat and sh run with, across the size of the stack
  // wipe (64 KiB) and beyond; both programs run under the limit.
  for (const int kib : {16, 24, 32, 48, 64, 68, 72, 74, 80}) {
#ifdef VARLOCK_TEST_SANITIZED
    // Instrumented frames and the sanitizer's runtime take more.
    if (kib < 32) continue;
#endif
    SCOPED_TRACE(std::to_string(kib) + " KiB of stack");
    const std::string input = record({{"SECRET", seal("opened")}}, "some input");
    Launcher process = run({"/bin/sh", "-c", "echo \"secret=$SECRET\"; exec cat"}, environment(),
                           &input,
                           {"/usr/bin/prlimit", "--stack=" + std::to_string(kib * 1024), "--",
                            RUN_UNPRIVILEGED_BINARY});
    EXPECT_EQ(process.finish(), 0) << process.err().text();
    EXPECT_EQ(process.out().text(), "secret=opened\nsome input");
    EXPECT_EQ(process.err().text(), "");
  }
}

TEST_F(HelperLayout, LogTimesFollowTheCallersTimeZone) {
  // Five hours east of UTC, all year, and named the two ways a caller can.
  const std::string zone = "/usr/share/zoneinfo/Etc/GMT-5";
  if (!fs::exists(zone)) GTEST_SKIP() << "no time zone data";
  scratch.mkdir("zones", 0755);
  fs::copy_file(zone, scratch / "zones/plus-five");
  ::chmod((scratch / "zones/plus-five").c_str(), 0644);
  const std::vector<std::string> settings[] = {
      {"TZ=:" + (scratch / "zones/plus-five")},
      {"TZ=plus-five", "TZDIR=" + (scratch / "zones")},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting[0]);
    const std::string input = record({{"BAD", "%%%%"}}, "");
    const std::time_t before = std::time(nullptr);
    Launcher process = run({kProbeName}, environment(setting), &input);
    EXPECT_EQ(process.finish(), 1);
    const std::time_t after = std::time(nullptr);
    const std::string err = process.err().text();
    expectOneLogLine(err, "Unable to decrypt variable BAD");
    bool matches = false;
    for (std::time_t at = before; at <= after && !matches; ++at) {
      const std::time_t shifted = at + 5 * 3600;
      std::tm utc{};
      ::gmtime_r(&shifted, &utc);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &utc);
      matches = err.rfind(stamp, 0) == 0;
    }
    EXPECT_TRUE(matches) << err;
  }
}

TEST_F(HelperLayout, RefusesAKeyThatItsCallerCouldRead) {
  const std::string name = std::to_string(group);
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  struct Case {
    std::string name;
    std::vector<std::string> caller;
    uid_t owner;
    mode_t directoryMode;
    bool refused;
  } const cases[] = {
      {"owned by the caller", asNobody, kNobody, 0750, true},
      {"the helper's group among the caller's",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=" + name}, 0, 0750, true},
      {"the helper's group the caller's own",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=" + name, "--clear-groups"}, 0, 0750, true},
      // A directory anyone may search changes nothing: the file's bits decide.
      {"the package's layout in an open directory", asNobody, 0, 0755, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installKey(keyText(key), c.owner, 0, 0640, c.directoryMode);
    if (!c.refused) {
      const std::string input = record({{"SECRET", seal("opened")}}, "");
      Launcher process =
          run({"/bin/sh", "-c", "echo \"secret=$SECRET\""}, environment(), &input, c.caller);
      EXPECT_EQ(process.finish(), 0) << process.err().text();
      EXPECT_EQ(linesWithPrefix(process.out().text(), "secret="), std::vector<std::string>{"opened"});
      continue;
    }
    // Standard input stays open: the key is refused before it is read.
    Launcher process = run({kProbeName}, environment(), nullptr, c.caller);
    EXPECT_EQ(process.finish(5s), 1);
    expectOneLogLine(process.err().text(),
                     std::string("Unable to load launcher key: ") + HELPER_KEY_FILE +
                         " can be read by user 65534, who runs varlock, and so by the program "
                         "that it runs; install it readable by the group " + name +
                         " only: install -o root -g " + name + " -m 0640 launcher.key " +
                         HELPER_KEY_FILE);
    EXPECT_EQ(process.out().text(), "");
  }
}

TEST_F(HelperLayout, KeyFaultsKeepTheirMessages) {
  const std::string file = HELPER_KEY_FILE;
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string message;  // after "Unable to load launcher key: "
  } const cases[] = {
      {"missing", "", 0, "open " + file + ": no such file or directory"},
      {"writable by its group", keyText(key), 0660,
       file + " has mode 0660; it must not be writable by group or others nor readable by others"},
      {"31 bytes",
       testing::toBase64({reinterpret_cast<const char*>(key.data()), 31}), 0640,
       file + " holds 31 bytes; the key has 32 bytes"},
      {"not base64", "not base64 at all\n", 0640, file + " does not hold standard base64 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode == 0) {
      fs::remove(HELPER_KEY_FILE);
    } else {
      installKey(c.text, 0, 0, c.mode);
    }
    Launcher process = run({kProbeName}, environment(), nullptr);
    EXPECT_EQ(process.finish(5s), 1);
    expectOneLogLine(process.err().text(), "Unable to load launcher key: " + c.message);
  }
}

TEST_F(HelperLayout, WithoutTheHelperTheLauncherReadsTheKeyItself) {
  fs::remove(HELPER_PATH);
  const std::string input = record({{"SECRET", seal("opened")}}, "");
  {
    Launcher process = run({kProbeName}, environment(), nullptr);
    EXPECT_EQ(process.finish(5s), 1);
    expectOneLogLine(process.err().text(), std::string("Unable to load launcher key: open ") +
                                               HELPER_KEY_FILE + ": permission denied");
  }
  // Root may read the key, and is the caller then.
  Launcher process({"/bin/sh", "-c", "echo \"secret=$SECRET\""}, environment());
  process.send(input);
  EXPECT_EQ(process.finish(), 0) << process.err().text();
  EXPECT_EQ(linesWithPrefix(process.out().text(), "secret="), std::vector<std::string>{"opened"});
}

TEST_F(HelperLayout, AKeyFileOfTheCallersChoiceIsReadWithoutTheHelper) {
  // The helper would answer that the built-in key is missing.
  fs::remove(HELPER_KEY_FILE);
  const std::string input = record({{"SECRET", testing::seal(callerKey, "own")}}, "");
  Launcher process = run({"/bin/sh", "-c", "echo \"secret=$SECRET\""},
                         environment({"VARLOCK_KEY_FILE=" + callerKeyPath}), &input);
  EXPECT_EQ(process.finish(), 0) << process.err().text();
  EXPECT_EQ(linesWithPrefix(process.out().text(), "secret="), std::vector<std::string>{"own"});
}

TEST_F(HelperLayout, NeitherProcessKeepsAPlaintextAndOnlyTheHelperTheKey) {
#ifdef VARLOCK_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers map terabytes of shadow memory, too much to scan";
#endif
  auto [variables, expected, secrets] = testing::randomSecrets(key);
  const std::string keyBytes(reinterpret_cast<const char*>(key.data()), key.size());
  testing::SecretPieces keyPieces;
  keyPieces.add("the key", keyBytes);
  keyPieces.add("the key's text", testing::toBase64(keyBytes));

  // varlock, while its child runs: neither a value nor the key, which it
  // never held.
  {
    const std::string input = record(variables, "input");
    Launcher process = run({kProbeName, "--env", "--stdin", "--stdout", "ready", "--sleep", "60"},
                           environment(), &input);
    ASSERT_TRUE(process.out().waitFor(kReady, 10s)) << process.err().text();
    const std::vector<std::string> found = testing::scanWritableMemory(process.process().pid(), secrets);
    const std::vector<std::string> keyFound =
        testing::scanWritableMemory(process.process().pid(), keyPieces);
    ASSERT_TRUE(process.process().signal(SIGTERM).ok());
    EXPECT_EQ(process.finish(), 143);
    const std::vector<std::string> received = linesWithPrefix(process.out().text(), "env=");
    for (const std::string& variable : expected) {
      EXPECT_NE(std::find(received.begin(), received.end(), variable), received.end())
          << variable.substr(0, variable.find('='));
    }
    EXPECT_EQ(found, std::vector<std::string>{});
    EXPECT_EQ(keyFound, std::vector<std::string>{});
  }

  // The helper, driven as varlock drives it and looked at while it waits
  // for the next value: no value it answered, and the key in one place only
  // (its 32 bytes are 25 pieces of 8), never as text.
  common::Command command;
  command.program = HELPER_PATH;
  command.environment = std::vector<std::string>();
  command.in = common::Stdio::pipe();
  command.out = common::Stdio::pipe();
  auto started = common::start(std::move(command));
  ASSERT_TRUE(started.ok()) << started.error().message();
  common::Child& helper = *started.value();
  common::UniqueFd requests = helper.takeStdin();
  common::UniqueFd answers = helper.takeStdout();
  const auto readFrame = [&](char* kind) {
    char header[5];
    EXPECT_EQ(::read(answers.get(), header, 5), 5);
    *kind = header[0];
    const std::uint32_t length = std::uint32_t{static_cast<unsigned char>(header[1])} << 24 |
                                 std::uint32_t{static_cast<unsigned char>(header[2])} << 16 |
                                 std::uint32_t{static_cast<unsigned char>(header[3])} << 8 |
                                 static_cast<unsigned char>(header[4]);
    std::string payload(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::read(answers.get(), payload.data() + got, length - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return payload;
  };
  char kind = 0;
  EXPECT_EQ(readFrame(&kind), "");
  EXPECT_EQ(kind, 'K');
  for (const testing::Variable& variable : variables) {
    const auto n = static_cast<std::uint32_t>(variable.sealed.size());
    const std::string request = std::string{'V', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                            static_cast<char>(n >> 8), static_cast<char>(n)} +
                                variable.sealed;
    ASSERT_EQ(::write(requests.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    const std::string plaintext = readFrame(&kind);
    EXPECT_EQ(kind, 'P');
    EXPECT_EQ(variable.name + "=" + plaintext,
              expected[static_cast<std::size_t>(&variable - variables.data())]);
  }
  // Blocked in its read by now: nothing else for it to do.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::scanWritableMemory(helper.pid(), secrets), std::vector<std::string>{});
  const std::vector<std::string> keyFound = testing::scanWritableMemory(helper.pid(), keyPieces);
  ASSERT_EQ(keyFound.size(), 1u);
  EXPECT_EQ(keyFound[0].rfind("the key: 25 pieces, ", 0), 0u) << keyFound[0];
  requests.reset();
  EXPECT_TRUE(helper.wait().ok());
}

TEST_F(HelperLayout, AnyoneMayRunTheHelperAndGetsOnlyFrames) {
  // User 65534 runs the set-group-ID helper itself with garbage for input.
  Launcher process({HELPER_PATH}, {"VARLOCK_KEY_FILE=" + callerKeyPath}, -1,
                   RUN_UNPRIVILEGED_BINARY);
  process.send("hello");
  EXPECT_EQ(process.finish(), 1);
  const std::string reason = "reading a sealed value: a frame of unknown kind";
  EXPECT_EQ(process.out().text(),
            std::string("K\0\0\0\0E\0\0\0", 9) + static_cast<char>(reason.size()) + reason);
  EXPECT_EQ(process.err().text(), "");
}

}  // namespace
}  // namespace varlock
