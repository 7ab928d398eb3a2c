// The session's HTTP endpoints and idle watcher, seen from outside: the built
// tavo-session runs as a process, real clients talk to its listener.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "tavo-session/tests/running_session.h"
#include "tests/support/scratch_directory.h"

namespace {

using namespace std::chrono_literals;
using http_test::Connection;
using tavo_session::process_test::RunningSession;

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> sessionArgs(std::vector<std::string> options,
                                     std::vector<std::string> command) {
  std::vector<std::string> args{"-v", "-a", "127.0.0.1:0"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// A child that ignores SIGINT, so the stopper's grace period keeps the
// session alive after a cancellation.
const std::vector<std::string> kStubbornChild{"/bin/sh", "-c", "trap '' INT; exec sleep 30"};

TEST(SessionHttp, PingAnswerHasTheSixMembersInOrderWithTheirTypes) {
  RunningSession session({.args = sessionArgs({"-i", "30"}, {"sleep", "30"})});
  Connection client(session.port());
  // The first sample is taken right after the child starts.
  http_test::Response answer;
  nlohmann::ordered_json record;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    std::int64_t before = unixSeconds();
    answer = client.request("GET", "/ping");
    std::int64_t after = unixSeconds();
    ASSERT_EQ(answer.status, 200u) << answer.body;
    ASSERT_EQ(answer.body.back(), '\n');
    record = nlohmann::ordered_json::parse(answer.body);
    std::int64_t expiry = record["child_process_idle_expiry_time_seconds"];
    EXPECT_GE(expiry, before + 30);
    EXPECT_LE(expiry, after + 30);
    if (record["child_process_start_time_seconds"] != 0) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);

  EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  std::vector<std::string> keys;
  for (auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "child_process_start_time_seconds",
                      "child_process_measurement_time_seconds",
                      "child_process_idle_expiry_time_seconds", "child_process_cpu_seconds_total",
                      "child_process_cpu_recent_fraction_used",
                      "child_process_resident_memory_bytes"}));
  EXPECT_EQ(answer.body.find(' '), std::string::npos) << "compact form: " << answer.body;
  for (const char* key : {"child_process_start_time_seconds",
                          "child_process_measurement_time_seconds",
                          "child_process_idle_expiry_time_seconds",
                          "child_process_resident_memory_bytes"}) {
    EXPECT_TRUE(record[key].is_number_integer()) << key;
    EXPECT_GT(record[key].get<std::int64_t>(), 0) << key;
  }
  EXPECT_TRUE(record["child_process_cpu_seconds_total"].is_number());
  EXPECT_TRUE(record["child_process_cpu_recent_fraction_used"].is_number());
  EXPECT_LE(std::abs(record["child_process_start_time_seconds"].get<std::int64_t>() - unixSeconds()),
            10);
  EXPECT_EQ(session.count("Received HTTP ping"), session.count("Reset ping idle duration timer"));
}

