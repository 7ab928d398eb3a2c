// varlock: runs a program with secret environment variables that arrive
// sealed in a JSON record on standard input.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/launcher.h"
#include "common/standard_descriptors.h"
#include "varlock/cmd/varlock/log.h"
#include "varlock/privileges.h"
#include "varlock/cmd/varlock/run_varlock.h"
#include "varlock/cmd/varlock/trusted_helper.h"
#include "varlock/cmd/varlock/unsealer.h"
#include "varlock/key.h"
#include "varlock/memory_reserve.h"
#include "varlock/wipe.h"

#ifndef VARLOCK_DEFAULT_KEY_FILE
#error "VARLOCK_DEFAULT_KEY_FILE must be set by the build"
#endif
#ifndef VARLOCK_UNSEAL_HELPER
#error "VARLOCK_UNSEAL_HELPER must be set by the build"
#endif

extern char** environ;

namespace {

void markDescriptorsCloseOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk what is open.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] == '.' || fd < 3 || fd == ::dirfd(dir)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
  }
}

// Where the values are opened. Installed without privileges (as it should
// be), the launcher reads the key that its caller names in VARLOCK_KEY_FILE
// itself; else the helper opens them, which alone can read the built-in
// key; where no helper is installed, the launcher reads the built-in key
// itself. Left set-group-ID by hand, it reads the built-in key only and
// drops every privilege before anything of the caller's is touched, so its
// child cannot read the key either. Logs the failure and gives nullptr.
std::unique_ptr<varlock::Unsealer> chooseUnsealer(const varlock::Logger& logger) {
  const bool elevated = varlock::runsElevated();
  const char* chosenKey = elevated ? nullptr : std::getenv("VARLOCK_KEY_FILE");
  if (!elevated && chosenKey == nullptr) {
    // Whoever could replace the helper would run code as every caller and
    // choose the values of their programs: it must be root's alone.
    auto installed = varlock::openTrustedHelper(VARLOCK_UNSEAL_HELPER);
    if (!installed) {
      logger.print({"Error: ", installed.error().message()});
      return nullptr;
    }
    if (installed.value()) {
      auto helper = varlock::HelperUnsealer::start(
          VARLOCK_UNSEAL_HELPER, std::move(*installed.value()), common::systemLauncher());
      if (!helper) {
        logger.print({"Unable to load launcher key: ", helper.error().message()});
        return nullptr;
      }
      return std::move(helper.value());
    }
  }
  auto key = varlock::LauncherKey::load(
      varlock::launcherKeyPath(chosenKey, VARLOCK_DEFAULT_KEY_FILE));
  varlock::wipeStack();
  // Dropped whether or not the key loaded: nothing after the key's file
  // needs the privileges, not even the error report.
  if (elevated) {
    if (common::Status dropped = varlock::dropPrivileges(); !dropped) {
      logger.print({"Unable to load launcher key: ", dropped.error().message()});
      return nullptr;
    }
    // A change of credentials resets the dumpable flag to the system's
    // default for set-ID programs, which an administrator may have relaxed.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  if (!key) {
    logger.print({"Unable to load launcher key: ", key.error().message()});
    return nullptr;
  }
  return std::make_unique<varlock::KeyUnsealer>(std::move(key.value()));
}

// Everything after the process set-up; the fatal line and the status.
int runMain(int argc, char** argv, const varlock::Logger& logger) {
  if (argc < 2) {
    logger.print({"Insufficient arguments. ", argc > 0 ? argv[0] : "varlock",
                  " <program> <program-args>"});
    return 1;
  }

  if (sodium_init() < 0) {
    logger.print("Unable to load launcher key: the cryptography library failed to initialise");
    return 1;
  }
  auto unsealer = chooseUnsealer(logger);
  if (!unsealer) return 1;

  const std::string program = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  const varlock::VarlockResult result =
      varlock::runVarlock(*unsealer, program, args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO,
                          std::move(environment), logger);
  if (result.fatal) {
    logger.print(*result.fatal);
    return 1;
  }
  if (result.error) {
    logger.print({"Error: ", result.error->message()});
    return 1;
  }
  return result.code;
}

// The last line when memory has run out and nothing is left to free.
void reportOutOfMemory() noexcept {
  varlock::Logger(STDERR_FILENO).print({"Error: ", std::strerror(ENOMEM)});
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything allocates: memory short already at the start would
  // leave nothing to throw std::bad_alloc with.
  varlock::reserveForOutOfMemory(reportOutOfMemory);
  // First of all, so that nothing opened below takes a standard descriptor
  // that our caller left closed.
  const common::Status heldStandardDescriptors = common::holdClosedStandardDescriptors();
  // Other processes of the same user must not read a key or a decrypted
  // value out of our memory (ptrace, /proc/PID/mem, core dumps).
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The child gets descriptors 0, 1 and 2 only, even when whoever started us
  // leaked others to us.
  markDescriptorsCloseOnExec();
  common::ignoreWriteSignals();
  // Our children's statuses are ours to collect: inherited as ignored,
  // SIGCHLD would have the kernel reap them and lose the child's status.
  ::signal(SIGCHLD, SIG_DFL);
  const varlock::Logger logger(STDERR_FILENO);
  if (!heldStandardDescriptors) {
    logger.print({"Error: ", heldStandardDescriptors.error().message()});
    return 1;
  }
  // Nothing may end the launcher through std::terminate (the server would
  // read SIGABRT as the child's fate). Faults come back as values; this
  // catches what is left, running out of memory above all. A child that
  // runs by then has been killed and reaped (see runVarlock): the line and
  // status 1 say that the launch failed.
  try {
    common::prebuildErrors();
    return runMain(argc, argv, logger);
  } catch (const std::bad_alloc&) {
    logger.print({"Error: ", std::strerror(ENOMEM)});
  } catch (const std::exception& error) {
    logger.print({"Error: ", error.what()});
  } catch (...) {
    logger.print("Error: unexpected exception");
  }
  return 1;
}
