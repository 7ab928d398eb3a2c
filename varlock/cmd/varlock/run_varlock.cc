#include "varlock/cmd/varlock/run_varlock.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "common/child.h"
#include "varlock/cmd/varlock/exit_code.h"
#include "common/signal_subscription.h"
#include "varlock/cmd/varlock/signals.h"
#include "varlock/cmd/varlock/stdin_feeder.h"
#include "varlock/cmd/varlock/supervise.h"
#include "varlock/decrypt.h"
#include "varlock/environment.h"
#include "varlock/record.h"
#include "varlock/wipe.h"

namespace varlock {
namespace {

common::Result<std::string> readAll(int fd) {
  // Read straight into the text: a buffer on the stack as large as a read
  // would take more of it than a small stack limit leaves us. Small reads
  // first, so that a small record needs little memory.
  std::string data;
  while (true) {
    const std::size_t size = data.size();
    const std::size_t chunk = std::clamp<std::size_t>(size, 4096, 65536);
    // An endless or huge input ends here, as a read fault like any other.
    try {
      data.resize(size + chunk);
    } catch (const std::bad_alloc&) {
      return common::Error(std::strerror(ENOMEM));
    }
    const ssize_t n = ::read(fd, data.data() + size, chunk);
    const int error = errno;
    data.resize(size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && error == EINTR) continue;
    if (n < 0) return common::Error(std::strerror(error));
    if (n == 0) return data;
  }
}

common::Stdio stdioFor(int fd, int standardFd) {
  return fd == standardFd ? common::Stdio::inherit() : common::Stdio::descriptor(fd);
}

void wipeAll(std::vector<std::string>& entries) {
  for (std::string& entry : entries) wipe(entry);
  entries.clear();
}

// Longer than the text a std::string keeps inside itself.
constexpr std::size_t kHeapString = 32;

VarlockResult errorResult(const common::Error& cause) {
  return {0, common::Error::wrap("Unable to extract error code: ", cause), std::nullopt};
}

// An input fault: the launch ends with its line, before any child starts.
VarlockResult fatalResult(const common::Error& line) {
  return {0, std::nullopt, line.message()};
}

// The exit code for how the child ended, or why there is none.
VarlockResult resultOf(const common::Status& ran) {
  auto code = exitCodeFromError(ran);
  if (!code) return errorResult(code.error());
  return {code.value(), std::nullopt, std::nullopt};
}

// The record on `in`, read to its end; the bytes read are wiped once
// decoded. Errors are the whole fatal line.
common::Result<Config> readConfig(int in) {
  auto input = readAll(in);
  if (!input) return common::Error("Unable to read stdin: " + input.error().message());
  auto config = decodeConfig(input.value());
  wipe(input.value());
  if (!config) return common::Error("Invalid input format: " + config.error().message());
  return std::move(config).value();
}

// Appends NAME=plaintext to `environment` for each of `variables`, in
// order, and finishes `unsealer`. Errors are the whole fatal line; after
// one, no decrypted value is left in `environment`. Either way the stack
// that the decryption used is wiped.
common::Status openVariables(Unsealer& unsealer, const std::vector<EnvironmentValue>& variables,
                             std::vector<std::string>& environment) {
  // Reserved up front so appending never reallocates and leaves stray copies
  // of decrypted entries behind in freed memory.
  environment.reserve(environment.size() + variables.size());
  MemoryLocker locker;
  std::vector<std::string_view> sealed;
  sealed.reserve(variables.size());
  for (const EnvironmentValue& variable : variables) sealed.push_back(variable.value);
  unsealer.expect(std::move(sealed));
  for (const EnvironmentValue& variable : variables) {
    // The plaintext is decrypted straight into its entry. The entry's buffer
    // is on the heap from the start (it is longer than what a string keeps
    // inline), so moving the entry moves a pointer and copies no plaintext.
    std::string entry;
    entry.reserve(
        std::max(kHeapString, variable.name.size() + 1 + plaintextSizeBound(variable.value)));
    locker.lock(entry);
    entry.append(variable.name).append("=");
    common::Result<bool> opened = unsealer.open(variable.value, entry);
    if (!opened || !opened.value()) {
      wipeAll(environment);
      (void)unsealer.finish();
      wipeStack();
      if (!opened) return common::Error("Unable to load launcher key: " + opened.error().message());
      return common::Error("Unable to decrypt variable " + variable.name);
    }
    environment.push_back(std::move(entry));
  }
  common::Status finished = unsealer.finish();
  wipeStack();
  if (!finished) {
    wipeAll(environment);
    return common::Error("Unable to load launcher key: " + finished.error().message());
  }
  return {};
}

// Everything that the child needs while it runs, made before it starts, so
// that once it runs nothing more is asked of the system.
struct ChildSupport {
  common::UniqueFd stdinReadEnd;  // the child's standard input
  StdinFeeder feeder;             // our end of that pipe
  // SIGINT, SIGTERM and SIGCHLD, taken one at a time by the poll loop.
  std::unique_ptr<common::SignalSubscription> signals;
};

// A descriptor, or memory, refused here ends the launch with no child.
common::Result<ChildSupport> prepareChildSupport(std::string stdinText, common::Env& env) {
  auto stdinPipe = env.pipe(0);
  if (!stdinPipe) return std::move(stdinPipe).error();
  auto feeder = StdinFeeder::start(std::move(stdinPipe->write), std::move(stdinText));
  if (!feeder) return std::move(feeder).error();
  auto signals = common::SignalSubscription::subscribe({SIGINT, SIGTERM, SIGCHLD}, env);
  if (!signals) return std::move(signals).error();
  return ChildSupport{std::move(stdinPipe->read), std::move(feeder).value(),
                      std::move(signals).value()};
}

// Starts the child of `command` and stays beside it until it has ended.
VarlockResult runChild(common::Command command, ChildSupport& support, common::Launcher& launcher,
                       const Logger& logger) {
  command.in = common::Stdio::descriptor(support.stdinReadEnd.get());
  const common::Adopted adopted = common::adoptedChildren();

  // A signal taken before the start has no child to go to; one that comes
  // while the start is under way waits for it and is forwarded.
  while (support.signals->next()) {
  }
  auto started = launcher.start(std::move(command));
  // Only the child may hold the reading end: with ours open, a child that
  // ends unread would leave the feeder waiting for room.
  support.stdinReadEnd.reset();
  if (!started) return resultOf(common::Status(started.error()));
  common::Child& child = *started.value();

  // No child is left running behind a launcher that gives up: should
  // anything be thrown, it is killed and reaped before the fatal line.
  common::Status waited;
  try {
    waited = superviseChild(child, *support.signals, support.feeder, adopted, logger);
  } catch (...) {
    (void)child.signal(SIGKILL);
    (void)child.wait(adopted);
    throw;
  }
  return resultOf(waited);
}

}  // namespace

VarlockResult runVarlock(Unsealer& unsealer, const std::string& program,
                         const std::vector<std::string>& args, int in, int out, int err,
                         std::vector<std::string> environment, Logger logger,
                         common::Launcher& launcher, common::Env& env) {
  auto config = readConfig(in);
  if (!config) return fatalResult(config.error());

  // The program is searched for in the launcher's own PATH, never in one that
  // the record supplies: taken before the decrypted entries join.
  const std::string* inheritedPath = lookupEnvironment(environment, "PATH");
  std::string searchPath =
      inheritedPath != nullptr ? inheritedPath->substr(std::strlen("PATH=")) : std::string();

  if (common::Status opened = openVariables(unsealer, config->environment, environment); !opened) {
    return fatalResult(opened.error());
  }

  common::Command command;
  command.program = program;
  command.args = args;
  command.environment = dedupEnvironment(std::move(environment));
  command.searchPath = std::move(searchPath);
  command.refuseRelativePathMatch = true;
  command.out = stdioFor(out, STDOUT_FILENO);
  command.err = stdioFor(err, STDERR_FILENO);

  auto support = prepareChildSupport(std::move(config->standardInput), env);
  if (!support) {
    wipeAll(*command.environment);
    return errorResult(support.error());
  }
  return runChild(std::move(command), support.value(), launcher, logger);
}

}  // namespace varlock
