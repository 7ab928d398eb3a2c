#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/sync.h"
#include "http/test_client.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using http_test::Connection;

std::uint16_t portOf(const Listener& listener) {
  return static_cast<std::uint16_t>(
      std::stoi(listener.address.substr(listener.address.rfind(':') + 1)));
}

TEST(ListenTCP, BindsWithoutSharingThePortAndCloseOnExec) {
  auto first = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->address.rfind("127.0.0.1:", 0), 0u) << first->address;
  std::uint16_t port = portOf(*first);
  EXPECT_NE(port, 0);
  EXPECT_TRUE(::fcntl(first->socket.get(), F_GETFD) & FD_CLOEXEC);
  int reusePort = -1;
  socklen_t length = sizeof reusePort;
  ASSERT_EQ(::getsockopt(first->socket.get(), SOL_SOCKET, SO_REUSEPORT, &reusePort, &length), 0);
  EXPECT_EQ(reusePort, 0);

  auto second = listenTCP("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(second.ok()) << "a port in use must not be shared";
  EXPECT_NE(second.error().message().find("address already in use"), std::string::npos)
      << second.error().message();
}

TEST(ListenTCP, AddressForms) {
  struct Case {
    const char* address;
    bool ok;
    const char* localPrefix;  // or the start of the error
  } cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1:"},
      {"localhost:0", true, "127.0.0.1:"},
      {"[::1]:0", true, "[::1]:"},
      {":0", true, "[::]:"},
      {"127.0.0.1", false, "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", false, "address 127.0.0.1:: missing port in address"},
      {"::1:80", false, "address ::1:80: too many colons in address"},
      {"127.0.0.1:notaport", false, "lookup 127.0.0.1:notaport: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto listener = listenTCP(c.address);
    ASSERT_EQ(listener.ok(), c.ok)
        << (listener.ok() ? listener->address : listener.error().message());
    std::string text = c.ok ? listener->address : listener.error().message();
    EXPECT_EQ(text.rfind(c.localPrefix, 0), 0u) << text;
  }
}

// A server on a free port with a handler that answers with what it saw;
// "/hold" waits until `release` closes.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    port = portOf(*listener);
    server = std::make_unique<Server>(
        [this](std::shared_ptr<ResponseWriter> writer, const Request& request) {
          ++handled;
          {
            common::MutexLock lock(orderMutex);
            order.push_back(request.target);
          }
          if (request.target == "/busy") {
            // Work that keeps the worker's thread, as a scrape does.
            auto until = std::chrono::steady_clock::now() + 5ms;
            while (std::chrono::steady_clock::now() < until) {
            }
          }
          if (request.target == "/hold") {
            holding.close();
            release.wait();
          }
          std::string body = request.method + " " + request.target;
          if (auto value = request.header("x-echo"); !value.empty())
            body += " " + std::string(value);
          writer->send(Response{200, {{"Content-Type", "text/plain; charset=utf-8"}}, body});
        });
    serving = std::thread(
        [this, l = std::move(*listener)]() mutable { served = server->serve(std::move(l)); });
  }
  void TearDown() override {
    release.close();
    (void)server->shutdown(1s);
    serving.join();
  }

  std::uint16_t port = 0;
  std::unique_ptr<Server> server;
  std::thread serving;
  common::Status served;
  std::atomic<int> handled{0};
  common::Event holding, release;
  common::Mutex orderMutex;
  std::vector<std::string> order GUARDED_BY(orderMutex);  // targets as handlers began
};

TEST_F(HttpServerTest, KeepAliveConnectionServesRequestsInOrder) {
  Connection client(port);
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    const char* body;
    const char* answer;
  } cases[] = {
      {"GET", "/a", "", "", "GET /a"},
      {"POST", "/b", "", "a request body that nobody reads", "POST /b"},
      {"BREW", "/c?x=1", "X-Echo: tea\r\n", "", "BREW /c?x=1 tea"},
      {"PUT", "/d", "Transfer-Encoding: chunked\r\n", "", "PUT /d"},
      {"GET", "/e", "", "", "GET /e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    http_test::Response response;
    if (std::string_view(c.headers).find("chunked") != std::string_view::npos) {
      client.sendRaw(std::string(c.method) + " " + c.target +
                     " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n0\r\n\r\n");
      response = client.read();
    } else {
      response = client.request(c.method, c.target, c.headers, c.body);
    }
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, c.answer);
    EXPECT_TRUE(response.keepAlive);
    EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size()));
    EXPECT_FALSE(response.header("date").empty());
  }
}

TEST_F(HttpServerTest, HeadAnswersCarryTheLengthButNoBody) {
  Connection client(port);
  auto head = client.request("HEAD", "/x");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "7");  // "HEAD /x"
  EXPECT_EQ(head.body, "");
  // Had a body been sent, it would be read as the next answer.
  EXPECT_EQ(client.request("GET", "/y").body, "GET /y");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Connection client(port);
  client.sendRaw("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body, "GET /1");
  EXPECT_EQ(client.read().body, "GET /2");
}

