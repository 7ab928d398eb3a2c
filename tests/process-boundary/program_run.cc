#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace process_boundary {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Outcome runProgram(const Launch& launch) {
  int out[2], err[2];
  check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(err, O_CLOEXEC) == 0, "pipe");
  std::vector<std::string> argvText = launch.argv;
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    const int in = ::open(launch.stdinPath.c_str(), O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(120);
    if (launch.closedDescriptor >= 0) ::close(launch.closedDescriptor);
    ::close_range(3, ~0U, 0);
    for (const std::string& entry : launch.environment) ::putenv(const_cast<char*>(entry.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  ::close(out[1]);
  ::close(err[1]);

  Outcome outcome;
  struct Reader {
    int fd;
    std::string* text;
  };
  std::vector<Reader> readers{{out[0], &outcome.out}, {err[0], &outcome.err}};
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point terminated, ended;
  bool running = true, killed = false;
  int waitStatus = 0;
  while (running || !readers.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (!running && now - ended > std::chrono::seconds(1)) break;
    if (running && !outcome.ready && !launch.readyFile.empty() && exists(launch.readyFile)) {
      outcome.ready = true;
      terminated = now;
      ::kill(pid, SIGTERM);
    }
    if (running && !killed && now - started > launch.limit) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::vector<pollfd> polls;
    for (const Reader& reader : readers) polls.push_back({reader.fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 10);
    for (std::size_t i = polls.size(); i-- > 0;) {
      if (polls[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t count = ::read(readers[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        readers[i].text->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        ::close(readers[i].fd);
        readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (running && ::waitpid(pid, &waitStatus, WNOHANG) == pid) {
      running = false;
      ended = std::chrono::steady_clock::now();
    }
  }
  for (const Reader& reader : readers) ::close(reader.fd);
  if (outcome.ready) outcome.afterTerminate = ended - terminated;
  if (WIFEXITED(waitStatus)) outcome.exitStatus = WEXITSTATUS(waitStatus);
  return outcome;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string maskStamps(const std::string& text) {
  static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} )");
  return std::regex_replace(text, stamp, "$1<T> ");
}

std::string linesWithout(const std::string& text, const std::string& tag) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) == std::string::npos) kept += line + "\n";
  }
  return kept;
}

}  // namespace process_boundary
