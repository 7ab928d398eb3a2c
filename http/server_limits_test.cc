// The server as a process (serve_probe, under prlimit) with real clients:
// under a descriptor limit that they use up, and under the memory they
// make it hold.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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
  // `pauseMs`, when given, is the length of every pause in accepting, and
  // `budget` the client budget in bytes.
  explicit Probe(int descriptorLimit, std::string pauseMs = {}, std::string budget = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    const std::string limit = "--nofile=" + std::to_string(descriptorLimit) + ":" +
                              std::to_string(descriptorLimit);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      const char* argv[] = {"prlimit", limit.c_str(), "--", SERVE_PROBE_BINARY,
                            pauseMs.empty() ? nullptr : pauseMs.c_str(),
                            budget.empty() ? nullptr : budget.c_str(), nullptr};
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

  // A figure of the probe's /proc status in KiB ("VmHWM", "VmRSS"), or -1.
  long statusKiB(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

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

// A request of 175,000 empty fields (700 KB) costs about its bytes, as one
// field of the same size does, not a pair of strings for each field.
TEST(ServerMemory, ManyEmptyFieldsCostAboutTheirBytes) {
  Probe probe(1024);
  const std::uint16_t port = probe.port();
  ASSERT_NE(port, 0) << probe.err();
  Connection client(port);
  ASSERT_EQ(client.request("GET", "/warm").status, 200u);
  const long before = probe.statusKiB("VmHWM");
  std::string request = "GET /fields HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 175'000; ++i) request += "a:\r\n";
  client.sendRaw(request + "\r\n");
  EXPECT_EQ(client.read().body, "GET /fields");
  const long grown = probe.statusKiB("VmHWM") - before;
  // The old pair of strings per field grew it by 16 MiB; a sanitizer's
  // shadow adds a few MiB to what the block takes.
  EXPECT_LT(grown, 10 * 1024) << "the peak grew by " << grown << " KiB for a 700 KB request";
}

// Clients that together hold more than the client budget: the ones
// holding the most are cut off until the rest fit, and the others, a
// fresh ping among them, are served as before.
TEST(ServerUnderClientBudget, CutsTheClientsHoldingTheMostAndServesTheOthers) {
  Probe probe(1024, "5", std::to_string(4 << 20));
  const std::uint16_t port = probe.port();
  ASSERT_NE(port, 0) << probe.err();
  auto unterminated = [](std::size_t size) {
    std::string header = "GET /held HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    return header + std::string(size - header.size(), 'p');
  };
  std::vector<std::unique_ptr<Connection>> small, large;
  for (int i = 0; i < 6; ++i) {
    small.push_back(std::make_unique<Connection>(port));
    small.back()->sendRaw(unterminated(200'000));
  }
  for (int i = 0; i < 4; ++i) {
    large.push_back(std::make_unique<Connection>(port));
    try {
      large.back()->sendRaw(unterminated(900'000));
    } catch (const std::runtime_error&) {
      // Cut off while it sent.
    }
  }
  ASSERT_TRUE(probe.waitForError("cut off", 10s)) << probe.err();

  Connection fresh(port, 2s);
  EXPECT_EQ(fresh.request("GET", "/ping").body, "GET /ping");
  for (auto& client : small) {
    client->sendRaw("\r\n\r\n");
    EXPECT_EQ(client->read().body, "GET /held") << "a client holding less was cut";
  }
  int cut = 0;
  // The cut ones were closed before the log line came.
  for (auto& client : large) cut += client->closedByPeer(200ms) ? 1 : 0;
  EXPECT_GE(cut, 1);
  EXPECT_LE(cut, 3) << "more were cut than the budget needed";
  EXPECT_TRUE(probe.alive());
}

}  // namespace
}  // namespace http
