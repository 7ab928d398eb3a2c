// child-probe: a small program that reports the process attributes it was
// started with, for process tests of anything that starts children.
//
// Output on standard output, one item per line, in this order:
//   argv0=<argv[0]>
//   arg=<argument>          one line per argument after argv[0], as given
//   sigblk=<hex>            the SigBlk mask from /proc/self/status
//   sigign=<hex>            the SigIgn mask from /proc/self/status
//   pdeathsig=<n>           the parent-death signal (0 when none)
//   fd=<n>                  one line per open descriptor, ascending
//   ppid=<n>
//   pid=<n>
//   cwd=<path>
//   env=<NAME=value>        one line per environment entry, only with --env
// Then the arguments below act in the order given (other arguments are only
// reported):
//   --env                   (report modifier, see above)
//   --stdin                 read standard input to its end, print stdin-bytes=<n>
//   --stdin-hash            read standard input to its end, print stdin-bytes=<n> and
//                           stdin-hash=<16 hex digits> (64-bit FNV-1a of the bytes); a
//                           failed read ends the input and prints stdin-error=<reason>
//                           before them
//   --stdout TEXT           write TEXT and a line feed to standard output
//   --stderr TEXT           write TEXT and a line feed to standard error
//   --close-stdout          close standard output (later --stdout writes fail silently)
//   --ignore SIGNAL         ignore signal number SIGNAL from here on
//   --trap SIGNAL           block signal number SIGNAL from here on, so that it stays
//                           pending until --wait-signal takes it
//   --wait-signal           wait until a trapped signal is pending, take it and print
//                           caught=<n> (does nothing when no signal is trapped)
//   --touch PATH            create (or truncate) the file PATH
//   --sleep SECONDS         sleep (fractions allowed), restarting after handled interruptions
//   --kill SIGNAL           send signal number SIGNAL to itself with its default action
//   --exit N                exit with status N at once
// Without --exit or a fatal --kill the probe exits with status 0. Every line
// is written with one write call, unbuffered.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

void writeLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  std::size_t size = line.size();
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void out(const std::string& text) { writeLine(1, text); }

std::string statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// Reads standard input to its end; returns the byte count and the 64-bit
// FNV-1a hash of the bytes, or the reason of the first failed read.
struct StdinDigest {
  std::size_t bytes = 0;
  unsigned long long hash = 1469598103934665603ULL;
  std::string error;
};

StdinDigest digestStdin() {
  StdinDigest digest;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) digest.error = std::strerror(errno);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      digest.hash ^= static_cast<unsigned char>(buffer[i]);
      digest.hash *= 1099511628211ULL;
    }
    digest.bytes += static_cast<std::size_t>(got);
  }
  return digest;
}

void sleepSeconds(double seconds) {
  timespec remaining;
  remaining.tv_sec = static_cast<time_t>(seconds);
  remaining.tv_nsec = static_cast<long>((seconds - static_cast<double>(remaining.tv_sec)) * 1e9);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  out(std::string("argv0=") + (argc > 0 ? argv[0] : ""));
  bool showEnvironment = false;
  for (const std::string& arg : args) {
    out("arg=" + arg);
    if (arg == "--env") showEnvironment = true;
  }
  out("sigblk=" + statusField("SigBlk"));
  out("sigign=" + statusField("SigIgn"));
  int deathSignal = -1;
  prctl(PR_GET_PDEATHSIG, &deathSignal);
  out("pdeathsig=" + std::to_string(deathSignal));
  for (int fd : openDescriptors()) out("fd=" + std::to_string(fd));
  out("ppid=" + std::to_string(getppid()));
  out("pid=" + std::to_string(getpid()));
  char cwd[4096];
  out(std::string("cwd=") + (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?"));
  if (showEnvironment) {
    for (char** entry = environ; *entry != nullptr; ++entry) out(std::string("env=") + *entry);
  }

  sigset_t trapped;
  sigemptyset(&trapped);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--stdin") {
      std::size_t total = 0;
      char buffer[65536];
      for (;;) {
        ssize_t got = read(0, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
      }
      out("stdin-bytes=" + std::to_string(total));
    } else if (arg == "--stdin-hash") {
      StdinDigest digest = digestStdin();
      if (!digest.error.empty()) out("stdin-error=" + digest.error);
      char hash[17];
      std::snprintf(hash, sizeof hash, "%016llx", digest.hash);
      out("stdin-bytes=" + std::to_string(digest.bytes));
      out(std::string("stdin-hash=") + hash);
    } else if (arg == "--stdout" && hasValue) {
      writeLine(1, args[++i]);
    } else if (arg == "--stderr" && hasValue) {
      writeLine(2, args[++i]);
    } else if (arg == "--close-stdout") {
      close(1);
    } else if (arg == "--ignore" && hasValue) {
      signal(std::atoi(args[++i].c_str()), SIG_IGN);
    } else if (arg == "--trap" && hasValue) {
      int number = std::atoi(args[++i].c_str());
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, number);
      sigaddset(&trapped, number);
      sigprocmask(SIG_BLOCK, &one, nullptr);
    } else if (arg == "--wait-signal") {
      if (sigisemptyset(&trapped)) continue;
      int number;
      while ((number = sigwaitinfo(&trapped, nullptr)) < 0 && errno == EINTR) {
      }
      if (number > 0) out("caught=" + std::to_string(number));
    } else if (arg == "--touch" && hasValue) {
      int fd = open(args[++i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    } else if (arg == "--sleep" && hasValue) {
      sleepSeconds(std::atof(args[++i].c_str()));
    } else if (arg == "--kill" && hasValue) {
      int number = std::atoi(args[++i].c_str());
      signal(number, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, number);
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      raise(number);
    } else if (arg == "--exit" && hasValue) {
      _exit(std::atoi(args[++i].c_str()));
    }
  }
  return 0;
}
