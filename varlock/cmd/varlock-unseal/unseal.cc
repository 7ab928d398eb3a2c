#include "varlock/cmd/varlock-unseal/unseal.h"

#include <grp.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "varlock/decrypt.h"
#include "varlock/privileges.h"
#include "varlock/unseal_frame.h"
#include "varlock/wipe.h"

namespace varlock {
namespace {

// Tells varlock why the helper gives up. The reader may have gone already.
int fail(int out, std::string_view message) {
  (void)writeFrame(out, FrameKind::failed, message.substr(0, kMaxMessage));
  return 1;
}

// The name of the group that this program is installed set-group-ID to,
// for the installation hint; the package's group when it is not.
std::string installedGroupName() {
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0 || (self.st_mode & S_ISGID) == 0) return "varlock";
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  if (::getgrgid_r(self.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(self.st_gid);
}

}  // namespace

common::Result<std::unique_ptr<LauncherKey>> loadKeyFor(const std::string& path,
                                                        const Caller& caller,
                                                        bool* readableByCaller) {
  *readableByCaller = false;
  return LauncherKey::load(
      path, [&](const std::string& opened, const struct stat& info) -> common::Status {
        if (caller.user == 0) return {};
        // access(2) asks with the real IDs, which are the caller's.
        if (!permissionBitsLetRead(info, caller) && ::access(opened.c_str(), R_OK) != 0) return {};
        *readableByCaller = true;
        return common::Error(opened + " can be read by user " + std::to_string(caller.user) +
                             ", who runs varlock, and so by the program that it runs");
      });
}

std::string installHint(const std::string& path, const std::string& group) {
  return "; install it readable by the group " + group + " only: install -o root -g " + group +
         " -m 0640 launcher.key " + path;
}

int serveSealedValues(const LauncherKey& key, int in, int out) {
  std::string sealed;
  std::string plaintext;
  MemoryLocker locker;
  for (;;) {
    auto header = readFrameHeader(in);
    if (!header) return fail(out, "reading a sealed value: " + header.error().message());
    if (!header.value()) return 0;
    const FrameHeader frame = *header.value();
    if (frame.kind != FrameKind::sealed) return fail(out, "expected a sealed value");
    if (frame.length > kMaxSealedText) {
      if (common::Status skipped = skipExactly(in, frame.length); !skipped) {
        return fail(out, "reading a sealed value: " + skipped.error().message());
      }
      if (!writeFrame(out, FrameKind::refused, {})) return 1;
      continue;
    }
    sealed.resize(frame.length);
    if (common::Status read = readExactly(in, sealed.data(), sealed.size()); !read) {
      return fail(out, "reading a sealed value: " + read.error().message());
    }
    // A buffer grown here leaves only zeros behind: it was wiped after its
    // last use.
    plaintext.reserve(plaintextSizeBound(sealed));
    locker.lock(plaintext);
    const bool opened = decryptAppend(key, sealed, plaintext);
    const common::Status answered = opened ? writeFrame(out, FrameKind::plaintext, plaintext)
                                           : writeFrame(out, FrameKind::refused, {});
    wipe(plaintext);
    wipeStack();
    if (!answered) return 1;
  }
}

int runUnseal(const std::string& keyPath, int in, int out) {
  if (sodium_init() < 0) return fail(out, "the cryptography library failed to initialise");
  auto caller = Caller::current();
  bool readableByCaller = false;
  common::Result<std::unique_ptr<LauncherKey>> key =
      caller ? loadKeyFor(keyPath, caller.value(), &readableByCaller)
             : common::Result<std::unique_ptr<LauncherKey>>(caller.error());
  wipeStack();
  // Everything after the key's file is done with the caller's rights, the
  // reports included, whether or not the key loaded.
  const common::Status dropped = dropPrivileges();
  // A change of credentials resets the dumpable flag to the system's
  // default for set-ID programs, which an administrator may have relaxed.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (!dropped) return fail(out, dropped.error().message());
  if (!key) {
    // The group's name is looked up only now, without the privileges.
    std::string message = key.error().message();
    if (readableByCaller) message += installHint(keyPath, installedGroupName());
    return fail(out, message);
  }
  if (!writeFrame(out, FrameKind::keyLoaded, {})) return 1;
  return serveSealedValues(*key.value(), in, out);
}

}  // namespace varlock
