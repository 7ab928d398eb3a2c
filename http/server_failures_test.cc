// The server when what it needs is refused: a worker's thread or its I/O
// context's descriptors, and accepted clients' descriptors. Refusals come
// from the test double of common::Env, so each path is reached without
// exhausting the machine.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/sync.h"
#include "http/server.h"
#include "http/test_client.h"
#include "tests/support/faulty_env.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using http_test::Connection;
using Kind = test_support::FaultyEnv::Kind;

// A server over a FaultyEnv whose rules the test sets before `serve`.
// Answers every request with its target at once.
class RefusingEnvTest : public ::testing::Test {
 protected:
  // The listener is made through `env`, so the refusals set on it reach accept. The port is the
  // text after the last ':'. serve runs on its own thread, and its result is read from `served`
  // only after that thread is joined.
  void startServing() {
    auto listener = listenTcp("127.0.0.1:0", env);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    const std::string& address = listener->address;
    port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    serving = std::thread(
        [this, l = std::move(*listener)]() mutable { served = server->serve(std::move(l)); });
  }
  // This also runs at the top of each loop case to stop the previous server. The joinable check
  // skips a thread a test has already joined. The join matters because assigning a new thread to a
  // still-joinable std::thread terminates the program.
  void TearDown() override {
    (void)server->shutdown(1s);
    if (serving.joinable()) serving.join();
  }

  // This copies under the lock, because the log callback runs on the server's threads.
  std::vector<std::string> logged() const {
    common::MutexLock lock(mutex);
    return lines;
  }

  // True when the client has something to read within `within`.
  static bool answered(const Connection& client, std::chrono::milliseconds within) {
    pollfd entry{client.fd(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(within.count())) > 0;
  }

  test_support::FaultyEnv env;
  mutable common::Mutex mutex;
  std::vector<std::string> lines GUARDED_BY(mutex);
  // This gives the same handler and log each time. Only the pauses vary, for the tests that change
  // them.
  std::unique_ptr<Server> makeServer(AcceptPauses pauses = {}) {
    return std::make_unique<Server>(
        [](std::shared_ptr<ResponseWriter> writer, const Request& request) {
          writer->send(Response{200, {}, request.target});
        },
        [this](std::string_view line) {
          common::MutexLock lock(mutex);
          lines.emplace_back(line);
        },
        env, pauses);
  }
  // This initialiser uses env, mutex and lines. They are declared above it, so they are
  // constructed first.
  std::unique_ptr<Server> server = makeServer();
  std::uint16_t port = 0;
  std::thread serving;
  common::Status served;
};

TEST_F(RefusingEnvTest, WorkerThatCannotStartLeavesItsClientsToTheRunningOnes) {
  struct Case {
    Kind kind;
    int errnum;
    const char* reason;
  } cases[] = {
      {Kind::thread, EAGAIN, "start thread: resource temporarily unavailable"},
      {Kind::libraryDescriptors, EMFILE, "library descriptors: too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // This stops the server of the fixture or of the previous case before a new one replaces it.
    TearDown();
    {
      common::MutexLock lock(mutex);
      lines.clear();
    }
    // This clears the previous case's refusal. `before` counts the attempts made so far, so the
    // rules below are relative to it.
    env.grant(c.kind);
    const int before = env.requests(c.kind);
    server = std::make_unique<Server>(
        [](std::shared_ptr<ResponseWriter> writer, const Request& request) {
          writer->send(Response{200, {}, request.target});
        },
        [this](std::string_view line) {
          common::MutexLock lock(mutex);
          lines.emplace_back(line);
        },
        env);
    // The first worker starts; the second, which the second concurrent
    // client asks for, is refused.
    env.refuse(c.kind, before + 2, c.errnum);
    startServing();

    // Each connection stays open, so the second and third are concurrent clients. The third makes
    // no new attempt, because the refusal holds off retries for a second.
    Connection first(port);
    EXPECT_EQ(first.request("GET", "/first").body, "/first");
    Connection second(port);
    EXPECT_EQ(second.request("GET", "/second").body, "/second");
    Connection third(port);
    EXPECT_EQ(third.request("GET", "/third").body, "/third");
    EXPECT_EQ(env.requests(c.kind), before + 2) << "no second attempt within a second";
    // Exactly one line is logged for the refused worker, whose clients the running worker took.
    EXPECT_EQ(logged(), std::vector<std::string>{
                            std::string("HTTP server: cannot start another worker, the running "
                                        "ones take its clients: ") +
                            c.reason});

    // A second later the next client that needs a worker gets one.
    std::this_thread::sleep_for(1100ms);
    // After the second has passed, one more attempt is made (before + 3) and it succeeds. The
    // first connection is still served on the same keep-alive connection.
    Connection fourth(port);
    EXPECT_EQ(fourth.request("GET", "/fourth").body, "/fourth");
    EXPECT_EQ(env.requests(c.kind), before + 3);
    EXPECT_EQ(first.request("GET", "/again").body, "/again");
  }
}

TEST_F(RefusingEnvTest, FirstWorkerThatCannotStartFailsServeAtOnce) {
  // The first thread request and the second descriptor request are refused. The expected messages
  // show start failing on the thread, then serve trying again and failing on the descriptors.
  env.refuse(Kind::thread, 1, EAGAIN);
  env.refuse(Kind::libraryDescriptors, 2, EMFILE);
  common::Status started = server->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "start thread: resource temporarily unavailable");

  auto listener = listenTcp("127.0.0.1:0", env);
  ASSERT_TRUE(listener.ok());
  const std::string address = listener->address;
  common::Status served1 = server->serve(std::move(*listener));
  ASSERT_FALSE(served1);
  EXPECT_EQ(served1.error().message(), "start worker: library descriptors: too many open files");
  // The errno is kept through the "start worker: " wrapping.
  EXPECT_EQ(served1.error().systemErrno(), EMFILE);
  // The listener handed to a serve that failed is expected to be closed.
  EXPECT_TRUE(Connection::refused(
      static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)))))
      << "the listener is closed";

  // Once the thread and descriptors can be had, serving begins.
  startServing();
  Connection client(port);
  EXPECT_EQ(client.request("GET", "/served").body, "/served");
}