TEST_F(HttpServerTest, PipelinedFloodTakesTurnsWithTheOtherClientsOfItsWorker) {
  // Clients held open each get a worker of their own until every worker
  // (at most 16) has one; the next goes to the first worker, the flooding
  // client's.
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < 17; ++i) {
    clients.push_back(std::make_unique<Connection>(port));
    ASSERT_EQ(clients.back()->request("GET", "/warm").status, 200u);
  }
  constexpr int flood = 40;
  std::string requests;
  for (int i = 0; i < flood; ++i) requests += "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n";
  clients[0]->sendRaw(requests);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(clients[i]->request("GET", "/fresh").status, 200u);

  common::MutexLock lock(orderMutex);
  auto lastFresh = std::find(order.rbegin(), order.rend(), "/fresh");
  ASSERT_NE(lastFresh, order.rend());
  auto busyBefore = std::count(order.begin(), lastFresh.base(), "/busy");
  EXPECT_LT(busyBefore, flood) << "the flooding client held its worker until its last request";
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  Connection client(port);
  client.sendRaw(
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read().status, 100u);
  client.sendRaw("data");
  EXPECT_EQ(client.read().body, "POST /up");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheServerGoesOn) {
  struct Case {
    const char* raw;
    unsigned status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\nbad header line\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 needs Host
      {"GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET /x HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET /x HTTP/one\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Connection client(port);
    client.sendRaw(c.raw);
    auto response = client.read();
    EXPECT_EQ(response.status, c.status);
    EXPECT_FALSE(response.keepAlive);
    EXPECT_TRUE(client.closedByPeer(2s));
  }
  {
    Connection tooLarge(port);
    tooLarge.sendRaw("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a'));
    EXPECT_EQ(tooLarge.read().status, 431u);
  }
  EXPECT_EQ(handled, 0);
  Connection client(port);
  EXPECT_EQ(client.request("GET", "/after").body, "GET /after");
}

TEST_F(HttpServerTest, Http10WithoutKeepAliveIsClosedAfterTheAnswer) {
  Connection client(port);
  client.sendRaw("GET /old HTTP/1.0\r\n\r\n");
  auto response = client.read();
  EXPECT_EQ(response.body, "GET /old");
  EXPECT_FALSE(response.keepAlive);
  EXPECT_TRUE(client.closedByPeer(2s));
}

TEST_F(HttpServerTest, IdleClientsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    if (i % 2 == 0) idle.back()->request("GET", "/warm");  // idle after one request
  }
  Connection client(port, 2s);
  EXPECT_EQ(client.request("GET", "/fresh").body, "GET /fresh");
}

TEST_F(HttpServerTest, ShutdownClosesTheListenerCutsIdleClientsAndLetsRequestsFinish) {
  Connection idleClient(port);
  idleClient.request("GET", "/before");
  Connection silentClient(port);  // connected, never sent a byte
  Connection busyClient(port);
  busyClient.sendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holding.waitFor(2s));

  common::Status stopped;
  std::thread stopper([&] { stopped = server->shutdown(2s); });
  EXPECT_TRUE(idleClient.closedByPeer(1s));
  EXPECT_TRUE(silentClient.closedByPeer(1s));
  EXPECT_TRUE(Connection::refused(port)) << "the listener must close at once";

  release.close();
  auto response = busyClient.read();
  EXPECT_EQ(response.body, "GET /hold");
  EXPECT_FALSE(response.keepAlive) << "a request finished during shutdown closes its connection";
  stopper.join();
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
  serving.join();
  EXPECT_TRUE(served.ok()) << "serve ends without error after a shutdown";
  serving = std::thread([] {});
}

TEST_F(HttpServerTest, ShutdownGivesUpAfterItsLimitWhileARequestRuns) {
  Connection busyClient(port);
  busyClient.sendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holding.waitFor(2s));
  auto begin = std::chrono::steady_clock::now();
  common::Status stopped = server->shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(),
            "time limit passed with 1 connection(s) still serving a request");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  release.close();
  EXPECT_EQ(busyClient.read().body, "GET /hold") << "the running request is left to finish";
}

TEST_F(HttpServerTest, AbandonWaitsForRunningHandlersAndStartsNoMore) {
  Connection busyClient(port);
  busyClient.sendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holding.waitFor(2s));
  std::atomic<bool> abandoned{false};
  std::thread abandoning([&] {
    server->abandon();
    abandoned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(abandoned) << "a handler is still running";
  release.close();
  abandoning.join();
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, ClientThatLeavesMidAnswerOnlyFailsItsOwnWrite) {
  {
    Connection leaving(port);
    leaving.sendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(holding.waitFor(2s));
  }
  release.close();
  Connection client(port);
  EXPECT_EQ(client.request("GET", "/still").body, "GET /still");
}

}  // namespace
}  // namespace http
