/*
 * Tests listenTcp and Server through real TCP clients (http_test::Connection) on the loopback. The
 * fixture binds a listener on a port the kernel picks, then runs serve on a thread of its own,
 * because serve blocks until serving ends. Its handler echoes the method and target, and special
 * targets hold, spin, or throw before or after answering. Each test writes raw HTTP bytes and
 * checks the status, body, keep-alive and close it gets back. `handled` and `order` record what
 * reached the handler, so a test can show that a refused or smuggled request never did.
 */
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/sync.h"
#include "http/request_parser.h"
#include "http/test_client.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using http_test::Connection;

// Takes the digits after the last colon, so "[::1]:8080" gives 8080 and the colons inside the
// brackets are never split on; std::stoi throws if no digits follow.
std::uint16_t portOf(const Listener& listener) {
  return static_cast<std::uint16_t>(
      std::stoi(listener.address.substr(listener.address.rfind(':') + 1)));
}

// Port 0 lets the kernel choose. With SO_REUSEPORT off, a second bind to the same port fails
// instead of sharing its connections.
TEST(ListenTcp, BindsWithoutSharingThePortAndCloseOnExec) {
  auto first = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->address.rfind("127.0.0.1:", 0), 0u) << first->address;
  std::uint16_t port = portOf(*first);
  EXPECT_NE(port, 0);
  // Close-on-exec keeps the listening socket out of any program a process started by the server
  // runs.
  EXPECT_TRUE(::fcntl(first->socket.get(), F_GETFD) & FD_CLOEXEC);
  int reusePort = -1;
  socklen_t length = sizeof reusePort;
  ASSERT_EQ(::getsockopt(first->socket.get(), SOL_SOCKET, SO_REUSEPORT, &reusePort, &length), 0);
  EXPECT_EQ(reusePort, 0);

  auto second = listenTcp("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(second.ok()) << "a port in use must not be shared";
  EXPECT_NE(second.error().message().find("address already in use"), std::string::npos)
      << second.error().message();
}

// `localPrefix` must begin the bound address when `ok`, and the error message otherwise; an empty
// host binds the IPv6 wildcard "[::]".
TEST(ListenTcp, AddressForms) {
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
    auto listener = listenTcp(c.address);
    ASSERT_EQ(listener.ok(), c.ok)
        << (listener.ok() ? listener->address : listener.error().message());
    std::string text = c.ok ? listener->address : listener.error().message();
    // rfind(prefix, 0) == 0 is a starts-with test: it only looks for the prefix at position 0.
    EXPECT_EQ(text.rfind(c.localPrefix, 0), 0u) << text;
  }
}