TEST(SessionHttp, RoutingForEveryMethod) {
  RunningSession session({.args = sessionArgs({}, {"sleep", "30"})});
  Connection client(session.port());
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* location;
  } cases[] = {
      {"GET", "/ping", 200, ""},
      {"POST", "/ping", 200, ""},
      {"PURGE", "/ping", 200, ""},  // a method the server has never heard of
      {"HEAD", "/ping", 200, ""},
      {"DELETE", "/metrics", 200, ""},
      {"GET", "/ping/", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/favicon.ico", 404, ""},
      {"GET", "//ping", 301, "/ping"},
      {"GET", "/x/../ping?a=b", 301, "/ping?a=b"},
      {"GET", "/./metrics", 301, "/metrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto answer = client.request(c.method, c.target, "", c.method == std::string("POST") ? "x=1" : "");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.header("location"), c.location);
    EXPECT_TRUE(answer.keepAlive);
    if (c.method == std::string("HEAD")) {
      EXPECT_EQ(answer.body, "");
      EXPECT_NE(answer.header("content-length"), "0");
    }
  }
  // Each of the four pings (GET, POST, PURGE, HEAD) was counted.
  auto scrape = client.request("GET", "/metrics");
  EXPECT_NE(scrape.body.find("\nbrevit_content_ping_count 4\n"), std::string::npos) << scrape.body;
}

TEST(SessionHttp, ConcurrentPingsAreAllAnsweredAndCounted) {
  RunningSession session({.args = sessionArgs({"-i", "30"}, {"sleep", "30"})});
  std::uint16_t port = session.port();
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      Connection client(port);
      if (client.request("GET", "/ping").status == 200) ++ok;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(ok, 3);
  Connection scraper(port);
  auto scrape = scraper.request("GET", "/metrics");
  EXPECT_NE(scrape.body.find("\nbrevit_content_ping_count 3\n"), std::string::npos) << scrape.body;
  EXPECT_TRUE(session.waitForText("Reset ping idle duration timer"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(session.count("Reset ping idle duration timer"), 3) << session.err();
}

TEST(SessionHttp, MalformedRequestGets400AndTheSessionGoesOn) {
  RunningSession session({.args = sessionArgs({}, {"sleep", "30"})});
  std::uint16_t port = session.port();
  {
    Connection client(port);
    client.sendRaw("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(client.read().status, 400u);
  }
  {
    Connection leaving(port);
    leaving.sendRaw("GET /ping HTTP/1.1\r\nHost: x\r\n");  // gone before the end of it
  }
  Connection client(port);
  EXPECT_EQ(client.request("GET", "/ping").status, 200u);
}

TEST(SessionHttp, PingsKeepTheSessionAliveAndTheirAbsenceEndsIt) {
  RunningSession session({.args = sessionArgs({"-i", "1", "-g", "5"}, {"sleep", "30"})});
  Connection client(session.port());
  for (int i = 0; i < 5; ++i) {  // 2.5 s of pings, each within the 1 s limit
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(client.request("GET", "/ping").status, 200u) << session.err();
  }
  EXPECT_EQ(session.count("Canceling subprocess"), 0);
  auto lastPing = std::chrono::steady_clock::now();
  ASSERT_TRUE(session.waitForText("Canceling subprocess after ping idle duration exceeded ...", 3s))
      << session.err();
  EXPECT_GE(std::chrono::steady_clock::now() - lastPing, 900ms);
  EXPECT_EQ(session.waitForExit(5s), 0) << session.err();
  EXPECT_TRUE(session.waitForText("Terminated subprocess with signal: interrupt")) << session.err();
  EXPECT_GE(session.lifetime(), 3500ms);
}

TEST(SessionHttp, WithoutIdleLimitTheExpiryIsZeroAndTheSessionStays) {
  RunningSession session({.args = sessionArgs({}, {"sleep", "30"})});
  Connection client(session.port());
  auto record = nlohmann::json::parse(client.request("GET", "/ping").body);
  EXPECT_EQ(record["child_process_idle_expiry_time_seconds"], 0);
  EXPECT_EQ(session.waitForExit(1500ms), std::nullopt) << "the session must not end for lack of pings";
}

TEST(SessionHttp, CancellationClosesTheListenerAndWaitsAtMostASecondForRequests) {
  RunningSession session({.args = sessionArgs({"-g", "3"}, kStubbornChild)});
  std::uint16_t port = session.port();
  Connection idle(port);
  ASSERT_EQ(idle.request("GET", "/ping").status, 200u);
  Connection busy(port);
  busy.sendRaw("GET /ping HTTP/1.1\r\nHost: x\r\n");  // a request that never ends
  std::this_thread::sleep_for(100ms);

  ::kill(session.pid(), SIGTERM);
  ASSERT_TRUE(session.waitForText("HTTP Server is stopping ...")) << session.err();
  EXPECT_TRUE(idle.closedByPeer(1s)) << "idle keep-alive clients are cut";
  EXPECT_TRUE(Connection::refused(port)) << "no listener once the shutdown has begun";
  EXPECT_TRUE(session.waitForText("Error shutting down the HTTP Server: ", 3s)) << session.err();
  EXPECT_EQ(session.waitForExit(10s), 0) << session.err();
  EXPECT_TRUE(session.waitForText("Terminated subprocess with signal: killed")) << session.err();
}

TEST(SessionHttp, PingThatReachesItsHandlerAfterCancellationGets503) {
  RunningSession session({.args = sessionArgs({"-g", "3"}, kStubbornChild)});
  Connection late(session.port());
  // The request is in progress (its header incomplete) when the session is
  // cancelled, so the shutdown waits for it instead of cutting it. (The
  // handler runs once the header is complete, body or not.)
  late.sendRaw("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n");
  // Long enough for the session to have taken the first bytes in, even on
  // a loaded machine.
  std::this_thread::sleep_for(500ms);
  ::kill(session.pid(), SIGTERM);
  ASSERT_TRUE(session.waitForText("Stopping watcher due to cancel")) << session.err();
  ASSERT_TRUE(session.waitForText("HTTP Server is stopping ...")) << session.err();
  late.sendRaw("\r\n1234567890");
  auto answer = late.read();
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, "{\"error\": \"cannot process ping\"}");
  EXPECT_EQ(answer.header("content-length"), "32");
  EXPECT_TRUE(late.closedByPeer(2s)) << "no keep-alive once the shutdown has begun";
  EXPECT_TRUE(session.waitForText("Received HTTP ping while shutting down")) << session.err();
  EXPECT_EQ(session.count("Reset ping idle duration timer"), 0);
  EXPECT_EQ(session.waitForExit(10s), 0) << session.err();
  // That a request finished within the shutdown's limit is no error, and
  // one still running at the limit is, is shown on the loop's own clock:
  // ServerStopperTest.RequestsStillRunningAtTheLimitAreLogged.
}

TEST(SessionHttp, AddressInUseFailsBeforeAnyChildStarts) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const testsupport::ScratchDirectory directory("http-test");
  const std::string marker = directory / "started";
  RunningSession session({.args = {"-a", listen, "/bin/sh", "-c", "touch " + marker}});
  EXPECT_EQ(session.waitForExit(5s), 255);
  EXPECT_TRUE(session.waitForText("Error: Unable to listen to address " + listen + ": ")) << session.err();
  EXPECT_NE(session.err().find("address already in use"), std::string::npos) << session.err();
  struct stat info{};
  EXPECT_NE(::stat(marker.c_str(), &info), 0) << "the child must not have been started";
  ::close(holder);
}

TEST(SessionHttp, PortAboveTheRangeFailsBeforeAnyChildStarts) {
  const testsupport::ScratchDirectory directory("http-test");
  const std::string marker = directory / "started";
  for (const char* port : {"65536", "99999"}) {
    SCOPED_TRACE(port);
    const std::string listen = std::string("127.0.0.1:") + port;
    RunningSession session({.args = {"-a", listen, "/bin/sh", "-c", "touch " + marker}});
    EXPECT_EQ(session.waitForExit(5s), 255);
    EXPECT_TRUE(session.waitForText("Error: Unable to listen to address " + listen + ": address " +
                                    listen + ": port " + port + " out of range 0 to 65535"))
        << session.err();
    EXPECT_EQ(session.count("Starting server on"), 0) << session.err();
    struct stat info{};
    EXPECT_NE(::stat(marker.c_str(), &info), 0) << "the child must not have been started";
  }
}

// Sets this process's soft descriptor limit for as long as it lives; a
// session spawned meanwhile inherits it.
class ScopedOpenFilesLimit {
 public:
  explicit ScopedOpenFilesLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit changed = saved_;
    changed.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &changed);
  }
  ~ScopedOpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  static rlim_t hard() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max;
  }

 private:
  rlimit saved_{};
};

