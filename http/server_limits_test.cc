// The server under a real descriptor limit: serve_probe runs as a process
// under prlimit, and real clients use up its descriptors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "tests/support/process_output.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using http_test::Connection;

// serve_probe started as `prlimit --nofile=LIMIT:LIMIT serve_probe`, with
// its standard output and error read by the test.
class Probe {
 public:
  // `pauseMs`, when given, is the length of every pause in accepting.
  explicit Probe(int descriptorLimit, std::string pauseMs = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    const std::string limit = "--nofile=" + std::to_string(descriptorLimit) + ":" +
                              std::to_string(descriptorLimit);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      const char* argv[] = {"prlimit", limit.c_str(), "--", SERVE_PROBE_BINARY,
                            pauseMs.empty() ? nullptr : pauseMs.c_str(), nullptr};
      ::execvp("prlimit", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    streams_ = {{out[0], &out_}, {err[0], &err_}};
  }
  ~Probe() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (auto& stream : streams_) ::close(stream.fd);
  }

  // The port, once the probe listens; 0 if it never does.
  std::uint16_t port() {
    waitFor(out_, "\n", 10s);
    auto at = out_.find("port ");
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(out_.substr(at + 5)));
  }
  bool waitForError(const std::string& text, std::chrono::milliseconds within) {
    return waitFor(err_, text, within);
  }
  const std::string& err() {
    testsupport::readAvailable(streams_, 0ms);
    return err_;
  }
  bool alive() const { return ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // SIGTERM, then the exit status, or -1 when it has not ended within `within`.
  int terminate(std::chrono::milliseconds within) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      testsupport::readAvailable(streams_, 10ms);
    }
    return -1;
  }

 private:
  bool waitFor(const std::string& text, const std::string& wanted,
               std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (text.find(wanted) == std::string::npos && !streams_.empty() &&
           std::chrono::steady_clock::now() < deadline) {
      testsupport::readAvailable(streams_, 20ms);
    }
    return text.find(wanted) != std::string::npos;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::string out_, err_;
  std::vector<testsupport::OutputStream> streams_;
};

bool readable(const Connection& client, std::chrono::milliseconds within) {
  pollfd entry{client.fd(), POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(within.count())) > 0;
}

// More clients than descriptors: the server pauses accepting (and runs no
// more workers than it can give descriptors), serves what it holds, and
// takes the waiting clients as the first ones leave. It never stops
// serving and ends at SIGTERM as always.
TEST(ServerUnderDescriptorLimit, ServesAgainOnceDescriptorsFreeUp) {
  Probe probe(32);
  const std::uint16_t port = probe.port();
  ASSERT_NE(port, 0) << probe.err();
  constexpr int kClients = 48;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kClients; ++i) {
    connections.push_back(std::make_unique<Connection>(port));
    connections.back()->sendRaw("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(probe.waitForError("accept: too many open files", 10s)) << probe.err();
  std::this_thread::sleep_for(300ms);
  std::vector<int> served, waiting;
  for (int i = 0; i < kClients; ++i) {
    (readable(*connections[i], 0ms) ? served : waiting).push_back(i);
  }
  EXPECT_FALSE(served.empty());
  ASSERT_FALSE(waiting.empty()) << "the limit was not reached";
  for (int i : served) {
    EXPECT_EQ(connections[i]->read().body, "GET /" + std::to_string(i));
    connections[i].reset();  // frees the server's descriptor for it
  }
  for (int i : waiting) {
    auto answer = connections[i]->read();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "GET /" + std::to_string(i));
    connections[i].reset();
  }
  EXPECT_TRUE(probe.alive());
  Connection fresh(port);
  EXPECT_EQ(fresh.request("GET", "/fresh").body, "GET /fresh");
  EXPECT_EQ(probe.terminate(5s), 0) << probe.err();
  EXPECT_EQ(probe.err().find("terminate"), std::string::npos) << probe.err();
}

TEST(ServerUnderDescriptorLimit, EndsAtOnceWhileClientsWaitForDescriptors) {
  // Pauses of a minute: a shutdown that waited one out would take that long.
  Probe probe(32, "60000");
  const std::uint16_t port = probe.port();
  ASSERT_NE(port, 0) << probe.err();
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 48; ++i) connections.push_back(std::make_unique<Connection>(port));
  ASSERT_TRUE(probe.waitForError("accepting again after pauses of 60 s doubling up to 60 s", 10s))
      << probe.err();
  EXPECT_EQ(probe.terminate(30s), 0) << "idle clients are cut and the pause is interrupted\n"
                                     << probe.err();
}

}  // namespace
}  // namespace http
