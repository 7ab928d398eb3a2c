// Measures the CPU time of idle sessions: each supervises `sleep` and gets
// no pings or scrapes. One samples its child every second (-f 1), the other
// only once at the start (-f 86400), so their difference is the cost of the
// sampling and the rest is the session's idle cost. Both run side by side.
//
// CPU time is read from the kernel's per-thread run time
// (/proc/PID/task/TID/schedstat, nanoseconds) summed over the session's
// threads, and cross-checked with utime + stime of /proc/PID/stat (ticks).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"

namespace {

struct CpuTime {
  double runSeconds = 0;   // schedstat, summed over threads
  double tickSeconds = 0;  // utime + stime of the process
};

CpuTime cpuTime(pid_t pid) {
  CpuTime time;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(task.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream schedstat(task + "/" + entry->d_name + "/schedstat");
      unsigned long long nanoseconds = 0;
      if (schedstat >> nanoseconds) time.runSeconds += static_cast<double>(nanoseconds) / 1e9;
    }
    ::closedir(dir);
  }
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  time.tickSeconds = static_cast<double>(utime + stime) / 100.0;
  return time;
}

std::unique_ptr<common::Child> startSession(const std::string& frequency, int seconds) {
  common::Command command;
  command.program = TAVO_SESSION_BINARY;
  command.args = {"-a", "127.0.0.1:0", "-f", frequency, "sleep", std::to_string(seconds + 30)};
  command.in = command.out = command.err = common::Stdio::nullDevice();
  auto started = common::start(std::move(command));
  if (!started) {
    std::fprintf(stderr, "Unable to start tavo-session: %s\n", started.error().message().c_str());
    std::exit(1);
  }
  return std::move(started).value();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  auto sampling = startSession("1", seconds);
  auto once = startSession("86400", seconds);
  // Let start-up (listener, child start, first sample) pass before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const CpuTime samplingStart = cpuTime(sampling->pid()), onceStart = cpuTime(once->pid());
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const CpuTime samplingEnd = cpuTime(sampling->pid()), onceEnd = cpuTime(once->pid());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  std::printf("idle session, %d s window (wall %.3f s)\n", seconds, wall);
  std::printf("%-10s %14s %14s %12s\n", "-f", "run time (s)", "utime+stime", "of one CPU");
  auto row = [&](const char* name, const CpuTime& start, const CpuTime& end) {
    const double run = end.runSeconds - start.runSeconds;
    std::printf("%-10s %14.6f %14.2f %11.4f%%\n", name, run, end.tickSeconds - start.tickSeconds,
                100.0 * run / wall);
  };
  row("1", samplingStart, samplingEnd);
  row("86400", onceStart, onceEnd);
  const double perSample = ((samplingEnd.runSeconds - samplingStart.runSeconds) -
                            (onceEnd.runSeconds - onceStart.runSeconds)) / wall;
  std::printf("sampling cost: %.1f us of CPU per sample\n", perSample * 1e6);

  (void)sampling->signal(SIGKILL);
  (void)once->signal(SIGKILL);
  (void)sampling->wait();
  (void)once->wait();
  return 0;
}
