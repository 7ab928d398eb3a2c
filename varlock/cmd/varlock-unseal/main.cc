// varlock-unseal: the only program that reads the launcher key. Installed
// set-group-ID to the group that may read the key and started by varlock
// with pipes on its standard input and output (see varlock/unseal_frame.h),
// it opens the sealed values that varlock sends and answers each with its
// plaintext, so that varlock and the program varlock runs never hold any
// privilege. It takes no arguments, reads no environment variable, and
// writes nothing but frames.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "common/standard_descriptors.h"
#include "varlock/cmd/varlock-unseal/unseal.h"
#include "varlock/memory_reserve.h"
#include "varlock/unseal_frame.h"

#ifndef VARLOCK_DEFAULT_KEY_FILE
#error "VARLOCK_DEFAULT_KEY_FILE must be set by the build"
#endif

namespace {

// The last frame when memory has run out and nothing is left to free.
void reportOutOfMemory() noexcept {
  (void)varlock::writeFrame(STDOUT_FILENO, varlock::FrameKind::failed, std::strerror(ENOMEM));
}

}  // namespace

int main() {
  // Before anything allocates: memory short already at the start would
  // leave nothing to throw std::bad_alloc with.
  varlock::reserveForOutOfMemory(reportOutOfMemory);
  // First of all, so that nothing opened below takes a standard descriptor
  // that our caller left closed.
  const common::Status heldStandardDescriptors = common::holdClosedStandardDescriptors();
  // Nobody may read the key out of our memory; the set-group-ID exec has
  // usually made sure already, unless an administrator relaxed it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Nothing of the caller's choosing steers a privileged program.
  ::clearenv();
  // A reader that has gone, or a full file, is an error value, never the
  // end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  if (!heldStandardDescriptors) {
    (void)varlock::writeFrame(STDOUT_FILENO, varlock::FrameKind::failed,
                              heldStandardDescriptors.error().message());
    return 1;
  }
  // Nothing may end the helper through std::terminate: whatever is thrown
  // (running out of memory, above all) becomes its answer, and the key and
  // buffers are wiped on the way out.
  try {
    return varlock::runUnseal(VARLOCK_DEFAULT_KEY_FILE, STDIN_FILENO, STDOUT_FILENO);
  } catch (const std::bad_alloc&) {
    (void)varlock::writeFrame(STDOUT_FILENO, varlock::FrameKind::failed, std::strerror(ENOMEM));
  } catch (const std::exception& error) {
    (void)varlock::writeFrame(STDOUT_FILENO, varlock::FrameKind::failed, error.what());
  } catch (...) {
    (void)varlock::writeFrame(STDOUT_FILENO, varlock::FrameKind::failed, "unexpected exception");
  }
  return 1;
}
