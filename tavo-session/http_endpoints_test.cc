/*
 * Tests the session's HTTP tasks over loopback sockets: the `server` task serves on the server's
 * own workers while a `ServerStopper` sits on an event loop driven by a manual clock, so each case
 * cancels the context, turns the loop once and then checks log lines and whether the port still
 * accepts. The first test covers a clean stop and a listener whose accept fails. The second holds
 * one request in its handler across the shutdown and steps the clock to just before and exactly at
 * the one-second limit, with the request answered in time or left running.
 */
#include "tavo-session/http_endpoints.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "common/mutex.h"
#include "http/test_client.h"
#include "tavo-session/tests/recording_logger.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;
using http_test::Connection;

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(ServerTask, StopsWhenTheSessionEndsAndCancelsItWhenServingFails) {
  testing::RecordingLogger logger, debug;
  {
    common::CancelContext ctx;
    // Port 0 lets the kernel pick a free port; the one chosen is read back from the listener's
    // address.
    auto listener = http::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    std::string address = listener->address;
    http::Server httpServer([](std::shared_ptr<http::ResponseWriter> writer, const http::Request&) {
      writer->send(http::Response{});
    });
    // As the session runs them: the server on its own workers, the shutdown
    // on the loop.
    common::ManualClock clock;
    auto loop = common::EventLoop::create(clock);
    ASSERT_TRUE(loop.ok()) << loop.error().message();
    ServerStopper stopper(ctx, logger, debug, httpServer, clock);
    ASSERT_TRUE((*loop)->add(stopper).ok());
    // Starts serving and returns, so the request below is answered on the server's own workers,
    // not on this thread.
    server(ctx, logger, debug, httpServer, std::move(*listener));
    Connection client(portOf(address));
    EXPECT_EQ(client.request("GET", "/").status, 200u);
    // Cancelling alone starts nothing: the zero-timeout turn that follows runs the stopper's step,
    // which begins the shutdown.
    ctx.cancel();
    (*loop)->turn(common::Clock::duration::zero());
    // The stop line is written from a server thread, hence a bounded wait rather than an immediate
    // check.
    EXPECT_TRUE(debug.waitFor("HTTP server has stopped", 5000ms));
    EXPECT_TRUE(Connection::refused(portOf(address))) << "no listener once the shutdown has begun";
    // A clean stop writes nothing to the main logger; all three lines go to the debug log, in this
    // order.
    EXPECT_EQ(logger.lines(), std::vector<std::string>{});
    EXPECT_EQ(debug.lines(),
              (std::vector<std::string>{"Starting server on " + address,
                                        "HTTP Server is stopping ...", "HTTP server has stopped"}));
  }
  {
    // A socket that was never put into listening state makes accept fail.
    common::CancelContext ctx;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    http::Server httpServer([](std::shared_ptr<http::ResponseWriter>, const http::Request&) {});
    // The address only feeds the "Starting server" line; the accept failure that follows ends in
    // `ctx` being cancelled, which the test waits for.
    server(ctx, logger, debug, httpServer, http::Listener{common::UniqueFd(fd), "nowhere"});
    const std::string failure = "Unable to initialize the HTTP server: accept: invalid argument";
    EXPECT_TRUE(logger.waitFor(failure, 5000ms));
    EXPECT_TRUE(ctx.done().waitFor(5s));
    EXPECT_EQ(logger.lines(), std::vector<std::string>{failure});
  }
}

// A handler that keeps each request in progress until the test answers it.
class HeldRequests {
 public:
  // Each request parks its shared writer under the mutex and closes `holding_`, telling the test
  // that a request has reached the handler; its response stays pending until answerAll sends it.
  http::Handler handler() {
    return [this](std::shared_ptr<http::ResponseWriter> writer, const http::Request&) {
      common::MutexLock lock(mutex_);
      held_.push_back(std::move(writer));
      holding_.close();
    };
  }
  const common::Event& holding() const { return holding_; }
  // Swaps the held writers out under the lock and sends outside it, so no send runs while holding
  // the mutex the handler takes.
  void answerAll() {
    std::vector<std::shared_ptr<http::ResponseWriter>> writers;
    {
      common::MutexLock lock(mutex_);
      writers.swap(held_);
    }
    for (auto& writer : writers) writer->send(http::Response{});
  }

 private:
  common::Mutex mutex_;
  std::vector<std::shared_ptr<http::ResponseWriter>> held_ GUARDED_BY(mutex_);
  common::Event holding_;
};

// The shutdown gives requests in progress one second by the loop's clock:
// one that finished by then is no error, one still running is logged.
TEST(ServerStopperTest, RequestsStillRunningAtTheLimitAreLogged) {
  // Runs the same shutdown twice: once the held request is answered before the limit, once it is
  // still held when the limit passes.
  for (bool finishesInTime : {true, false}) {
    SCOPED_TRACE(finishesInTime ? "finished in time" : "still running");
    testing::RecordingLogger logger, debug;
    common::CancelContext ctx;
    auto listener = http::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    const std::uint16_t port = portOf(listener->address);
    HeldRequests requests;
    http::Server httpServer(requests.handler());
    common::ManualClock clock;
    auto loop = common::EventLoop::create(clock);
    ASSERT_TRUE(loop.ok()) << loop.error().message();
    ServerStopper stopper(ctx, logger, debug, httpServer, clock);
    ASSERT_TRUE((*loop)->add(stopper).ok());
    server(ctx, logger, debug, httpServer, std::move(*listener));
    Connection busy(port);
    // The request is written raw and not read back, so it stays in progress inside the handler.
    busy.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(requests.holding().waitFor(5s)) << "the request reached its handler";

    ctx.cancel();
    (*loop)->turn(common::Clock::duration::zero());
    // The first turn after cancellation begins the shutdown and sets the deadline exactly one
    // second past the manual clock's current time.
    EXPECT_EQ(stopper.deadline(), clock.now() + 1s);
    EXPECT_TRUE(Connection::refused(port)) << "no listener once the shutdown has begun";
    if (finishesInTime) {
      requests.answerAll();
      EXPECT_EQ(busy.read().status, 200u);
      EXPECT_TRUE(busy.closedByPeer(5s)) << "no keep-alive once the shutdown has begun";
      // The server counts the connection out just after it closes it.
      ASSERT_TRUE(httpServer.shutdown(5s).ok());
    }
    // One nanosecond short of the limit nothing may be logged; the final nanosecond puts the clock
    // exactly on the deadline, where the stopper checks for requests still running.
    clock.advance(1s - 1ns);
    (*loop)->turn(common::Clock::duration::zero());
    EXPECT_EQ(logger.lines(), std::vector<std::string>{}) << "logged before the limit";
    clock.advance(1ns);
    (*loop)->turn(common::Clock::duration::zero());
    if (finishesInTime) {
      EXPECT_EQ(logger.lines(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(logger.lines(),
                std::vector<std::string>{"Error shutting down the HTTP Server: time limit passed "
                                         "with 1 connection(s) still serving a request"});
    }
    // Whichever way the shutdown ended, the stopper clears its deadline so the loop no longer
    // wakes for it.
    EXPECT_EQ(stopper.deadline(), std::nullopt);
    requests.answerAll();  // abandon waits for every answer
  }
}

}  // namespace
}  // namespace tavo_session
