// The test client's reading of responses: every framing a server may use,
// and the malformed answers that it must refuse rather than read as valid,
// since the server tests take its reading as the proof of the server's.

#include "http/test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace http_test {
namespace {

using namespace std::chrono_literals;

// The server's end of one connection, writing raw bytes: a listener on a
// free loopback port that accepts the one client connected to it.
class RawServer {
 public:
  // Binds with the port left at 0, so the kernel picks a free loopback port; getsockname then
  // reads back which port it chose. A failure of socket, bind, listen or getsockname throws with
  // errno's text, so a test never runs against a listener that is not there.
  RawServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The same length serves bind as an input and getsockname as an in-out size.
    socklen_t length = sizeof address;
    // A backlog of 1 is enough: each test connects exactly one client, and the tests build that
    // client before they call accept.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
    }
    // sin_port is in network byte order; ntohs gives the number that Connection takes.
    port_ = ntohs(address.sin_port);
  }
  // Closes the accepted connection before the listener; closeConnection ignores a connection that
  // is already closed.
  ~RawServer() {
    closeConnection();
    if (listener_ >= 0) ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Takes the connection that a client has made to port().
  void accept() {
    // Blocks until a connection is queued. The tests construct their Connection first, so accept
    // takes that connection.
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_ < 0) throw std::runtime_error(std::string("accept failed: ") + std::strerror(errno));
  }

  // Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a vanished
  // peer into an EPIPE throw instead of a SIGPIPE that would end the whole test binary.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // The client then reads the end of the stream.
  void closeConnection() {
    // Resetting to -1 makes a second call, from the destructor, do nothing.
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

// Each case gets a fresh server and client, and the server closes after sending. That end of
// stream is what frames "to the end of the stream" and the mislabelled "chunked, gzip" body (read
// raw to the close). keepAlive still reads true there, so keepAlive follows the headers, not
// whether the stream ended. The 204 case also shows that a Content-Length of 5 is ignored for a
// status that has no body.
TEST(TestClient, ReadsEveryFraming) {
  struct Case {
    const char* name;
    std::string bytes;  // the server sends these, then closes
    bool head;
    unsigned status;
    std::string body;
    bool keepAlive;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc",
       false, 200, "abc", true},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\nA\r\n and world\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, 201, "hello and world", true},
      {"to the end of the stream", "HTTP/1.1 200 OK\r\nX-Any: 1\r\n\r\nall of it", false, 200, "all of it", true},
      {"not chunked unless chunked is the last coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n", false, 200,
       "5\r\nhello\r\n", true},
      {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200, "", true},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, 204, "", true},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 304, "", true},
      {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", false, 200, "", true},
      {"1.0 closes by default", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", false},
      {"1.0 asking to stay open", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       false, 200, "", true},
      {"1.1 asking to close", "HTTP/1.1 200 OK\r\nConnection: foo, CLOSE\r\nContent-Length: 0\r\n\r\n",
       false, 200, "", false},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the case's name, since every case runs in one test.
    SCOPED_TRACE(c.name);
    RawServer server;
    Connection client(server.port());
    server.accept();
    server.send(c.bytes);
    // Closing before the client reads is harmless: the bytes already sent stay queued for the
    // client, followed by the end of the stream.
    server.closeConnection();
    Response response;
    // ASSERT stops the whole test at the first case that throws, so the remaining cases are not
    // checked after it.
    ASSERT_NO_THROW(response = client.read(c.head));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.keepAlive, c.keepAlive);
  }
}

// Covers value trimming ("  text/plain \t" becomes "text/plain") and an obsolete folded line
// joined to the previous value with one space. Of the two spellings of x-twice only the first is
// kept, and a field with an empty value is still present.
TEST(TestClient, HeaderNamesInLowerCaseValuesTrimmedTheFirstOfRepeatedNamesKept) {
  RawServer server;
  Connection client(server.port());
  server.accept();
  server.send(
      "HTTP/1.1 200 OK\r\nContent-Type:  text/plain \t\r\nX-Folded: one\r\n  two\r\n"
      "X-Twice: first\r\nx-twice: second\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n");
  Response response = client.read();
  EXPECT_EQ(response.header("content-type"), "text/plain");
  EXPECT_EQ(response.header("x-folded"), "one two");
  EXPECT_EQ(response.header("x-twice"), "first");
  EXPECT_EQ(response.headers.count("x-empty"), 1u);
  EXPECT_EQ(response.header("x-empty"), "");
  // header() is an exact map lookup, so a mixed-case name finds nothing.
  EXPECT_EQ(response.header("Content-Type"), "") << "names are looked up in lower case";
}