// Lines that the server reports to its error log. Thread-safe.
class RecordingLog {
 public:
  // The lambda keeps `this`, so the log must outlive the server. The fixture declares `log` before
  // `server`, and members are destroyed in reverse order, so the server goes first.
  ErrorLog sink() {
    return [this](std::string_view line) {
      common::MutexLock lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so a test can inspect it while server threads go on
  // appending.
  std::vector<std::string> lines() const {
    common::MutexLock lock(mutex_);
    return lines_;
  }

 private:
  mutable common::Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

// A server on a free port with a handler that answers with what it saw;
// "/hold" waits until `release` closes, "/throw" throws before answering,
// "/answer-then-throw" after, and "/keep-then-throw" keeps its writer in
// `kept` and throws.
class HttpServerTest : public ::testing::Test {
 protected:
  // The port is read from the listener before serve starts, so clients can connect at once. The
  // listener is moved into the serving thread, and serve's Status lands in `served`.
  void SetUp() override {
    auto listener = listenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    port = portOf(*listener);
    server = std::make_unique<Server>(
        [this](std::shared_ptr<ResponseWriter> writer, const Request& request) {
          // Counted first, so handlers that go on to throw are counted too.
          ++handled;
          {
            common::MutexLock lock(orderMutex);
            order.push_back(request.target);
          }
          // The loop spins rather than sleeps, so the worker's thread stays busy for the whole 5
          // ms.
          if (request.target == "/busy") {
            // Work that keeps the worker's thread, as a scrape does.
            auto until = std::chrono::steady_clock::now() + 5ms;
            while (std::chrono::steady_clock::now() < until) {
            }
          }
          // Closing `holding` tells the test that a handler is running. The worker's thread then
          // blocks until `release` closes, which TearDown always does.
          if (request.target == "/hold") {
            holding.close();
            release.wait();
          }
          if (request.target == "/throw") throw std::runtime_error("the handler failed");
          // Stores the writer without ever sending on it, so the test can later check that the
          // server answered in its place.
          if (request.target == "/keep-then-throw") {
            {
              common::MutexLock lock(orderMutex);
              kept = writer;
            }
            throw std::runtime_error("the handler failed after keeping its writer");
          }
          // Body is "METHOD target", then " value" of X-Echo and " length" of X-Long. For example,
          // BREW /c?x=1 with "X-Echo: tea" gives "BREW /c?x=1 tea".
          std::string body = request.method + " " + request.target;
          if (auto value = request.header("x-echo"); !value.empty())
            body += " " + std::string(value);
          if (auto value = request.header("x-long"); !value.empty())
            body += " " + std::to_string(value.size());
          writer->send(Response{200, {{"Content-Type", "text/plain; charset=utf-8"}}, body});
          // The client already has its 200 when this throws, so only the connection's close shows
          // the failure.
          if (request.target == "/answer-then-throw") throw std::logic_error("failed after answering");
        },
        log.sink());
    // mutable lets the lambda move its captured listener into serve.
    serving = std::thread(
        [this, l = std::move(*listener)]() mutable { served = server->serve(std::move(l)); });
  }
  // `release` closes first so that a held /hold handler returns; otherwise shutdown would wait out
  // its full second. The status is ignored because some tests have already shut down.
  void TearDown() override {
    release.close();
    (void)server->shutdown(1s);
    serving.join();
  }

  std::uint16_t port = 0;
  RecordingLog log;
  std::unique_ptr<Server> server;
  std::thread serving;
  common::Status served;
  std::atomic<int> handled{0};
  common::Event holding, release;
  common::Mutex orderMutex;
  std::vector<std::string> order GUARDED_BY(orderMutex);  // targets as handlers began
  std::shared_ptr<ResponseWriter> kept GUARDED_BY(orderMutex);
};

// One connection carries all five requests. The POST body and the chunked body, which nobody
// reads, must be consumed so that the next request line is found right after them.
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
      // Built by hand: one 5-byte chunk, then the zero-size last chunk and the empty trailer.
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
    // Every answer carries a Content-Length equal to its body and a Date header.
    EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size()));
    EXPECT_FALSE(response.header("date").empty());
  }
}

TEST_F(HttpServerTest, HeadAnswersCarryTheLengthButNoBody) {
  Connection client(port);
  auto head = client.request("HEAD", "/x");
  EXPECT_EQ(head.status, 200u);
  // A HEAD answer still gives the length of the GET body it stands for.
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

// The flood sits on the same worker as another client, and that client must not wait for the whole
// flood to finish.
TEST_F(HttpServerTest, PipelinedFloodTakesTurnsWithTheOtherClientsOfItsWorker) {
  // Clients held open each get a worker of their own until every worker
  // (at most 16) has one; the next goes to the first worker, the flooding
  // client's.
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < 17; ++i) {
    clients.push_back(std::make_unique<Connection>(port));
    ASSERT_EQ(clients.back()->request("GET", "/warm").status, 200u);
  }
  constexpr int kFlood = 40;
  std::string requests;
  // 40 pipelined /busy requests of 5 ms each keep the worker about 200 ms if served back to back.
  for (int i = 0; i < kFlood; ++i) requests += "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n";
  clients[0]->sendRaw(requests);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(clients[i]->request("GET", "/fresh").status, 200u);

  common::MutexLock lock(orderMutex);
  // lastFresh.base() points just past the last "/fresh", so the count covers the /busy requests
  // that began before it. Any count below 40 means the flood was interleaved with the other
  // clients.
  auto lastFresh = std::find(order.rbegin(), order.rend(), "/fresh");
  ASSERT_NE(lastFresh, order.rend());
  auto busyBefore = std::count(order.begin(), lastFresh.base(), "/busy");
  EXPECT_LT(busyBefore, kFlood) << "the flooding client held its worker until its last request";
}

