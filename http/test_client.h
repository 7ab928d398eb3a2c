#pragma once

// A small blocking HTTP/1.1 client for tests: one TCP connection to
// 127.0.0.1, raw bytes out, responses parsed as strictly as RFC 9112 asks of
// a client. Every read gives up after a receive timeout, so a server that
// never answers fails the test instead of hanging it. Every failure (of the
// socket, a timeout, a malformed or cut-short response) is thrown as
// std::runtime_error.
//
// The parser is this library's own rather than Beast's, so that the many
// tests that talk to a server compile without Boost (and check the server's
// answers against a reading other than the one it is built on).

// Tests that use the client take these socket and library headers from here
// too; they are cheap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace http_test {

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the first of repeated names
  std::string body;
  bool keepAlive = false;  // what the Connection header and the version ask for

  std::string header(const std::string& lowerCaseName) const {
    auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
  }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port,
                      std::chrono::milliseconds receiveTimeout = std::chrono::seconds(5));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True when a connection to the port is refused (nothing listens).
  static bool refused(std::uint16_t port);

  void sendRaw(std::string_view bytes);

  // Reads one response; `head` for the answer to a HEAD request. Bytes that
  // arrive after it are kept for the next read.
  Response read(bool head = false);

  Response request(std::string_view method, std::string_view target,
                   std::string_view extraHeaders = "", std::string_view body = "");

  // True when the server closes the connection within `within` (and sends
  // nothing more before that).
  bool closedByPeer(std::chrono::milliseconds within);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;  // received, not yet part of a response
};

}  // namespace http_test
