// tavo-pendrel: performs one render of a document or project with the render
// tool and hands the results on. The exit status is the outcome.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/child.h"
#include "common/error.h"
#include "common/out_of_memory.h"
#include "common/standard_descriptors.h"
#include "tavo-pendrel/configure.h"
#include "tavo-pendrel/logger.h"
#include "tavo-pendrel/run.h"

namespace {

// The program after its start-up: errors come back as values and are
// printed here.
int runProgram(pendrel::Logger& logger, pendrel::Logger& debug, int argc, char** argv) {
  std::vector<std::string> programArgs(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto config = pendrel::configure(logger, debug, argc > 0 ? argv[0] : "tavo-pendrel", programArgs);
  if (!config) {
    const common::Error& error = config.error();
    if (error.kind() == common::Error::Kind::exitCode) return error.value();
    logger.printf("Error: {}", error.message());
    return 1;
  }

  common::Status outcome = pendrel::run(logger, debug, *config);
  if (outcome) {
    debug.print("Program exited normally.");
    return 0;
  }
  const common::Error& error = outcome.error();
  if (error.kind() == common::Error::Kind::exitCode) {
    debug.printf("Program exit code: {}", error.value());
    return error.value();
  }
  logger.printf("Error: {}", error.message());
  return 1;
}

// The last line when memory runs out: the render driver's children end with
// it by their parent-death signal, so there is nothing to undo.
void reportOutOfMemory() noexcept {
  constexpr std::string_view kLine = "[tavo-pendrel] Error: cannot allocate memory\n";
  (void)!::write(STDERR_FILENO, kLine.data(), kLine.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything allocates: memory can be so short that the C++ runtime
  // could not even throw std::bad_alloc.
  common::exitOnOutOfMemory(reportOutOfMemory, 1);
  // First of all, so that nothing opened below takes a standard descriptor
  // that our caller left closed.
  const common::Status heldStandardDescriptors = common::holdClosedStandardDescriptors();
  common::ignoreWriteSignals();
  pendrel::Logger logger;
  pendrel::Logger debug;
  if (!heldStandardDescriptors) {
    logger.printf("Error: {}", heldStandardDescriptors.error().message());
    return 1;
  }

  try {
    return runProgram(logger, debug, argc, argv);
  } catch (...) {
    // The last resort: a library call that threw, or memory that ran out,
    // for which the line is built on the stack.
    char line[512];
    char* end = fmt::format_to_n(line, sizeof line - 1, "[tavo-pendrel] Error: {}",
                                 common::currentExceptionText()).out;
    *end++ = '\n';
    (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(end - line));
    return 1;
  }
}
