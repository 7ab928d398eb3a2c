// run-unprivileged PROGRAM [ARGS...]
//
// Runs PROGRAM as the unprivileged user nobody (uid/gid 65534) when started
// as root, and as the current user otherwise. Tests run as root in CI, while
// the programs under test refuse or behave differently for the superuser, so
// the black-box tests start them through this tool.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

int fail(const char* what) {
  std::fprintf(stderr, "run-unprivileged: %s: %s\n", what, std::strerror(errno));
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run-unprivileged PROGRAM [ARGS...]\n");
    return 125;
  }
  if (geteuid() == 0 || getuid() == 0) {
    // Supplementary groups first: once the uid is dropped they can no longer
    // be changed, and root's groups would otherwise stay with the child.
    if (setgroups(0, nullptr) != 0) return fail("setgroups");
    if (setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0) return fail("setresgid");
    if (setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0) return fail("setresuid");
    // A drop that can be undone is no drop at all.
    if (setuid(0) == 0 || seteuid(0) == 0) {
      std::fprintf(stderr, "run-unprivileged: could regain root after dropping privileges\n");
      return 125;
    }
    if (geteuid() != kNobodyUid || getegid() != kNobodyGid) {
      std::fprintf(stderr, "run-unprivileged: privileges not dropped\n");
      return 125;
    }
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "run-unprivileged: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