int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int descriptorsOf(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// Waits until the session holds at least `count` descriptors, that is, has
// taken every client from its listener's queue (slow under sanitizers).
void waitForDescriptors(pid_t pid, int count) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (descriptorsOf(pid) < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

// `count` clients connected to `port`; each sends `firstBytes` and then
// nothing more (an unterminated request when not empty).
std::vector<std::unique_ptr<Connection>> connectClients(std::uint16_t port, int count,
                                                       const std::string& firstBytes) {
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Connection>(port));
    if (!firstBytes.empty()) clients.back()->sendRaw(firstBytes);
  }
  return clients;
}

// A host runs hundreds of idle sessions: at rest one runs four threads, its
// main thread (the signals, the child, the stopper, the idle watcher, the
// usage monitor), one HTTP worker and a forwarder per output stream.
TEST(SessionHttp, AtRestASessionRunsFourThreads) {
#ifdef __SANITIZE_THREAD__
  constexpr int kThreads = 5;  // ThreadSanitizer's runtime adds a thread of its own
#else
  constexpr int kThreads = 4;
#endif
  RunningSession session({.args = sessionArgs({"-i", "30", "-f", "1"}, {"sleep", "30"})});
  Connection client(session.port());
  ASSERT_EQ(client.request("GET", "/ping").status, 200u);
  ASSERT_GT(session.childPid(), 0) << session.err();
  ASSERT_TRUE(session.waitForText("Current process metrics: {StartTimeSeconds:")) << session.err();
  EXPECT_EQ(threadsOf(session.pid()), kThreads);
  ASSERT_EQ(client.request("GET", "/metrics").status, 200u);
  EXPECT_EQ(threadsOf(session.pid()), kThreads) << "one client after another keeps one worker";
}