TEST_F(RefusingEnvTest, ShortageOfDescriptorsOrMemoryPausesAcceptingUntilItEnds) {
  struct Case {
    int errnum;
    const char* logged;
  } cases[] = {
      {EMFILE, "HTTP server: accept: too many open files; accepting again after pauses of 5 ms "
               "doubling up to 1 s"},
      {ENFILE, "HTTP server: accept: too many open files in system; accepting again after pauses "
               "of 5 ms doubling up to 1 s"},
      {ENOBUFS, "HTTP server: accept: no buffer space available; accepting again after pauses of "
                "5 ms doubling up to 1 s"},
      {ENOMEM, "HTTP server: accept: cannot allocate memory; accepting again after pauses of 5 ms "
               "doubling up to 1 s"},
  };
  startServing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    {
      common::MutexLock lock(mutex);
      lines.clear();
    }
    // Every accept from the next one on is refused until grant below.
    env.refuseFrom(Kind::accept, env.requests(Kind::accept) + 1, c.errnum);
    Connection waiting(port);
    waiting.sendRaw("GET /waiting HTTP/1.1\r\nHost: x\r\n\r\n");
    // With pauses of 5 ms doubling, attempts fall near 0, 5, 15, 35, 75 and 155 ms, so at least 3
    // fit in these 200 ms.
    EXPECT_FALSE(answered(waiting, 200ms));
    const int attempts = env.requests(Kind::accept);
    EXPECT_GE(attempts, 3) << "retried after pauses";
    // The whole shortage produces one log line, not one per attempt.
    EXPECT_EQ(logged(), std::vector<std::string>{c.logged}) << "one line for the whole shortage";

    // The waiting client is taken after the current pause, and the request it already sent is then
    // answered.
    env.grant(Kind::accept);
    EXPECT_EQ(waiting.read().body, "/waiting");
    Connection next(port);
    EXPECT_EQ(next.request("GET", "/next").body, "/next");
  }
}

TEST_F(RefusingEnvTest, ClientThatFailedWhileWaitingIsSkipped) {
  startServing();
  // These errors belong to a single client. Accept is refused once, the client is taken at the
  // next try, and nothing is logged.
  for (int errnum : {ECONNABORTED, EPROTO, ENETDOWN, EHOSTUNREACH, ENETUNREACH, EPERM, EINTR}) {
    SCOPED_TRACE(errnum);
    // The double refuses the accept but leaves the client in the queue, so
    // the next accept takes it at once.
    env.refuse(Kind::accept, env.requests(Kind::accept) + 1, errnum);
    Connection client(port);
    EXPECT_EQ(client.request("GET", "/skipped-once").body, "/skipped-once");
  }
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(RefusingEnvTest, ListenerFailureEndsServingWithItsError) {
  startServing();
  // EBADF is a failure of the listener itself, so serving ends instead of pausing.
  env.refuseFrom(Kind::accept, env.requests(Kind::accept) + 1, EBADF);
  try {
    Connection client(port);
  } catch (const std::runtime_error&) {
    // The listener may close before the connection is made.
  }
  serving.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "accept: bad file descriptor");
  EXPECT_TRUE(Connection::refused(port));
}

TEST_F(RefusingEnvTest, AcceptPausesOfNothingAreAMillisecondNotASpin) {
  // Zero pauses are raised to 1 ms, as the expected log line shows.
  server = makeServer({0ms, 0ms});
  env.refuseFrom(Kind::accept, 1, EMFILE);
  startServing();
  Connection waiting(port);
  // Refused at every try: a loop without a pause would log at each one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logged(), std::vector<std::string>{"HTTP server: accept: too many open files; accepting "
                                               "again after pauses of 1 ms doubling up to 1 ms"});
  // With 1 ms pauses, 200 ms allows about 200 attempts. More than 10 shows that retries happen,
  // and fewer than 1000 shows that the loop does not spin.
  EXPECT_GT(env.requests(Kind::accept), 10u);
  EXPECT_LT(env.requests(Kind::accept), 1000u);
}

TEST_F(RefusingEnvTest, ShutdownEndsServingAtOnceDuringAnAcceptPause) {
  // Pauses of a minute: a shutdown that waited one out would take that long.
  server = makeServer({60s, 60s});
  env.refuseFrom(Kind::accept, 1, EMFILE);
  startServing();
  Connection waiting(port);
  const std::string pausing = "HTTP server: accept: too many open files; accepting again after "
                              "pauses of 60 s doubling up to 60 s";
  // This waits for the log line, which shows the loop is inside its 60 s pause.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       logged().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(logged(), std::vector<std::string>{pausing});
  auto begin = std::chrono::steady_clock::now();
  common::Status stopped = server->shutdown(1s);
  EXPECT_TRUE(stopped) << stopped.error().message();
  serving.join();
  // Well under the 60 s pause, which shows that shutdown cut the pause short rather than waiting
  // for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  // A shutdown ends serving with success, even during a shortage.
  EXPECT_TRUE(served) << served.error().message();
  EXPECT_TRUE(Connection::refused(port));
}

}  // namespace
}  // namespace http
