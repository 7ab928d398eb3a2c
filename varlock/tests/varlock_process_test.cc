// varlock as the server runs it: the built binary as a process, a key in a
// 0600 file, values sealed here with libsodium, and child-probe as the child.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/child.h"
#include "common/exit_status.h"
#include "tests/support/scratch_directory.h"
#include "varlock/tests/launcher_process.h"
#include "varlock/tests/memory_scan.h"
#include "varlock/tests/random_secrets.h"
#include "varlock/tests/sealing.h"

namespace varlock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::expectOneLogLine;
using testing::jsonString;
using testing::KeyBytes;
using testing::Launcher;
using testing::linesWithPrefix;
using testing::record;

const std::string kProbeName = fs::path(CHILD_PROBE_BINARY).filename().string();

// The probe announcing itself and then waiting for a signal with default
// actions; its PID is on the "pid=" line before "ready".
const std::vector<std::string> kWaitingProbe = {kProbeName, "--stdout", "ready", "--sleep", "60"};
// The probe's own "ready" line, not the "arg=ready" line of its report.
const std::string kReady = "\nready\n";

std::string fnv1a(const std::string& text) {
  unsigned long long h = 1469598103934665603ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", h);
  return hex;
}

class VarlockProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    keyPath = writeKey(key, "key", 0600);
  }

  std::string writeKey(const KeyBytes& bytes, const std::string& name, mode_t mode) {
    return scratch.write(
        name, testing::toBase64({reinterpret_cast<const char*>(bytes.data()), bytes.size()}) + "\n", mode);
  }

  std::string probeDir() const { return fs::path(CHILD_PROBE_BINARY).parent_path().string(); }

  std::vector<std::string> environment() const {
    return {"PATH=" + probeDir() + ":/usr/bin:/bin", "VARLOCK_KEY_FILE=" + keyPath,
            "INHERITED=from-launcher"};
  }

  std::string seal(const std::string& plaintext) const { return testing::seal(key, plaintext); }

  const testsupport::ScratchDirectory scratch{"varlock-test"};
  const fs::path dir{scratch.path()};
  KeyBytes key = testing::randomKey();
  std::string keyPath;
};

TEST_F(VarlockProcess, DecryptsVariablesIntoTheChildEnvironment) {
  const std::string stdinText = "first line\nsecond \xC3\xA9 line\n";
  // Mixed key spellings, as the server may send them.
  const std::string input =
      "{\"environment\":[" +
      std::string("{\"Name\":\"A\",\"Value\":" + jsonString(seal("alpha value")) + "},") +
      "{\"NAME\":\"INHERITED\",\"VALUE\":" + jsonString(seal("replaced")) + "}," +
      "{\"name\":\"DUP\",\"value\":" + jsonString(seal("first")) + "}," +
      "{\"Name\":\"DUP\",\"Value\":" + jsonString(seal("second")) + "}," +
      "{\"Name\":\"EMPTY\",\"Value\":" + jsonString(testing::toBase64(testing::sealRaw(key, ""))) +
      "}," + "{\"Name\":\"PATH\",\"Value\":" + jsonString(seal("/nonexistent-dir")) + "}" +
      "],\"Unknown\":[1,{\"x\":null}],\"STDIN\":" + jsonString(stdinText) + "}";

  Launcher launcher({kProbeName, "--env", "--stdin-hash", "", "two words", "-x"}, environment());
  launcher.send(input);
  ASSERT_EQ(launcher.finish(), 0) << launcher.err().text();
  const std::string out = launcher.out().text();
  EXPECT_EQ(launcher.err().text(), "");

  // The program was found through the launcher's PATH, not the decrypted one,
  // and keeps the name it was given as argv[0].
  EXPECT_EQ(linesWithPrefix(out, "argv0="), std::vector<std::string>{kProbeName});
  EXPECT_EQ(linesWithPrefix(out, "arg="),
            (std::vector<std::string>{"--env", "--stdin-hash", "", "two words", "-x"}));
  EXPECT_EQ(linesWithPrefix(out, "env="),
            (std::vector<std::string>{"VARLOCK_KEY_FILE=" + keyPath, "A=alpha value",
                                      "INHERITED=replaced", "DUP=second", "EMPTY=",
                                      "PATH=/nonexistent-dir"}));
  EXPECT_EQ(linesWithPrefix(out, "stdin-bytes="),
            std::vector<std::string>{std::to_string(stdinText.size())});
  EXPECT_EQ(linesWithPrefix(out, "stdin-hash="), std::vector<std::string>{fnv1a(stdinText)});
}

