#include "varlock/privileges.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace varlock {
namespace {

struct Ids {
  uid_t realUser, effectiveUser, savedUser;
  gid_t realGroup, effectiveGroup, savedGroup;
};

common::Result<Ids> currentIds() {
  Ids ids{};
  if (::getresuid(&ids.realUser, &ids.effectiveUser, &ids.savedUser) != 0) {
    return common::Error::fromErrno(errno, "getresuid");
  }
  if (::getresgid(&ids.realGroup, &ids.effectiveGroup, &ids.savedGroup) != 0) {
    return common::Error::fromErrno(errno, "getresgid");
  }
  return ids;
}

bool allReal(const Ids& ids) {
  return ids.effectiveUser == ids.realUser && ids.savedUser == ids.realUser &&
         ids.effectiveGroup == ids.realGroup && ids.savedGroup == ids.realGroup;
}

// Capabilities gained from file capabilities survive a change between two
// ordinary user IDs, so they are cleared on their own. No libcap: emptying
// every set is one system call.
common::Status clearCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return common::Error::fromErrno(errno, "capset");
  return {};
}

}  // namespace

bool runsElevated() {
  if (::getauxval(AT_SECURE) != 0) return true;
  auto ids = currentIds();
  return !ids || !allReal(ids.value());
}

common::Status dropPrivileges() {
  auto before = currentIds();
  if (!before) return std::move(before).error();
  const uid_t user = before->realUser;
  const gid_t group = before->realGroup;

  // The group first: once the user ID is dropped, a set-user-ID launcher
  // could no longer change it.
  if (::setresgid(group, group, group) != 0) return common::Error::fromErrno(errno, "setresgid");
  if (::setresuid(user, user, user) != 0) return common::Error::fromErrno(errno, "setresuid");
  if (user != 0) {
    if (common::Status cleared = clearCapabilities(); !cleared) return cleared;
  }

  auto after = currentIds();
  if (!after) return std::move(after).error();
  if (!allReal(after.value()) || after->realUser != user || after->realGroup != group) {
    return common::Error("the user and group IDs are not all the caller's after dropping them");
  }
  // Root may take any ID back, and is the caller then; anyone else must not.
  if (user != 0) {
    if (before->effectiveGroup != group && ::setegid(before->effectiveGroup) == 0) {
      return common::Error("the group could be taken back after dropping it");
    }
    if (before->effectiveUser != user && ::seteuid(before->effectiveUser) == 0) {
      return common::Error("the user could be taken back after dropping it");
    }
  }
  return {};
}

}  // namespace varlock