TEST(SessionHttp, ThousandsOfIdleAndHalfSentClientsCostNoThreadAndPingsStillPass) {
  constexpr int kIdleClients = 3000, kHalfSentClients = 1000;
  if (ScopedOpenFilesLimit::hard() < kIdleClients + kHalfSentClients + 200) {
    GTEST_SKIP() << "the hard descriptor limit is too low for this many clients";
  }
  ScopedOpenFilesLimit roomForClients(ScopedOpenFilesLimit::hard());
  RunningSession session({.args = sessionArgs({"-i", "30"}, {"sleep", "30"})});
  Connection first(session.port());
  ASSERT_EQ(first.request("GET", "/ping").status, 200u);
  // The server's workers start as concurrent clients need them, up to one
  // per core (at most 16): these clients, held open, start every one.
  std::vector<std::unique_ptr<Connection>> warm;
  for (int i = 0; i < 32; ++i) {
    warm.push_back(std::make_unique<Connection>(session.port()));
    ASSERT_EQ(warm.back()->request("GET", "/ping").status, 200u);
  }
  // The session starts its last threads just after the child; at rest is
  // once their number holds still.
  ASSERT_GT(session.childPid(), 0) << session.err();
  int atRest = threadsOf(session.pid());
  for (int settled = 0; settled < 3;) {
    std::this_thread::sleep_for(50ms);
    int now = threadsOf(session.pid());
    settled = now == atRest ? settled + 1 : 0;
    atRest = now;
  }
  ASSERT_GT(atRest, 0);

  const int descriptorsAtRest = descriptorsOf(session.pid());
  auto idle = connectClients(session.port(), kIdleClients, "");
  auto halfSent = connectClients(session.port(), kHalfSentClients,
                                 "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4096, 'a'));
  waitForDescriptors(session.pid(), descriptorsAtRest + kIdleClients + kHalfSentClients);
  Connection fresh(session.port());
  EXPECT_EQ(fresh.request("GET", "/ping").status, 200u);
  EXPECT_EQ(first.request("GET", "/metrics").status, 200u);
  EXPECT_EQ(threadsOf(session.pid()), atRest) << "clients must not cost threads";

  // A half-sent request finished later is served like any other.
  halfSent.back()->sendRaw("\r\n\r\n");
  EXPECT_EQ(halfSent.back()->read().status, 200u);
  idle.clear();
  halfSent.clear();
  EXPECT_EQ(fresh.request("GET", "/ping").status, 200u);
  EXPECT_EQ(threadsOf(session.pid()), atRest);
}

TEST(SessionHttp, GivenSoftDescriptorLimitIsNoStarvationAndTheChildGetsItBack) {
  constexpr rlim_t kGiven = 1024;
  constexpr int kClients = 1100;
  if (ScopedOpenFilesLimit::hard() < kClients + 200) {
    GTEST_SKIP() << "the hard descriptor limit is too low for this many clients";
  }
  std::unique_ptr<RunningSession> session;
  {
    ScopedOpenFilesLimit asTheServerGivesIt(kGiven);
    session = std::make_unique<RunningSession>(RunningSession::Options{
        .args = sessionArgs({"-i", "4", "-f", "1"},
                            {"/bin/sh", "-c", "grep 'Max open files' /proc/self/limits; exec sleep 30"}),
        .captureStdout = true});
  }
  ScopedOpenFilesLimit roomForClients(ScopedOpenFilesLimit::hard());
  ASSERT_TRUE(session->waitForText("Max open files", 5s, false)) << session->err();
  std::istringstream limits(session->out().substr(session->out().find("Max open files") + 14));
  rlim_t childSoft = 0;
  limits >> childSoft;
  EXPECT_EQ(childSoft, kGiven) << session->out();

  const int descriptorsAtRest = descriptorsOf(session->pid());
  EXPECT_EQ(Connection(session->port()).request("GET", "/ping").status, 200u);
  auto idle = connectClients(session->port(), kClients, "");
  waitForDescriptors(session->pid(), descriptorsAtRest + kClients);
  // Pings over more than the idle limit keep the session alive.
  for (int i = 0; i < 6; ++i) {
    Connection client(session->port());
    EXPECT_EQ(client.request("GET", "/ping").status, 200u) << "ping " << i;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(session->count("Canceling subprocess after ping idle duration exceeded"), 0)
      << session->err();
  EXPECT_EQ(session->err().find("too many open files"), std::string::npos) << session->err();
}

// A field longer than 64 KiB once threw out of the HTTP parser: in two
// writes it aborted the session (and killed its child), in one it left the
// connection unanswered and counted, so the shutdown waited its whole limit.
TEST(SessionHttp, FieldLongerThan64KiBIsServedAndTheSessionGoesOn) {
  RunningSession session({.args = sessionArgs({"-g", "3"}, kStubbornChild)});
  const std::uint16_t port = session.port();
  const std::string request =
      "GET /ping HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70'000, 'v') + "\r\n\r\n";
  for (bool inTwoWrites : {false, true}) {
    SCOPED_TRACE(inTwoWrites ? "two writes" : "one write");
    Connection client(port);
    if (inTwoWrites) {
      client.sendRaw(std::string_view(request).substr(0, 100));
      std::this_thread::sleep_for(100ms);
      client.sendRaw(std::string_view(request).substr(100));
    } else {
      client.sendRaw(request);
    }
    EXPECT_EQ(client.read().status, 200u) << session.err();
  }
  Connection after(port);
  EXPECT_EQ(after.request("GET", "/ping").status, 200u);
  ::kill(session.pid(), SIGTERM);
  EXPECT_EQ(session.waitForExit(10s), 0) << session.err();
  EXPECT_EQ(session.count("Error shutting down the HTTP Server"), 0) << session.err();
}

// Descriptors run out while the session runs (its limit lowered, as its
// host may do): a worker that cannot get its descriptors leaves its client
// to a running one, accepting pauses while none is free, and serving goes
// on once clients leave. SIGTERM still ends the session as always.
TEST(SessionHttp, DescriptorsRunningOutPauseServingUntilClientsLeave) {
  RunningSession session({.args = sessionArgs({"-g", "3"}, kStubbornChild)});
  const std::uint16_t port = session.port();
  Connection first(port);
  ASSERT_EQ(first.request("GET", "/ping").status, 200u);
  ASSERT_GT(session.childPid(), 0) << session.err();
  std::this_thread::sleep_for(200ms);  // the session's last threads and descriptors
  const rlim_t room = static_cast<rlim_t>(descriptorsOf(session.pid())) + 8;
  const rlimit lowered{room, room};
  ASSERT_EQ(::prlimit(session.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  constexpr int kClients = 24;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kClients; ++i) {
    connections.push_back(std::make_unique<Connection>(port));
    connections.back()->sendRaw("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Long enough for the session to answer every client it could take.
  std::this_thread::sleep_for(1s);
  std::vector<int> waiting;
  for (int i = 0; i < kClients; ++i) {
    pollfd entry{connections[i]->fd(), POLLIN, 0};
    if (::poll(&entry, 1, 0) == 1) {
      EXPECT_EQ(connections[i]->read().status, 200u);
      connections[i].reset();  // frees the session's descriptor for it
    } else {
      waiting.push_back(i);
    }
  }
  EXPECT_FALSE(waiting.empty()) << "the limit was not reached";
  for (int i : waiting) {
    EXPECT_EQ(connections[i]->read().status, 200u) << session.err();
    connections[i].reset();
  }
  Connection fresh(port);
  EXPECT_EQ(fresh.request("GET", "/ping").status, 200u);
  EXPECT_GE(session.count("HTTP server: accept: too many open files"), 1) << session.err();
  ::kill(session.pid(), SIGTERM);
  EXPECT_EQ(session.waitForExit(10s), 0) << session.err();
}

}  // namespace