// The server sends the interim 100 before the body arrives, and the final answer once the 4 body
// bytes come.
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
  // Each case gets a fresh connection, because every refusal closes its connection after the
  // answer.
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
    // One 2 MiB field, and the header never ends; the answer is 431, not a wait for the blank
    // line.
    tooLarge.sendRaw("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a'));
    EXPECT_EQ(tooLarge.read().status, 431u);
  }
  {
    // Past the limit in many fields, each far below it, arriving in pieces.
    Connection manyFields(port);
    manyFields.sendRaw("GET /x HTTP/1.1\r\nHost: x\r\n");
    const std::string field = "X-Part: " + std::string(60'000, 'a') + "\r\n";
    try {
      // Each field is 60,010 bytes. The loop runs while the bytes sent so far are within
      // kHeaderLimit, so the total ends past the limit.
      for (std::size_t sent = 0; sent <= kHeaderLimit; sent += field.size()) {
        manyFields.sendRaw(field);
      }
      manyFields.sendRaw("\r\n");
    } catch (const std::runtime_error&) {
      // The server may close before the rest is sent.
    }
    EXPECT_EQ(manyFields.read().status, 431u);
  }
  // No refused request reached the handler, and a new client is still served afterwards.
  EXPECT_EQ(handled, 0);
  Connection client(port);
  EXPECT_EQ(client.request("GET", "/after").body, "GET /after");
}