TEST_F(VarlockProcess, EmptyRecordKeepsTheEnvironmentAndGivesEmptyInput) {
  Launcher launcher({kProbeName, "--env", "--stdin"}, environment());
  launcher.send(" {} \n");
  ASSERT_EQ(launcher.finish(), 0) << launcher.err().text();
  const std::string out = launcher.out().text();
  EXPECT_EQ(linesWithPrefix(out, "env="), environment());
  EXPECT_EQ(linesWithPrefix(out, "stdin-bytes="), std::vector<std::string>{"0"});
}

TEST_F(VarlockProcess, ChildStartsWithCleanSignalStateAndOnlyStandardDescriptors) {
  // A descriptor that the launcher inherits without close-on-exec must
  // still not reach the child; neither may the launcher's blocked signals.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ASSERT_GE(::dup2(stray, 57), 0);
  Launcher launcher({kProbeName, "--stdin"}, environment());
  ::close(57);
  ::close(stray);
  launcher.send("{}");
  ASSERT_EQ(launcher.finish(), 0) << launcher.err().text();
  const std::string out = launcher.out().text();
  EXPECT_EQ(linesWithPrefix(out, "fd="), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(linesWithPrefix(out, "sigblk="), std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(linesWithPrefix(out, "sigign="), std::vector<std::string>{"0000000000000000"});
}

TEST_F(VarlockProcess, PassesOnTheChildStatus) {
  struct Case {
    std::vector<std::string> args;
    int want;
  } const cases[] = {
      {{"--exit", "0"}, 0},    {{"--exit", "3"}, 3},     {{"--exit", "255"}, 255},
      {{"--kill", "9"}, 137},  {{"--kill", "15"}, 143},  {{"--kill", "2"}, 130},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kProbeName};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Launcher launcher(args, environment());
    launcher.send(record({{"V", seal("v")}}, "unread"));
    EXPECT_EQ(launcher.finish(), c.want) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(launcher.err().text(), "");
  }
}

TEST_F(VarlockProcess, LargeInputReachesAReaderAndDoesNotHangOnANonReader) {
  std::string big(6 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::vector<std::string> args;
    int want;
    std::string size;
  } const cases[] = {
      {{kProbeName, "--stdin", "--exit", "0"}, 0, std::to_string(big.size())},
      {{kProbeName, "--exit", "4"}, 4, ""},
      {{"head", "-c", "10"}, 0, ""},
  };
  const std::string input = record({}, big);
  for (const Case& c : cases) {
    Launcher launcher(c.args, environment());
    launcher.send(input);
    EXPECT_EQ(launcher.finish(), c.want) << c.args[1] << "\n" << launcher.err().text();
    EXPECT_EQ(launcher.err().text(), "");
    if (!c.size.empty()) {
      EXPECT_EQ(linesWithPrefix(launcher.out().text(), "stdin-bytes="),
                std::vector<std::string>{c.size});
    }
  }
}

TEST_F(VarlockProcess, FatalInputStopsBeforeTheChildStarts) {
  const KeyBytes otherKey = testing::randomKey();
  std::string tampered = testing::sealRaw(key, "tampered");
  tampered[44] = static_cast<char>(tampered[44] ^ 0x04);
  const std::string marker = (dir / "started").string();

  struct Case {
    std::string name;
    std::string input;
    std::string message;
  } const cases[] = {
      {"empty", "", "Invalid input format: unexpected end of JSON input"},
      {"wrong shape", R"({"Environment":{"Name":"A"}})", "Invalid input format: Environment:"},
      {"trailing data", "{} {}", "Invalid input format: "},
      {"not base64", record({{"BAD", "%%%%"}}, ""), "Unable to decrypt variable BAD"},
      {"39 bytes", record({{"SHORT", testing::toBase64(std::string(39, 'x'))}}, ""),
       "Unable to decrypt variable SHORT"},
      {"wrong key", record({{"OTHER", testing::seal(otherKey, "v")}}, ""),
       "Unable to decrypt variable OTHER"},
      {"flipped byte", record({{"TAMPERED", testing::toBase64(tampered)}}, ""),
       "Unable to decrypt variable TAMPERED"},
      {"second fails", record({{"GOOD", seal("v")}, {"NEXT", seal("v").substr(4)}}, ""),
       "Unable to decrypt variable NEXT"},
      {"nul in value", record({{"NUL", seal(std::string("hunter2\0tail", 12))}}, ""),
       "Error: Unable to extract error code: "},
  };
  for (const Case& c : cases) {
    Launcher launcher({kProbeName, "--touch", marker}, environment());
    launcher.send(c.input);
    EXPECT_EQ(launcher.finish(), 1) << c.name;
    const std::string err = launcher.err().text();
    expectOneLogLine(err, c.message);
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    EXPECT_EQ(launcher.out().text(), "") << c.name;
  }
}

TEST_F(VarlockProcess, RunningOutOfMemoryOnTheRecordIsAFatalLine) {
#ifdef VARLOCK_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a small address space";
#endif
  // 64 MiB of address space is enough for a whole launch, but neither for an
  // endless input nor for decoding a record of 24 MiB, whose text is copied.
  const int endless = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(endless, 0);
  std::string escapedLines;
  for (int i = 0; i < 6 << 20; ++i) escapedLines += "ab\\n";
  const std::string huge = "{\"Stdin\":\"" + escapedLines + "\"}";
  const std::string marker = (dir / "started").string();
  struct Case {
    std::string name;
    int stdinFd;  // -1: the huge record on a pipe
    std::string message;
  } const cases[] = {
      {"endless input", endless, "Unable to read stdin: Cannot allocate memory"},
      {"huge record", -1, "Invalid input format: out of memory"},
  };
  for (const Case& c : cases) {
    Launcher launcher({"-c", "ulimit -v 65536 && exec \"$0\" \"$@\"", VARLOCK_BINARY, kProbeName,
                       "--touch", marker},
                      environment(), c.stdinFd, "/bin/sh");
    if (c.stdinFd < 0) launcher.send(huge);
    EXPECT_EQ(launcher.finish(), 1) << c.name;
    expectOneLogLine(launcher.err().text(), c.message);
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
  ::close(endless);
}

// Whether the dynamic loader refused to run a program, for want of memory:
// none of the program's own code ran.
bool loaderRefused(int status, const std::string& err) {
  return status == 127 && (err.find("error while loading shared libraries") != std::string::npos ||
                           err.find("cannot allocate TLS data structures") != std::string::npos);
}

// Run under a resource limit, the launcher either runs its child with the
// whole input and passes on its status, or starts no child and ends with
// one stamped line and status 1; never an abort, never a child without its
// input. The child is `tee MARKER`: the marker shows that it started, its
// output that it got all of its input. Below what the dynamic loader needs,
// the launcher never runs at all (status 127 and the loader's message).
class LimitedLaunch : public VarlockProcess {
 protected:
  void expectWholeOrNothing(const std::vector<std::string>& limiter, const std::string& name,
                            std::vector<std::string> environment) {
    SCOPED_TRACE(name);
    const std::string marker = (dir / "started").string();
    fs::remove(marker);
    std::vector<std::string> args(limiter.begin() + 1, limiter.end());
    args.insert(args.end(), {VARLOCK_BINARY, "/usr/bin/tee", marker});
    Launcher launcher(args, std::move(environment), -1, limiter.front());
    launcher.send(record({{"SECRET", seal("opened")}}, "some input"));
    const int status = launcher.finish();
    const std::string err = launcher.err().text();
    if (fs::exists(marker)) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(launcher.out().text(), "some input");
      EXPECT_EQ(err, "");
      ++whole;
    } else if (loaderRefused(status, err)) {
      ++neverRan;
    } else {
      EXPECT_EQ(status, 1) << err;
      expectOneLogLine(err, "");
      EXPECT_EQ(launcher.out().text(), "");
      ++refused;
    }
  }

  int whole = 0, refused = 0, neverRan = 0;
};

TEST_F(LimitedLaunch, FewDescriptors) {
  for (int limit = 3; limit <= 12; ++limit) {
    const std::string value = std::to_string(limit) + ":" + std::to_string(limit);
    expectWholeOrNothing({"/usr/bin/prlimit", "--nofile=" + value, "--"}, "nofile " + value,
                         environment());
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(LimitedLaunch, LittleAddressSpace) {
#ifdef VARLOCK_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a small address space";
#endif
  for (std::size_t kib = 4096; kib <= 40960; kib += 512) {
    const std::string value = std::to_string(kib * 1024) + ":" + std::to_string(kib * 1024);
    expectWholeOrNothing({"/usr/bin/prlimit", "--as=" + value, "--"}, std::to_string(kib) + " KiB",
                         environment());
  }
  EXPECT_GT(whole, 0);
}

TEST_F(LimitedLaunch, SmallStack) {
  // From the least that cat and sh run with, across the size of the stack
  // wipe (64 KiB) and beyond. The child is cat, which needs little stack.
  for (const int kib : {16, 24, 32, 48, 64, 68, 72, 74, 80}) {
#ifdef VARLOCK_TEST_SANITIZED
    // Instrumented frames and the sanitizer's runtime take more.
    if (kib < 32) continue;
#endif
    SCOPED_TRACE(std::to_string(kib) + " KiB of stack");
    Launcher launcher({"--stack=" + std::to_string(kib * 1024), "--", VARLOCK_BINARY, "/bin/cat"},
                      environment(), -1, "/usr/bin/prlimit");
    launcher.send(record({{"SECRET", seal("opened")}}, "some input"));
    EXPECT_EQ(launcher.finish(), 0) << launcher.err().text();
    EXPECT_EQ(launcher.out().text(), "some input");
    EXPECT_EQ(launcher.err().text(), "");
  }
}

// Runs `program` under each RLIMIT_AS and RLIMIT_DATA between the most
// under which the dynamic loader refuses to run it and the least under
// which it gets through (`check` says true), found in coarse steps, then
// at every step in between, finer than the bands in which memory runs out
// before main can allocate; `check` judges each outcome. Below the limits
// at which the loader refuses, the kernel or the loader kills any program,
// cat included.
void scanMemoryLimits(const std::vector<std::string>& program,
                      const std::vector<std::string>& environment, const std::string& input,
                      const std::function<bool(int status, const std::string& out,
                                               const std::string& err)>& check) {
  struct Scan {
    std::string limit;
    int coarseKib, fineKib, mostKib;
  } const scans[] = {{"as", 256, 16, 16384}, {"data", 64, 8, 4096}};
  for (const Scan& scan : scans) {
    // true: the loader refused; false: `check`'s verdict.
    const auto runUnder = [&](int kib, bool* through) {
      SCOPED_TRACE(scan.limit + " " + std::to_string(kib) + " KiB");
      const std::string bytes = std::to_string(kib * 1024);
      std::vector<std::string> args = {"--" + scan.limit + "=" + bytes + ":" + bytes, "--"};
      args.insert(args.end(), program.begin(), program.end());
      Launcher process(args, environment, -1, "/usr/bin/prlimit");
      process.send(input);
      const int status = process.finish();
      const std::string err = process.err().text();
      if (loaderRefused(status, err)) return true;
      if (through != nullptr) *through = check(status, process.out().text(), err);
      return false;
    };
    int refusedAt = -1, throughAt = -1;
    for (int kib = 0; kib <= scan.mostKib && throughAt < 0; kib += scan.coarseKib) {
      bool through = false;
      if (runUnder(kib, refusedAt < 0 ? nullptr : &through)) {
        refusedAt = kib;
      } else if (through) {
        throughAt = kib;
      }
    }
    ASSERT_GE(refusedAt, 0) << scan.limit << ": the loader never refused";
    ASSERT_GT(throughAt, 0) << scan.limit << ": no limit let the program through";
    for (int kib = refusedAt + scan.fineKib; kib < throughAt; kib += scan.fineKib) {
      bool through = false;
      runUnder(kib, &through);
    }
  }
}

TEST_F(LimitedLaunch, MemoryShortFromTheStart) {
#ifdef VARLOCK_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a small address space";
#endif
  // The child started (and did its work, or said itself that memory was
  // short), or a stamped line and status 1; never an abort.
  int refusedForMemory = 0;
  scanMemoryLimits(
      {VARLOCK_BINARY, "/bin/cat"}, environment(), record({{"SECRET", seal("opened")}}, "some input"),
      [&](int status, const std::string& out, const std::string& err) {
        if (status == 0 && out == "some input" && err.empty()) return true;
        if (err.rfind("/bin/cat: ", 0) == 0) return true;
        EXPECT_EQ(status, 1) << err;
        expectOneLogLine(err, "");
        if (err.find("Error: Cannot allocate memory") != std::string::npos) ++refusedForMemory;
        return false;
      });
  EXPECT_GT(refusedForMemory, 0);
}

// varlock-unseal run by anyone, with any limits: its answer is a frame (or
// the loader's complaint), never an abort. Without its key installed it
// answers that it has none, once it gets that far.
TEST_F(LimitedLaunch, TheHelperUnderMemoryShortFromTheStart) {
#ifdef VARLOCK_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a small address space";
#endif
  if (fs::exists(VARLOCK_DEFAULT_KEY_FILE)) GTEST_SKIP() << VARLOCK_DEFAULT_KEY_FILE << " exists";
  const std::string noKey = "open " + std::string(VARLOCK_DEFAULT_KEY_FILE) + ": no such file";
  int outOfMemory = 0;
  scanMemoryLimits({UNSEAL_HELPER_BINARY}, {}, "", [&](int status, const std::string& out,
                                                   const std::string& err) {
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(err, "");
    // One failure frame: E, the length, the reason.
    if (out.size() < 5) {
      ADD_FAILURE() << "no frame: " << out;
      return false;
    }
    const std::string reason = out.substr(5);
    EXPECT_EQ(out.substr(0, 4), std::string("E\0\0\0", 4));
    EXPECT_EQ(static_cast<unsigned char>(out[4]), reason.size()) << out;
    if (reason == std::strerror(ENOMEM)) {
      ++outOfMemory;
      return false;
    }
    EXPECT_EQ(reason.rfind(noKey, 0), 0u) << reason;
    return true;
  });
  EXPECT_GT(outOfMemory, 0);
}

TEST_F(LimitedLaunch, FewProcesses) {
  // Root is exempt from the process limit: a user with no other process
  // runs the launcher, so the limit counts the launcher and its child only.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  uid_t user = 64900;
  while (user > 60000 && ::getpwuid(user) != nullptr) --user;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_EQ(::chown(keyPath.c_str(), user, user), 0);
  ASSERT_EQ(::chown(dir.c_str(), user, user), 0);
  const std::string id = std::to_string(user);
  std::vector<std::string> env = environment();
#ifdef VARLOCK_TEST_SANITIZED
  // The leak checker needs a process of its own at exit, which the limit
  // refuses.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
  for (int limit = 1; limit <= 3; ++limit) {
    const std::string value = std::to_string(limit) + ":" + std::to_string(limit);
    expectWholeOrNothing({"/usr/bin/prlimit", "--nproc=" + value, "--", "/usr/bin/setpriv",
                          "--reuid=" + id, "--regid=" + id, "--clear-groups"},
                         "nproc " + value, env);
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(VarlockProcess, TheChildsStatusSurvivesAnInheritedIgnoredSigchld) {
  // Ignored, SIGCHLD would have the kernel reap the child and lose its status.
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "needs perl to exec with SIGCHLD ignored";
  Launcher launcher({"-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", VARLOCK_BINARY, kProbeName,
                     "--exit", "3"},
                    environment(), -1, "/usr/bin/perl");
  launcher.send(record({{"V", seal("v")}}, ""));
  EXPECT_EQ(launcher.finish(), 3);
  EXPECT_EQ(launcher.err().text(), "");
}

TEST_F(VarlockProcess, StartFailuresAreReportedAsErrors) {
  const std::string relative = fs::relative(probeDir(), fs::current_path()).string();
  struct Case {
    std::string program;
    std::string path;
    std::string message;
  } const cases[] = {
      {"no-such-program-xyz", "/usr/bin:/bin",
       "Error: Unable to extract error code: exec: \"no-such-program-xyz\": executable file "
       "not found in $PATH"},
      {kProbeName, relative + ":/usr/bin",
       "Error: Unable to extract error code: exec: \"" + kProbeName +
           "\": cannot run executable found relative to current directory"},
      {"/nonexistent/prog", "/usr/bin",
       "Error: Unable to extract error code: fork/exec /nonexistent/prog: "},
  };
  for (const Case& c : cases) {
    Launcher launcher({c.program}, {"PATH=" + c.path, "VARLOCK_KEY_FILE=" + keyPath});
    launcher.send("{}");
    EXPECT_EQ(launcher.finish(), 1) << c.program;
    expectOneLogLine(launcher.err().text(), c.message);
  }
}

TEST_F(VarlockProcess, UnreadableInputIsFatal) {
  const int directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  Launcher launcher({kProbeName, "--touch", (dir / "started").string()}, environment(),
                    directory);
  ::close(directory);
  EXPECT_EQ(launcher.finish(), 1);
  expectOneLogLine(launcher.err().text(), "Unable to read stdin: Is a directory");
  EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST_F(VarlockProcess, InsufficientArgumentsComeFirst) {
  Launcher launcher({}, {"VARLOCK_KEY_FILE=/nonexistent/key"});
  EXPECT_EQ(launcher.finish(), 1);
  expectOneLogLine(launcher.err().text(), std::string("Insufficient arguments. ") +
                                              VARLOCK_BINARY + " <program> <program-args>");
}

TEST_F(VarlockProcess, RefusesABadKeyBeforeReadingInput) {
  const KeyBytes shortKey = testing::randomKey();
  const std::string shortPath = (dir / "short").string();
  std::ofstream(shortPath) << testing::toBase64(
      {reinterpret_cast<const char*>(shortKey.data()), 31});
  ::chmod(shortPath.c_str(), 0600);
  struct Case {
    std::vector<std::string> env;
    std::string reason;
  } const cases[] = {
      {{"VARLOCK_KEY_FILE=" + writeKey(key, "open", 0644)}, "has mode 0644"},
      {{"VARLOCK_KEY_FILE=" + writeKey(key, "groupwrite", 0660)}, "has mode 0660"},
      {{"VARLOCK_KEY_FILE=" + shortPath}, "holds 31 bytes"},
      {{"VARLOCK_KEY_FILE=" + (dir / "missing").string()}, "open "},
      {{"VARLOCK_KEY_FILE=" + dir.string()}, "not a regular file"},
  };
  const std::string keyText =
      testing::toBase64({reinterpret_cast<const char*>(key.data()), key.size()});
  for (const Case& c : cases) {
    // Standard input stays open: a launcher that read it first would hang.
    Launcher launcher({kProbeName, "--touch", (dir / "started").string()}, c.env);
    EXPECT_EQ(launcher.finish(5s), 1);
    const std::string err = launcher.err().text();
    expectOneLogLine(err, "Unable to load launcher key: ");
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(err.find(keyText.substr(0, 12)), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "started"));
  }
}

TEST_F(VarlockProcess, KeyFileDefaultsToTheBuildSetting) {
  if (fs::exists(VARLOCK_DEFAULT_KEY_FILE) || fs::exists(VARLOCK_UNSEAL_HELPER)) {
    GTEST_SKIP() << "a real key or helper is installed here";
  }
  Launcher launcher({kProbeName}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(launcher.finish(5s), 1);
  expectOneLogLine(launcher.err().text(),
                   std::string("Unable to load launcher key: open ") + VARLOCK_DEFAULT_KEY_FILE);
}

TEST_F(VarlockProcess, AtRestTheLauncherRunsOneThread) {
  // Forwarding signals and feeding the input, while the child waits for
  // both, take no thread of their own.
  std::string big(256 * 1024, 'x');
  Launcher launcher({kProbeName, "--stdout", "ready", "--sleep", "60"}, environment());
  launcher.send(record({{"V", seal("v")}}, big));
  ASSERT_TRUE(launcher.out().waitFor(kReady, 10s)) << launcher.err().text();
  std::ifstream status("/proc/" + std::to_string(launcher.process().pid()) + "/status");
  std::string threads;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) threads = line;
  }
  EXPECT_EQ(threads, "Threads:\t1");
  ASSERT_TRUE(launcher.process().signal(SIGTERM).ok());
  EXPECT_EQ(launcher.finish(), 143);
}

TEST_F(VarlockProcess, SigtermToTheLauncherEndsAnUnhandlingChild) {
  Launcher launcher(kWaitingProbe, environment());
  launcher.send(record({{"V", seal("v")}}, ""));
  ASSERT_TRUE(launcher.out().waitFor(kReady, 10s)) << launcher.err().text();
  ASSERT_TRUE(launcher.process().signal(SIGTERM).ok());
  EXPECT_EQ(launcher.finish(), 143);
  EXPECT_EQ(launcher.err().text(), "");
}

TEST_F(VarlockProcess, ForwardsSigintAndSigtermAsThemselves) {
  struct Case {
    int signal;
    bool inheritedIgnored;  // as a shell leaves them for a background job
  } const cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}};
  for (const auto& [signal, inheritedIgnored] : cases) {
    std::vector<std::string> args = {kProbeName,
                                     "--trap", std::to_string(SIGINT),
                                     "--trap", std::to_string(SIGTERM),
                                     "--stdout", "ready",
                                     "--wait-signal",
                                     "--exit", "7"};
    if (inheritedIgnored) {
      // The shell replaces itself with varlock, so the PID we signal stays right.
      args.insert(args.begin(), {"-c", "trap '' INT TERM; exec \"$0\" \"$@\"", VARLOCK_BINARY});
    }
    Launcher launcher(args, environment(), -1, inheritedIgnored ? "/bin/sh" : VARLOCK_BINARY);
    launcher.send("{}");
    ASSERT_TRUE(launcher.out().waitFor(kReady, 10s)) << launcher.err().text();
    ASSERT_TRUE(launcher.process().signal(signal).ok());
    // The child's own status (7), so the launcher itself survived the signal.
    EXPECT_EQ(launcher.finish(), 7) << signal << " " << inheritedIgnored;
    EXPECT_EQ(linesWithPrefix(launcher.out().text(), "caught="),
              std::vector<std::string>{std::to_string(signal)})
        << launcher.out().text();
  }
}

TEST_F(VarlockProcess, NoPlaintextOrKeyStaysInTheLauncherWhileTheChildRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read another process's memory";
#ifdef VARLOCK_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers map terabytes of shadow memory, too much to scan";
#endif
  auto [variables, expected, secrets] = testing::randomSecrets(key);
  const std::string keyBytes(reinterpret_cast<const char*>(key.data()), key.size());
  secrets.add("the key", keyBytes);
  secrets.add("the key's text", testing::toBase64(keyBytes));

  // The probe reads its input to the end first: the launcher starts feeding
  // it only once the start is over.
  Launcher launcher({kProbeName, "--env", "--stdin", "--stdout", "ready", "--sleep", "60"},
                    environment());
  launcher.send(record(variables, "input"));
  ASSERT_TRUE(launcher.out().waitFor(kReady, 10s)) << launcher.err().text();
  const std::vector<std::string> found = testing::scanWritableMemory(launcher.process().pid(), secrets);
  ASSERT_TRUE(launcher.process().signal(SIGTERM).ok());
  EXPECT_EQ(launcher.finish(), 143);

  // The child got every value, so the launcher did hold them all.
  std::vector<std::string> received = linesWithPrefix(launcher.out().text(), "env=");
  for (const std::string& variable : expected) {
    EXPECT_NE(std::find(received.begin(), received.end(), variable), received.end())
        << variable.substr(0, variable.find('='));
  }
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST_F(VarlockProcess, OtherProcessesOfTheSameUserCannotReadTheLauncher) {
  // Needs root to become a second, ordinary user for both sides.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_EQ(::chown(keyPath.c_str(), 65534, 65534), 0);

  std::vector<std::string> args = asNobody;
  args.push_back(VARLOCK_BINARY);
  args.insert(args.end(), kWaitingProbe.begin(), kWaitingProbe.end());
  Launcher launcher(args, environment(), -1, "/usr/bin/setpriv");
  launcher.send(record({{"SECRET", seal("value")}}, ""));
  ASSERT_TRUE(launcher.out().waitFor(kReady, 10s)) << launcher.err().text();
  const std::string probe = linesWithPrefix(launcher.out().text(), "pid=").at(0);

  const auto readAsNobody = [&](const std::string& path) {
    common::Command command;
    command.program = "/usr/bin/setpriv";
    command.args = asNobody;
    command.args.insert(command.args.end(), {"/bin/cat", path});
    command.err = common::Stdio::nullDevice();
    auto result = common::output(std::move(command), false);
    return result.ok() && result->status.ok();
  };
  // The child is an ordinary process of that user (and has the secret by
  // design); the launcher, which also holds the key, is not readable.
  EXPECT_TRUE(readAsNobody("/proc/" + probe + "/environ"));
  EXPECT_FALSE(readAsNobody("/proc/" + std::to_string(launcher.process().pid()) + "/environ"));
  EXPECT_FALSE(readAsNobody("/proc/" + std::to_string(launcher.process().pid()) + "/mem"));

  ASSERT_TRUE(launcher.process().signal(SIGTERM).ok());
  EXPECT_EQ(launcher.finish(), 143);
}

TEST_F(VarlockProcess, SigkillOfTheLauncherKillsTheChild) {
  // The orphaned child comes to us, so we can see how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Launcher launcher(kWaitingProbe, environment());
  launcher.send("{}");
  ASSERT_TRUE(launcher.out().waitFor(kReady, 10s)) << launcher.err().text();
  const pid_t probe = std::stoi(linesWithPrefix(launcher.out().text(), "pid=").at(0));
  ASSERT_TRUE(launcher.process().signal(SIGKILL).ok());
  EXPECT_EQ(launcher.finish(), 137);

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  pid_t reaped = 0;
  while (reaped != probe && std::chrono::steady_clock::now() < deadline) {
    reaped = ::waitpid(probe, &status, WNOHANG);
    if (reaped != probe) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(reaped, probe) << "the child outlived the launcher";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace varlock
