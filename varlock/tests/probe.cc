// The program that varlock starts in the process tests. It reports what it
// received (arguments, environment, descriptors, signal state, standard
// input) or behaves in a way a test needs.
//
//   probe report           print everything, reading stdin to its end
//   probe exit N           exit N at once, reading nothing
//   probe read-exit N      read stdin to its end, print its size, exit N
//   probe kill-self SIG    die of signal SIG
//   probe wait             print "ready PID", then wait for any signal (default actions)
//   probe trap             print "ready"; on SIGINT or SIGTERM print "got N", exit 7
//   probe touch PATH       create PATH, exit 0
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>

extern char** environ;

namespace {

std::size_t readStdin(unsigned long long* hash) {
  std::size_t total = 0;
  unsigned long long h = 1469598103934665603ULL;  // FNV-1a
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0) {
      std::printf("stdin-error=%s\n", std::strerror(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      h ^= static_cast<unsigned char>(buffer[i]);
      h *= 1099511628211ULL;
    }
    total += static_cast<std::size_t>(n);
  }
  if (hash) *hash = h;
  return total;
}

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

volatile sig_atomic_t caught = 0;
void onSignal(int signal) { caught = signal; }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "report";
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "kill-self") {
    ::kill(::getpid(), std::atoi(argv[2]));
    ::pause();
    return 100;
  }
  if (mode == "touch") {
    std::ofstream(argv[2]) << "started\n";
    return 0;
  }
  if (mode == "read-exit") {
    std::printf("stdin-size=%zu\n", readStdin(nullptr));
    return std::atoi(argv[2]);
  }
  if (mode == "wait") {
    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    while (true) ::pause();
  }
  if (mode == "trap") {
    // Blocked until sigsuspend, so a signal cannot slip in between the check
    // of `caught` and the wait.
    sigset_t both, previous;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_BLOCK, &both, &previous);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    say("ready\n");
    while (caught == 0) ::sigsuspend(&previous);
    std::printf("got %d\n", static_cast<int>(caught));
    return 7;
  }

  // report
  std::printf("argv0=%s\n", argv[0]);
  for (int i = 1; i < argc; ++i) std::printf("arg=[%s]\n", argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) std::printf("env=%s\n", *entry);
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* item = ::readdir(dir)) {
      if (item->d_name[0] == '.') continue;
      const int fd = std::atoi(item->d_name);
      if (fd != ::dirfd(dir)) std::printf("fd=%d\n", fd);
    }
    ::closedir(dir);
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      std::printf("%s\n", line.c_str());
    }
  }
  unsigned long long hash = 0;
  const std::size_t size = readStdin(&hash);
  std::printf("stdin-size=%zu\nstdin-hash=%llx\n", size, hash);
  return 0;
}
