// Lines per second through tavo-session, moreutils `ts` and plain `cat`, all
// fed the same file of ~60-byte lines by `cat` and writing to /dev/null, in
// one run so that the ratios compare like with like. Also reports the
// session's peak resident set size (VmHWM, sampled while it runs).
//
//   session_forwarding_bench [lines=1000000] [rounds=3]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Measurement {
  double seconds = 0;
  long peakKiB = 0;  // VmHWM of the measured process itself
  int status = 0;
};

long highWaterMarkKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

Measurement runOnce(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::execvp(argv[0], argv.data());
    std::perror("exec");
    ::_exit(127);
  }
  Measurement measurement;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      measurement.status = status;
      break;
    }
    // The zombie has no memory left to read, so sample while it runs.
    measurement.peakKiB = std::max(measurement.peakKiB, highWaterMarkKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  measurement.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return measurement;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  char dir[] = "/tmp/session-forwarding-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string input = std::string(dir) + "/lines.txt";
  {
    std::ofstream out(input);
    for (long i = 0; i < lines; ++i) {
      // 60 bytes with the line feed: a counter and a fixed tail.
      char line[96];
      std::snprintf(line, sizeof line, "line %09ld the quick brown fox jumps over the lazy do\n", i);
      out << line;
    }
  }

  struct Contender {
    std::string name;
    std::vector<std::string> command;
    double bestSeconds = 1e9;
    long peakKiB = 0;
  };
  std::vector<Contender> contenders{
      {"tavo-session", {TAVO_SESSION_BINARY, "-a", "127.0.0.1:0", "cat", input}},
      {"ts", {"sh", "-c", "cat '" + input + "' | ts '%Y/%m/%d %H:%M:%.S'"}},
      {"cat", {"sh", "-c", "cat '" + input + "' | cat"}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (auto& contender : contenders) {
      const Measurement m = runOnce(contender.command);
      if (!WIFEXITED(m.status) || WEXITSTATUS(m.status) != 0) {
        std::fprintf(stderr, "%s failed (wait status %d)\n", contender.name.c_str(), m.status);
        return 1;
      }
      contender.bestSeconds = std::min(contender.bestSeconds, m.seconds);
      contender.peakKiB = std::max(contender.peakKiB, m.peakKiB);
    }
  }

  std::printf("%ld lines of 60 bytes, best of %d rounds\n", lines, rounds);
  for (const auto& contender : contenders) {
    std::printf("%-13s %8.3f s %12.0f lines/s\n", contender.name.c_str(), contender.bestSeconds,
                static_cast<double>(lines) / contender.bestSeconds);
  }
  std::printf("tavo-session / ts: %.1fx\n", contenders[1].bestSeconds / contenders[0].bestSeconds);
  std::printf("tavo-session peak RSS: %.2f MiB\n", static_cast<double>(contenders[0].peakKiB) / 1024);
  std::remove(input.c_str());
  ::rmdir(dir);
  return 0;
}
