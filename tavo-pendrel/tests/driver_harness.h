#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/scratch_directory.h"

extern char** environ;

namespace driver_harness {

// What a finished run of the driver left behind.
struct Outcome {
  int status = -1;  // exit code, or 128 + N for a death by signal N
  std::string out;
  std::string err;
  // The most memory the driver, or any child it waited for, held at once.
  long peakRssKiB = 0;

  // The last line of standard error, without its line feed.
  std::string lastErrorLine() const {
    std::string text = err;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
  }
};

inline std::string standinDirectory() { return PENDREL_STANDIN_DIR; }

// A scratch area under /tmp with a project directory, a target directory and
// room for the stand-in's records. As root, everything is handed to the
// unprivileged user before each run, so the driver can work in it.
class Workspace {
 public:
  Workspace() {
    // The unprivileged driver must reach the project through this directory.
    if (::chmod(scratch_.path().c_str(), 0755) != 0) throw std::runtime_error("cannot open up " + scratch_.path());
    scratch_.mkdir("project", 0755);
    scratch_.mkdir("target", 0755);
  }

  std::string base() const { return scratch_.path(); }
  std::string project() const { return scratch_ / "project"; }
  std::string target() const { return scratch_ / "target"; }
  std::string callsFile() const { return scratch_ / "calls"; }
  std::string environmentFile() const { return scratch_ / "environment"; }
  std::string inProject(const std::string& name) const { return project() + "/" + name; }

  void write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    scratch_.write("project/" + name, content, mode);
  }
  void mkdir(const std::string& name, mode_t mode = 0755) const { scratch_.mkdir("project/" + name, mode); }

  // Runs the driver in the project directory as the unprivileged user (or
  // as this process's user when `privileged` or not root), with the stand-in
  // first on PATH and the stand-in's records steered into this workspace.
  // `onStart` receives the driver's process ID as soon as it runs.
  // `wrapper`, when given, is a command that runs the rest (prlimit with its
  // options, say).
  Outcome runDriver(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                    bool privileged = false, const std::function<void(pid_t)>& onStart = {},
                    const std::vector<std::string>& wrapper = {}) const {
    if (::geteuid() == 0 && !privileged) handOverToUnprivilegedUser();
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      std::size_t equals = text.find('=');
      if (equals != std::string::npos && text.rfind("STANDIN_", 0) != 0) {
        environment[text.substr(0, equals)] = text.substr(equals + 1);
      }
    }
    environment["PATH"] = standinDirectory() + ":/usr/local/bin:/usr/bin:/bin";
    environment["STANDIN_CALLS"] = callsFile();
    environment["STANDIN_ENV_OUT"] = environmentFile();
    for (const auto& [name, value] : extra) environment[name] = value;

    std::vector<std::string> argv = wrapper;
    if (!privileged) argv.push_back(RUN_UNPRIVILEGED_BINARY);
    argv.push_back(TAVO_PENDREL_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, environment, project(), onStart);
  }

  // Hands the workspace to the unprivileged user now (runDriver does it too),
  // so that set-id bits given afterwards reach the driver.
  void handOver() const {
    if (::geteuid() == 0) handOverToUnprivilegedUser();
  }

  // The stand-in's calls, one line each ("inspect", "render a.md").
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(callsFile());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // NAME=value lines the stand-in saw in its last call.
  std::map<std::string, std::string> lastEnvironment() const {
    std::map<std::string, std::string> seen;
    std::ifstream in(environmentFile());
    for (std::string line; std::getline(in, line);) {
      std::size_t equals = line.find('=');
      if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return seen;
  }

  static Outcome runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            const std::string& directory, const std::function<void(pid_t)>& onStart = {}) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    std::vector<char*> argvPointers;
    for (const auto& arg : argv) argvPointers.push_back(const_cast<char*>(arg.c_str()));
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (const auto& entry : envStrings) envPointers.push_back(const_cast<char*>(entry.c_str()));
    envPointers.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      if (::chdir(directory.c_str()) != 0) ::_exit(126);
      ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (onStart) onStart(pid);
    Outcome outcome;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
      // A driver silent for this long hangs: it is killed, so that the test
      // fails with its death instead of waiting for ever.
      if (::poll(fds, 2, 20000) <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int waitStatus = 0;
    struct rusage usage {};
    ::wait4(pid, &waitStatus, 0, &usage);
    outcome.peakRssKiB = usage.ru_maxrss;
    outcome.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus)
                     : WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : -1;
    return outcome;
  }

 private:
  // Gives the whole workspace to uid/gid 65534; links are changed themselves,
  // never what they point to. What the user owns already is left alone, as a
  // change of owner clears a file's set-user-ID and set-group-ID bits.
  void handOverToUnprivilegedUser() const {
    handOver(scratch_.path());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch_.path())) handOver(entry.path());
  }
  static void handOver(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && status.st_uid == 65534 && status.st_gid == 65534) return;
    if (::lchown(path.c_str(), 65534, 65534) != 0) {
      throw std::runtime_error("cannot hand " + path.string() + " over: " + std::strerror(errno));
    }
  }

  testsupport::ScratchDirectory scratch_{"tavo-pendrel-run"};
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Whether `pid` names a process that has not ended (a zombie has ended).
inline bool processAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

inline mode_t modeOf(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

}  // namespace driver_harness
