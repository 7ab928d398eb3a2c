#pragma once

// A small blocking HTTP/1.1 client for tests: one TCP connection to
// 127.0.0.1, raw bytes out, responses parsed with Beast. Every read gives up
// after a receive timeout, so a server that never answers fails the test
// instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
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
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keepAlive = false;

  std::string header(const std::string& lowerCaseName) const {
    auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
  }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port,
                      std::chrono::milliseconds receiveTimeout = std::chrono::seconds(5)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval timeout{};
    timeout.tv_sec = receiveTimeout.count() / 1000;
    timeout.tv_usec = (receiveTimeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int failure = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(failure));
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True when a connection to the port is refused (nothing listens).
  static bool refused(std::uint16_t port) {
    try {
      Connection probe(port);
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }

  void sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("send failed");
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Reads one response; `head` for the answer to a HEAD request.
  Response read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 << 20);
    Stream stream{fd_};
    boost::beast::error_code error;
    boost::beast::http::read(stream, buffer_, parser, error);
    if (error) throw std::runtime_error("reading the response failed: " + error.message());
    Response response;
    auto& message = parser.get();
    response.status = message.result_int();
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response.headers.emplace(name, std::string(field.value()));
    }
    response.body = message.body();
    response.keepAlive = message.keep_alive();
    return response;
  }

  Response request(std::string_view method, std::string_view target,
                   std::string_view extraHeaders = "", std::string_view body = "") {
    std::string text = std::string(method) + " " + std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders);
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    sendRaw(text);
    return read(method == "HEAD");
  }

  // True when the server closes the connection within `within` (and sends
  // nothing more before that).
  bool closedByPeer(std::chrono::milliseconds within) {
    if (buffer_.size() > 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(within.count())) <= 0) return false;
    char byte;
    ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }

  int fd() const { return fd_; }

 private:
  struct Stream {
    int fd;
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, boost::beast::error_code& error) {
      auto first = *boost::asio::buffer_sequence_begin(buffers);
      for (;;) {
        ssize_t got = ::recv(fd, first.data(), first.size(), 0);
        if (got > 0) {
          error = {};
          return static_cast<std::size_t>(got);
        }
        if (got == 0) {
          error = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        error = boost::beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers) {
      boost::beast::error_code error;
      std::size_t got = read_some(buffers, error);
      if (error) throw boost::system::system_error(error);
      return got;
    }
  };

  int fd_ = -1;
  boost::beast::flat_buffer buffer_;
};

}  // namespace http_test