// Three responses arrive in one send, so the client must split them out of its buffer.
TEST(TestClient, KeepsWhatFollowsAResponseForTheNextRead) {
  RawServer server;
  Connection client(server.port());
  server.accept();
  // The 200 answers a HEAD, so its Content-Length of 5 is followed by no body. Its bytes end where
  // the 404 begins, and read(true) must not consume the 404's head as a body.
  server.send(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
      "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
  EXPECT_EQ(client.read().status, 100u);
  Response head = client.read(true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // The 404 is still unread, so with a 0 ms wait the connection does not count as closed by the
  // peer.
  EXPECT_FALSE(client.closedByPeer(0ms)) << "a response is still to be read";
  Response last = client.read();
  EXPECT_EQ(last.status, 404u);
  EXPECT_EQ(last.body, "gone");
  server.closeConnection();
  // Only after the server closes and every response has been read does closedByPeer report the
  // close, here within a 1 s wait.
  EXPECT_TRUE(client.closedByPeer(1s));
}

// Each case must throw rather than yield a response. The size cases sit one past their limits:
// 67108865 is 64 MiB (67108864) plus one, the chunk size 4000001 in hexadecimal is the same
// number, and 8200 bytes in one field exceed 8 KiB (8192).
TEST(TestClient, RefusesMalformedAndCutShortResponses) {
  struct Case {
    const char* name;
    std::string bytes;  // the server sends these, then closes
  } cases[] = {
      {"nothing", ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 0\n\n"},
      {"carriage return inside a line", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 0\r\n\r\n"},
      {"unknown version", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"not HTTP", "HTTPS/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"},
      {"no space after the status", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"},
      {"control character in the reason", "HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n"},
      {"space in a name", "HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length: 0\r\n\r\n"},
      {"space before the colon", "HTTP/1.1 200 OK\r\nName : x\r\nContent-Length: 0\r\n\r\n"},
      {"no colon", "HTTP/1.1 200 OK\r\nName\r\nContent-Length: 0\r\n\r\n"},
      {"empty name", "HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 0\r\n\r\n"},
      {"control character in a value", "HTTP/1.1 200 OK\r\nX-A: a\x01b\r\nContent-Length: 0\r\n\r\n"},
      {"bad connection list", "HTTP/1.1 200 OK\r\nConnection: a b\r\nContent-Length: 0\r\n\r\n"},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
      {"length list that differs", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!"},
      {"length with an empty element", "HTTP/1.1 200 OK\r\nContent-Length: 5,\r\n\r\nhello"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"},
      {"length too large to hold", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"chunked and length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
      {"chunked twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
      {"header cut short", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"},
      {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk size followed by garbage", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n0\r\n\r\n"},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"body over 64 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n"},
      {"chunk over 64 MiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n"},
      {"header over 8 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(8200, 'a') + "\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    Connection client(server.port());
    server.accept();
    server.send(c.bytes);
    server.closeConnection();
    // EXPECT_THROW, unlike an ASSERT, lets the loop go on to the next case after a failure.
    EXPECT_THROW(client.read(), std::runtime_error);
  }
}

// The server sends only a status line and keeps the connection open, so the read waits for more.
// The 100 ms timeout makes it throw instead of waiting the default 5 s.
TEST(TestClient, GivesUpAfterTheReceiveTimeout) {
  RawServer server;
  Connection client(server.port(), 100ms);
  server.accept();
  server.send("HTTP/1.1 200 OK\r\n");
  EXPECT_THROW(client.read(), std::runtime_error);
}

// While the server exists, its listener accepts into the backlog, so the port is not refused.
// Leaving the scope closes the listener, and the same port then refuses.
TEST(TestClient, RefusedWhereNothingListens) {
  std::uint16_t port;
  {
    RawServer server;
    port = server.port();
    EXPECT_FALSE(Connection::refused(port));
  }
  EXPECT_TRUE(Connection::refused(port));
}

}  // namespace
}  // namespace http_test
