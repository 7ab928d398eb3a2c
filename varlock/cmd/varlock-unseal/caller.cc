/*
 * Takes the real user, group and supplementary groups of this process, and judges from a file's
 * owner, group and mode bits alone whether that caller may read it.
 */
#include "varlock/cmd/varlock-unseal/caller.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varlock {

common::Result<Caller> Caller::current() {
  Caller caller;
  caller.user = ::getuid();
  caller.group = ::getgid();
  // A count of 0 only asks how many groups there are; the second call may return fewer, hence the
  // second resize.
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return common::Error::fromErrno(errno, "getgroups");
  caller.groups.resize(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, caller.groups.data());
  if (got < 0) return common::Error::fromErrno(errno, "getgroups");
  caller.groups.resize(static_cast<std::size_t>(got));
  return caller;
}

bool permissionBitsLetRead(const struct stat& info, const Caller& caller) noexcept {
  // Ownership grants reading even without owner bits, and others' bit is checked before any group
  // match.
  if (caller.user == 0 || info.st_uid == caller.user) return true;
  if ((info.st_mode & S_IROTH) != 0) return true;
  if ((info.st_mode & S_IRGRP) == 0) return false;
  return info.st_gid == caller.group ||
         std::find(caller.groups.begin(), caller.groups.end(), info.st_gid) != caller.groups.end();
}

}  // namespace varlock