// Where the client's writes cut a request changes nothing: a request line
// that a lone LF or CR LF ends too early is refused at once, not once a
// later write brings "\r\n\r\n".
TEST_F(HttpServerTest, AnswerIsTheSameHoweverTheRequestIsCut) {
  struct Case {
    std::string request;
    unsigned status;
  } cases[] = {
      {"GET /ping HTTP/1.1\nHost: x\n\n", 400},
      {"GET /ping\r\n", 400},
      {"GET /ping HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    // Cut points 1, 5, 9 and so on; the two parts are sent 5 ms apart on a new connection each
    // time.
    for (std::size_t cut = 1; cut < c.request.size(); cut += 4) {
      SCOPED_TRACE(c.request.substr(0, cut) + "|" + c.request.substr(cut));
      Connection client(port, 2s);
      client.sendRaw(std::string_view(c.request).substr(0, cut));
      std::this_thread::sleep_for(5ms);
      client.sendRaw(std::string_view(c.request).substr(cut));
      auto response = client.read();
      EXPECT_EQ(response.status, c.status);
      // Only the 200 case keeps the connection; every refusal also closes it.
      EXPECT_EQ(response.keepAlive, c.status == 200);
      if (c.status != 200) {
        EXPECT_TRUE(client.closedByPeer(2s));
      }
    }
  }
}

// "close" wins wherever it is and whatever the version (RFC 9112, 9.6):
// the request after it is never served.
TEST_F(HttpServerTest, CloseAnywhereClosesAfterTheAnswer) {
  const char* cases[] = {
      "GET /first HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
      "GET /first HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n",
      "GET /first HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
      "GET /first HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: Close\r\n\r\n",
  };
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    Connection client(port);
    client.sendRaw(std::string(request) + "GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = client.read();
    EXPECT_EQ(response.body, "GET /first");
    EXPECT_FALSE(response.keepAlive);
    EXPECT_TRUE(client.closedByPeer(2s));
  }
  common::MutexLock lock(orderMutex);
  // `order` never received /second: the handler never began it.
  EXPECT_EQ(std::count(order.begin(), order.end(), "/second"), 0);
}

// RFC 9112, 3.2: a Host value that is no authority is answered 400.
TEST_F(HttpServerTest, HostThatIsNoAuthorityIsRefused) {
  for (const char* host : {"a b", "a/b", "user@a", "a:port", "[::1"}) {
    SCOPED_TRACE(host);
    Connection client(port);
    client.sendRaw(std::string("GET /x HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    auto response = client.read();
    EXPECT_EQ(response.status, 400u);
    EXPECT_TRUE(client.closedByPeer(2s));
  }
  EXPECT_EQ(handled, 0);
  Connection client(port);
  EXPECT_EQ(client.request("GET", "/after", "Host: [::1]:80\r\n").status, 400u)
      << "a second Host is refused too";
}

// A chunk line is capped, so a quoted extension left open cannot make the
// server carry, or scan again, what follows it: past the cap the
// connection ends (the answer went out once the header was complete).
TEST_F(HttpServerTest, ChunkLineLongerThanTheCapEndsTheConnection) {
  // The answer goes out at the end of the header. The chunk-size line that follows opens a quoted
  // extension and then runs kChunkLineLimit bytes without ending.
  Connection client(port);
  client.sendRaw("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(client.read().body, "POST /chunked");
  client.sendRaw("1;e=\"" + std::string(kChunkLineLimit, 'q'));
  EXPECT_TRUE(client.closedByPeer(2s));

  Connection within(port);
  within.sendRaw("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(within.read().body, "POST /chunked");
  // 1000 q's, an escaped quote, then the closing quote end the extension within the cap. The
  // one-byte chunk and the last chunk follow, so the connection goes on to /next.
  within.sendRaw("1;e=\"" + std::string(1000, 'q') + "\\\"\"\r\nb\r\n0\r\n\r\n");
  EXPECT_EQ(within.request("GET", "/next").body, "GET /next");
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
  // The even clients went idle after one request, and the odd ones never sent a byte; with a 2 s
  // timeout, the new client must still get its answer.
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
  // Waiting for `holding` makes sure /hold is in its handler before the shutdown begins.
  ASSERT_TRUE(holding.waitFor(2s));

  common::Status stopped;
  // shutdown runs on its own thread because it blocks until the held request finishes.
  std::thread stopper([&] { stopped = server->shutdown(2s); });
  EXPECT_TRUE(idleClient.closedByPeer(1s));
  EXPECT_TRUE(silentClient.closedByPeer(1s));
  EXPECT_TRUE(Connection::refused(port)) << "the listener must close at once";

  // Released only after the listener and the idle clients are checked, so the shutdown is seen
  // while a request is still running.
  release.close();
  auto response = busyClient.read();
  EXPECT_EQ(response.body, "GET /hold");
  EXPECT_FALSE(response.keepAlive) << "a request finished during shutdown closes its connection";
  stopper.join();
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
  serving.join();
  EXPECT_TRUE(served.ok()) << "serve ends without error after a shutdown";
  // Gives TearDown a joinable thread: calling join on a thread already joined throws
  // std::system_error.
  serving = std::thread([] {});
}

TEST_F(HttpServerTest, ShutdownGivesUpAfterItsLimitWhileARequestRuns) {
  Connection busyClient(port);
  busyClient.sendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holding.waitFor(2s));
  auto begin = std::chrono::steady_clock::now();
  // Gives up after 300 ms with an error naming the request still running; the timing checks allow
  // up to 1.5 s of slack.
  common::Status stopped = server->shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(),
            "time limit passed with 1 connection(s) still serving a request");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  // Giving up does not cut the running request: once released, it still answers.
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
  // For 100 ms, abandon must still be blocked on the held handler.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(abandoned) << "a handler is still running";
  release.close();
  abandoning.join();
  // Only the held request reached the handler, so abandon started none after it.
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, ClientThatLeavesMidAnswerOnlyFailsItsOwnWrite) {
  {
    // The client leaves while its handler is held, so the answer written after release fails only
    // on its own connection.
    Connection leaving(port);
    leaving.sendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(holding.waitFor(2s));
  }
  release.close();
  Connection client(port);
  EXPECT_EQ(client.request("GET", "/still").body, "GET /still");
}

// Beast's own field container holds at most 64 KiB a value and throws past
// that; every field up to the header limit is served like any other, in
// the header or in a chunked body's trailer, arrived at once or in pieces.
TEST_F(HttpServerTest, FieldsOfAnyLengthUpToTheHeaderLimitAreServed) {
  struct Case {
    const char* name;
    std::size_t length;
    bool trailer;
    bool inTwoWrites;
  } cases[] = {
      {"header, one write", 70'000, false, false},
      {"header, two writes", 70'000, false, true},
      {"trailer, one write", 70'000, true, false},
      {"trailer, two writes", 70'000, true, true},
      {"header near the limit", kHeaderLimit - 200, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection client(port);
    const std::string field = "X-Long: " + std::string(c.length, 'v') + "\r\n";
    const std::string request =
        c.trailer ? "POST /trailer HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n" + field + "\r\n"
                  : "GET /header HTTP/1.1\r\nHost: x\r\n" + field + "\r\n";
    if (c.inTwoWrites) {
      // Splits inside the field's value. For a length of 70,000, the last 35,000 bytes (almost all
      // 'v's, plus the line ends) arrive 50 ms later.
      const std::size_t half = request.size() - c.length / 2;
      client.sendRaw(std::string_view(request).substr(0, half));
      std::this_thread::sleep_for(50ms);
      client.sendRaw(std::string_view(request).substr(half));
    } else {
      client.sendRaw(request);
    }
    auto response = client.read();
    EXPECT_EQ(response.status, 200u);
    // A header field shows up as its length from X-Long. The trailer case expects only "POST
    // /trailer".
    EXPECT_EQ(response.body,
              c.trailer ? "POST /trailer" : "GET /header " + std::to_string(c.length));
    EXPECT_TRUE(response.keepAlive);
    EXPECT_EQ(client.request("GET", "/next").body, "GET /next") << "the connection goes on";
  }
  // No case was logged as a failure.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(HttpServerTest, HandlerThatThrowsGets500AndOnlyItsConnectionEnds) {
  Connection bystander(port);
  EXPECT_EQ(bystander.request("GET", "/before").status, 200u);
  struct Case {
    const char* target;
    unsigned status;
    const char* logged;
  } cases[] = {
      {"/throw", 500, "HTTP handler: the handler failed"},
      {"/keep-then-throw", 500, "HTTP handler: the handler failed after keeping its writer"},
      {"/answer-then-throw", 200, "HTTP handler: failed after answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Connection client(port);
    auto response = client.request("GET", c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_FALSE(response.keepAlive);
    EXPECT_TRUE(client.closedByPeer(2s));
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
  }
  {
    // The writer kept by the failed handler was answered for it.
    common::MutexLock lock(orderMutex);
    // The server answered 500 for the writer the failed handler kept, so a late send reports
    // through its callback that the answer was already sent.
    ASSERT_NE(kept, nullptr);
    common::Status late = common::Error("not called");
    kept->send(Response{}, [&](common::Status status) { late = std::move(status); });
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "the answer was already sent");
  }
  EXPECT_EQ(bystander.request("GET", "/after").status, 200u);
  // Nothing of the failed connections is left counted: the shutdown finds
  // only the bystander, which is idle.
  auto begin = std::chrono::steady_clock::now();
  common::Status stopped = server->shutdown(2s);
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
  serving.join();
  serving = std::thread([] {});
}

// RFC 9112: the framing of a request must be certain before anything after
// it is read as the next request. Each refused request carries a second one
// in what would be its body; that one must never reach the handler.
TEST_F(HttpServerTest, FramingThatIsNotCertainIsRefusedAndTheConnectionCloses) {
  struct Case {
    const char* headers;
    unsigned status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: ,\r\n", 400},
      {"Host: y\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    Connection client(port);
    // After the header come "0\r\n\r\n" and a second request. Read as a chunked body, that would
    // end the body, and GET /smuggled would become the next request.
    client.sendRaw(std::string("POST /framed HTTP/1.1\r\nHost: x\r\n") + c.headers +
                   "\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = client.read();
    EXPECT_EQ(response.status, c.status);
    EXPECT_FALSE(response.keepAlive);
    EXPECT_TRUE(client.closedByPeer(2s));
  }
  // Neither the refused requests nor any smuggled one reached the handler.
  EXPECT_EQ(handled, 0);

  struct Served {
    const char* request;
    bool keepAlive;
  } accepted[] = {
      // Codings before the final chunked are known ones.
      {"POST /gzipped HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n", true},
      {"POST /gzipped HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      // An HTTP/1.0 request with a Transfer-Encoding is served, then closed.
      {"POST /old HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n", false},
  };
  // These are served; the HTTP/1.0 one is closed even though it asks for keep-alive.
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.request);
    Connection client(port);
    client.sendRaw(c.request);
    auto response = client.read();
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.keepAlive, c.keepAlive);
    if (c.keepAlive) {
      EXPECT_EQ(client.request("GET", "/next").body, "GET /next");
    } else {
      EXPECT_TRUE(client.closedByPeer(2s));
    }
  }
}

TEST_F(HttpServerTest, EmptyLinesBeforeARequestLineAreSkipped) {
  Connection client(port);
  client.sendRaw("\r\n\r\nGET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body, "GET /first");
  // Old clients end a POST body with a line break it does not count.
  client.sendRaw("POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n");
  EXPECT_EQ(client.read().body, "POST /second");
  // The CR LF and the lone LF that follow arrive in separate writes 50 ms apart, and are still
  // skipped before /third.
  client.sendRaw("\r\n");
  std::this_thread::sleep_for(50ms);
  client.sendRaw("\nGET /third HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body, "GET /third");
}

TEST_F(HttpServerTest, AnswerComesOnceTheHeaderIsCompleteWithoutWaitingForTheBody) {
  Connection client(port);
  // Content-Length 10 with no body sent yet; the answer must not wait for those bytes.
  client.sendRaw("POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  auto early = client.read();
  EXPECT_EQ(early.body, "POST /early");
  EXPECT_TRUE(early.keepAlive);
  // The body that comes later is dropped, and the connection goes on.
  client.sendRaw("0123456789");
  EXPECT_EQ(client.request("GET", "/next").body, "GET /next");

  Connection chunked(port);
  chunked.sendRaw("POST /early HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(chunked.read().body, "POST /early");
  // The chunked body and the next request arrive in one write; the body is dropped and /next is
  // answered from the same bytes.
  chunked.sendRaw("4\r\nbody\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(chunked.read().body, "GET /next");
}

TEST_F(HttpServerTest, BodyTooLongToDropClosesTheConnectionAfterTheAnswer) {
  // One byte over what the server drops, so the connection cannot go on after the answer.
  const std::string tooLong = std::to_string(kBodyDiscardLimit + 1);
  {
    // Announced: the answer itself says the connection closes.
    Connection client(port);
    client.sendRaw("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + tooLong + "\r\n\r\n");
    auto response = client.read();
    EXPECT_EQ(response.body, "POST /big");
    EXPECT_FALSE(response.keepAlive);
    EXPECT_TRUE(client.closedByPeer(2s));
  }
  {
    // Found out while dropping a chunked body.
    Connection client(port);
    client.sendRaw("POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(client.read().body, "POST /big");
    // Up to eight 64 KiB chunks are sent; the loop stops early when a send fails because the
    // server reset the connection.
    std::string chunk = "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
    bool closed = false;
    for (int i = 0; i < 8 && !closed; ++i) {
      try {
        client.sendRaw(chunk);
      } catch (const std::runtime_error&) {
        closed = true;  // reset by the server
      }
    }
    EXPECT_TRUE(closed || client.closedByPeer(2s));
  }
  Connection after(port);
  EXPECT_EQ(after.request("GET", "/after").status, 200u);
}

// The answer is out while 10 announced body bytes are still owed. The shutdown cuts that draining
// connection instead of waiting for them, and ends within 1 s.
TEST_F(HttpServerTest, ShutdownCutsAConnectionThatDropsTheBodyOfAnAnsweredRequest) {
  Connection client(port);
  client.sendRaw("POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(client.read().body, "POST /early");
  auto begin = std::chrono::steady_clock::now();
  common::Status stopped = server->shutdown(2s);
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_TRUE(client.closedByPeer(1s));
  serving.join();
  serving = std::thread([] {});
}

}  // namespace
}  // namespace http
