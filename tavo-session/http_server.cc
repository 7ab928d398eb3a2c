/*
 * Implements a small blocking HTTP/1.x server over plain sockets, with Boost.Beast parsing
 * requests and serializing responses. listenTCP resolves and binds a listening socket;
 * HttpServer::serve runs the accept loop on the caller's thread and hands each accepted socket to
 * a detached thread that reads requests, calls the handler and answers through a ConnectionWriter.
 * All threads share one State through a shared_ptr, whose mutex guards the listener, the
 * connection table and the handler count, and whose condition variable wakes the accept backoff,
 * shutdown and abandon as connections end or handlers return. The tasks at the end run serve on
 * the calling thread and shutdown on a stopper thread once the session's context is done.
 */
#include "tavo-session/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavo_session {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Listener

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon so a bracketed IPv6 host keeps its colons: "[::1]:80" gives host "::1"
// and port "80", "::1:80" is refused as too many colons, and ":8080" gives an empty host, which
// listenTCP treats as every interface.
common::Result<HostPort> splitHostPort(std::string_view address) {
  auto invalid = [&](const char* why) {
    return common::Error("address " + std::string(address) + ": " + why);
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port in address");
  HostPort parts{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  if (!parts.host.empty() && parts.host.front() == '[') {
    if (parts.host.back() != ']') return invalid("missing ']' in address");
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  } else if (parts.host.find(':') != std::string::npos) {
    return invalid("too many colons in address");
  }
  // Checked after the brackets are removed, so both "host:" and "[::1]:" fail here.
  if (parts.port.empty()) return invalid("missing port in address");
  return parts;
}

// Renders host:port with IPv6 hosts bracketed, so splitHostPort can split the result again; the
// port is converted back to host order.
std::string formatAddress(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

// Opens, binds and listens on one resolved candidate; each failure returns an error naming the
// step, and bind and listen errors also name the requested address.
common::Result<Listener> listenOn(const addrinfo& candidate, std::string_view address) {
  common::UniqueFd socket(::socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC,
                                   candidate.ai_protocol));
  if (!socket.valid()) return common::Error::fromErrno(errno, "socket");
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (candidate.ai_family == AF_INET6) {
    // An empty host means every interface, IPv4 included.
    int off = 0;
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(socket.get(), candidate.ai_addr, candidate.ai_addrlen) != 0) {
    return common::Error::fromErrno(errno, "bind " + std::string(address));
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    return common::Error::fromErrno(errno, "listen " + std::string(address));
  }
  // getsockname reports the address actually bound, so a request for port 0 comes back with the
  // kernel's choice.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return common::Error::fromErrno(errno, "getsockname");
  }
  return Listener{std::move(socket), formatAddress(local)};
}

// ---------------------------------------------------------------------------
// The byte stream under the HTTP parser and serializer: a connected socket
// read and written directly, so the connection's own thread blocks in the
// kernel and another thread can cut it with shutdown(2).

class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  // Reads into at most 16 iovecs with one readv, retrying on EINTR; a zero-byte read becomes
  // asio's eof, which Beast takes as the peer closing.
  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& error) {
    iovec vectors[16];
    int count = fill(buffers, vectors);
    // An empty buffer sequence succeeds with zero bytes without touching the socket.
    if (count == 0) {
      error = {};
      return 0;
    }
    for (;;) {
      ssize_t got = ::readv(fd_, vectors, count);
      if (got > 0) {
        error = {};
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        error = boost::asio::error::eof;
        return 0;
      }
      if (errno != EINTR) {
        error = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  // Throwing overloads that Beast's synchronous stream algorithms may call; they wrap the
  // error-code forms.
  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code error;
    std::size_t got = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return got;
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& error) {
    iovec vectors[16];
    int count = fill(buffers, vectors);
    if (count == 0) {
      error = {};
      return 0;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
      // MSG_NOSIGNAL: a client that went away fails the write, it never
      // raises SIGPIPE.
      ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      // A partial send returns the bytes that went out; Beast's write loop calls again for the
      // rest.
      if (sent >= 0) {
        error = {};
        return static_cast<std::size_t>(sent);
      }
      if (errno != EINTR) {
        error = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code error;
    std::size_t sent = write_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return sent;
  }

  // Raw bytes outside any message ("100 Continue").
  bool writeAll(std::string_view bytes) {
    error_code error;
    // asio::write calls write_some until every byte is sent or an error stops it.
    boost::asio::write(*this, boost::asio::buffer(bytes.data(), bytes.size()), error);
    return !error;
  }

 private:
  template <typename BufferSequence>
  static int fill(const BufferSequence& buffers, iovec (&vectors)[16]) {
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      auto buffer = *it;
      if (buffer.size() == 0) continue;
      vectors[count].iov_base = const_cast<void*>(static_cast<const void*>(buffer.data()));
      vectors[count].iov_len = buffer.size();
      ++count;
    }
    return count;
  }

  int fd_;
};

// Request bodies are read to keep the connection in step, then dropped:
// no handler looks at them, and dropping keeps memory flat for any size.
struct DiscardBody {
  // The value is empty and put reports every byte as consumed, so the parser advances through the
  // body while nothing is stored.
  struct value_type {};
  struct reader {
    template <bool isRequest, typename Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& error) { error = {}; }
    template <typename ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& error) {
      error = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(error_code& error) { error = {}; }
  };
};

// Builds the fixed HTTP date format: English day name, two-digit day, English month name,
// four-digit year and hh:mm:ss in GMT, taken from UTC whatever the locale.
std::string httpDate() {
  // Formatting costs more than a clock read; most answers share a second.
  thread_local time_t cachedSecond = -1;
  // thread_local keeps each thread's cache its own, so connection threads need no lock to use it.
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm parts{};
    ::gmtime_r(&now, &parts);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday],
                  parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    cached = text;
    cachedSecond = now;
  }
  return cached;
}

// The parser takes only HTTP/1.0 and 1.1; a request line that ends in a
// well-formed other version ("HTTP/2.0") is told so instead of being called
// malformed.
bool namesAnotherVersion(const beast::flat_buffer& buffer) {
  // Looks at the first line only: for "GET / HTTP/2.0\r\n" the last eight characters "HTTP/2.0"
  // match; with no CRLF yet, or a line under eight characters, no version is recognised.
  std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::size_t lineEnd = text.find("\r\n");
  if (lineEnd == std::string_view::npos || lineEnd < 8) return false;
  std::string_view version = text.substr(lineEnd - 8, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

// Beast's HTTP errors share one category, so any of them counts as a malformed request except
// end_of_stream and partial_message, which mean the client closed or stopped mid-message and get
// no answer.
bool isParseError(const error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

}  // namespace

// Resolves the address for a passive socket and binds the first IPv4 result if there is one, else
// the first result; an empty host asks for the IPv6 wildcard, which listenOn opens with V6ONLY off
// so it takes IPv4 too, and retries as IPv4 when that lookup fails.
common::Result<Listener> listenTCP(std::string_view address) {
  common::Result<HostPort> parts = splitHostPort(address);
  if (!parts) return parts.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG leaves out families that have no address configured on this host.
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  hints.ai_family = parts->host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(parts->host.empty() ? nullptr : parts->host.c_str(),
                             parts->port.c_str(), &hints, &found);
  if (status != 0 && parts->host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 on this host
    status = ::getaddrinfo(nullptr, parts->port.c_str(), &hints, &found);
  }
  if (status != 0) {
    return common::Error("lookup " + std::string(address) + ": " + ::gai_strerror(status));
  }
  // Owns the lookup's list so it is freed on return, after listenOn has used the chosen entry.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  // A name that has both prefers its IPv4 address.
  const addrinfo* chosen = found;
  for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    if (candidate->ai_family == AF_INET) {
      chosen = candidate;
      break;
    }
  }
  return listenOn(*chosen, address);
}

// ---------------------------------------------------------------------------
// HttpServer

struct HttpServer::State {
  explicit State(HttpHandler h) : handler(std::move(h)) {}

  // `idle` marks a connection a graceful shutdown may cut at once; a connection not idle is
  // mid-request and is left to finish.
  struct Connection {
    int fd;
    bool idle = false;  // waiting for the first byte of a request
  };

  const HttpHandler handler;

  std::mutex mutex;
  std::condition_variable changed;
  // Everything below is guarded by `mutex`. Connection sockets are closed
  // only under it, so shutdown(2) from another thread never hits a reused
  // descriptor.
  common::UniqueFd listener;
  // `serving` refuses a second concurrent serve, `shuttingDown` ends the accept loop and
  // connection loops, and `abandoned` stops any further handler call.
  bool serving = false;
  bool shuttingDown = false;
  bool abandoned = false;
  // Ids only count up, so a connection's entry stays its own even when the kernel reuses its
  // descriptor number for a later socket.
  std::uint64_t nextConnection = 0;
  std::map<std::uint64_t, Connection> connections;
  // Handlers currently inside their call; abandon waits for this to reach zero.
  int runningHandlers = 0;

  void serveConnection(std::uint64_t id, int fd);
};

namespace {

// The answer to one request; keeps the connection's framing rules.
class ConnectionWriter final : public HttpResponseWriter {
 public:
  // Reads the shared `shuttingDown` flag under `mutex`, so a response sent after shutdown has
  // begun drops keep-alive and its connection loop ends after it.
  ConnectionWriter(SocketStream& stream, std::mutex& mutex, const bool& shuttingDown,
                   unsigned version, bool keepAlive, bool head)
      : stream_(stream),
        mutex_(mutex),
        shuttingDown_(shuttingDown),
        version_(version),
        keepAlive_(keepAlive),
        head_(head) {}

  // Only the first call writes; it always sets Date and Content-Length, and for HEAD writes the
  // header alone, so the length advertised is that of the body that would have been sent.
  common::Status send(HttpResponse response) override {
    if (sent_) return common::Error("the answer was already sent");
    sent_ = true;
    {
      std::lock_guard lock(mutex_);
      if (shuttingDown_) keepAlive_ = false;
    }
    http::response<http::string_body> message;
    message.version(version_);
    message.result(response.status);
    message.set(http::field::date, httpDate());
    for (auto& [name, value] : response.headers) message.insert(name, value);
    message.content_length(response.body.size());
    message.keep_alive(keepAlive_);
    message.body() = std::move(response.body);
    http::response_serializer<http::string_body> serializer(message);
    error_code error;
    if (head_) {
      http::write_header(stream_, serializer, error);
    } else {
      http::write(stream_, serializer, error);
    }
    // A failed write leaves the stream out of step with the client, so keep-alive is dropped and
    // the connection closes.
    if (error) {
      keepAlive_ = false;
      return common::Error("write response: " + error.message());
    }
    return {};
  }

  bool sent() const { return sent_; }
  bool keepAlive() const { return keepAlive_; }

 private:
  SocketStream& stream_;
  std::mutex& mutex_;
  const bool& shuttingDown_;
  unsigned version_;
  bool keepAlive_;
  bool head_;
  bool sent_ = false;
};

// Blocks with no timeout until the socket has input or hangs up; a shutdown(2) from another thread
// wakes it, and a poll error other than EINTR returns false.
bool waitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Closing a socket with unread input resets the connection, and the reset
// can overtake the refusal just sent. So stop writing, then read and drop
// what the client still sends for a short while.
void lingerBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Half a second is the longest a refused client can hold this thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    // MSG_DONTWAIT keeps a wakeup with nothing to read from blocking past the deadline; EAGAIN
    // goes back to poll, and end of stream or a real error stops lingering.
    ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

HttpResponse refusal(unsigned status, std::string text) {
  return HttpResponse{status,
                      {{"Content-Type", "text/plain; charset=utf-8"}},
                      std::move(text)};
}

}  // namespace

// Serves one connection on its own thread: waits for a request, reads its header and body, calls
// the handler, sends an empty default response if the handler sent none, and repeats while
// keep-alive holds. Every exit falls through to the final block, which removes the connection and
// closes its socket under the mutex.
void HttpServer::State::serveConnection(std::uint64_t id, int fd) {
  SocketStream stream(fd);
  beast::flat_buffer buffer;
  for (;;) {
    // Only an empty buffer means no request has begun; bytes of a pipelined request already read
    // skip the idle wait and are parsed at once.
    if (buffer.size() == 0) {
      {
        std::lock_guard lock(mutex);
        if (shuttingDown) break;
        // Marked idle only across the wait, so a graceful shutdown cuts this connection only while
        // it holds no request.
        connections.at(id).idle = true;
      }
      bool readable = waitReadable(fd);
      {
        std::lock_guard lock(mutex);
        connections.at(id).idle = false;
        if (shuttingDown || !readable) break;
      }
    }

    http::request_parser<DiscardBody> parser;
    // A header over 1 MiB fails with header_limit and is answered 431.
    parser.header_limit(1 << 20);
    // Bodies are dropped as they arrive, so their size needs no bound.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code error;
    http::read_header(stream, buffer, parser, error);
    auto refuse = [&](unsigned status, std::string text) {
      // Refusals are always HTTP/1.1 and close the connection; the linger runs only when the
      // refusal was written.
      ConnectionWriter writer(stream, mutex, shuttingDown, 11, false, false);
      if (writer.send(refusal(status, std::move(text)))) lingerBeforeClose(fd);
    };
    if (error) {
      if (error == http::error::header_limit) {
        refuse(431, "431 Request Header Fields Too Large\n");
      } else if (error == http::error::bad_version && namesAnotherVersion(buffer)) {
        refuse(505, "505 HTTP Version Not Supported\n");
      } else if (isParseError(error)) {
        refuse(400, "400 Bad Request\n");
      }
      // Errors that are not parse errors, such as a closed or reset socket, end the connection
      // without an answer.
      break;
    }
    auto& header = parser.get();
    // HTTP/1.1 requires a Host header; HTTP/1.0 requests may omit it.
    if (header.version() == 11 && header.find(http::field::host) == header.end()) {
      refuse(400, "400 Bad Request: missing required Host header\n");
      break;
    }
    if (!parser.is_done()) {
      // A client that waits for permission before sending its body is told to go ahead before the
      // body is read.
      if (header.version() == 11 && beast::iequals(header[http::field::expect], "100-continue")) {
        if (!stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      http::read(stream, buffer, parser, error);
      if (error) {
        if (isParseError(error)) refuse(400, "400 Bad Request\n");
        break;
      }
    }

    HttpRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // The starting keep-alive follows the request's version and Connection header; the writer may
    // still drop it during shutdown or on a failed write.
    ConnectionWriter writer(stream, mutex, shuttingDown, header.version(), header.keep_alive(),
                            header.method() == http::verb::head);
    {
      std::lock_guard lock(mutex);
      // Checked together with the count under one lock, so once abandon sets the flag no new
      // handler starts behind its wait for zero.
      if (abandoned) break;
      ++runningHandlers;
    }
    handler(writer, request);
    // A handler that answered nothing still gets a response, keeping requests and responses in
    // step on the connection.
    if (!writer.sent()) (void)writer.send(HttpResponse{});
    {
      std::lock_guard lock(mutex);
      --runningHandlers;
    }
    // Wakes abandon, which waits on the handler count.
    changed.notify_all();
    if (!writer.keepAlive()) break;
  }
  {
    std::lock_guard lock(mutex);
    // Erased and closed under one lock, so shutdown and abandon, which shut down listed
    // descriptors under the same lock, never reach a number already closed and reused.
    connections.erase(id);
    ::close(fd);
  }
  // Wakes a shutdown waiting for the table to empty and an accept backoff waiting for descriptors
  // to free up.
  changed.notify_all();
}

HttpServer::HttpServer(HttpHandler handler) : state_(std::make_shared<State>(std::move(handler))) {}

HttpServer::~HttpServer() = default;

// Blocks the caller in the accept loop until shutdown or a fatal accept error; returns success at
// once if shutdown came first, and an error if already serving. The listening socket moves into
// State so shutdown can reach it.
common::Status HttpServer::serve(Listener listener) {
  int listenerFd;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shuttingDown) return {};
    if (state_->serving) return common::Error("the server is already serving");
    state_->listener = std::move(listener.socket);
    state_->serving = true;
    listenerFd = state_->listener.get();
  }
  auto stopServing = [&] {
    std::lock_guard lock(state_->mutex);
    state_->listener.reset();
    state_->serving = false;
  };
  // Consecutive resource failures double the wait from 5 ms up to 1 s: 5, 10, 20, … 640, then
  // 1000; a successful accept resets it to zero.
  std::chrono::milliseconds backoff{0};
  for (;;) {
    int fd = ::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int failure = errno;
      std::unique_lock lock(state_->mutex);
      // Shutdown wakes accept by shutting down the listener, so any failure seen after it began
      // means stop, not error.
      if (state_->shuttingDown) {
        lock.unlock();
        stopServing();
        return {};
      }
      // Failures tied to one aborted connection or a signal; the loop simply accepts again.
      if (failure == EINTR || failure == ECONNABORTED || failure == EPROTO) continue;
      if (failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to end.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        // Waits out the backoff with the lock released, returning early once shutdown starts.
        state_->changed.wait_for(lock, backoff, [&] { return state_->shuttingDown; });
        continue;
      }
      lock.unlock();
      stopServing();
      return common::Error::fromErrno(failure, "accept");
    }
    backoff = std::chrono::milliseconds(0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint64_t id;
    {
      std::lock_guard lock(state_->mutex);
      // A connection accepted after shutdown began is closed instead of served.
      if (state_->shuttingDown) {
        ::close(fd);
        continue;  // the next accept fails and ends the loop
      }
      id = state_->nextConnection++;
      state_->connections.emplace(id, State::Connection{fd});
    }
    try {
      // The thread holds its own reference to State, so the connection can outlive this HttpServer
      // object; once detached it is tracked only through the connection table.
      std::thread([state = state_, id, fd] { state->serveConnection(id, fd); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(state_->mutex);
      state_->connections.erase(id);
      ::close(fd);
    }
  }
}

// Marks shutdown, stops the listener and cuts idle connections, then waits up to `limit` for the
// table to empty; busy connections finish their request and end because their writers drop
// keep-alive. On time-out it returns an error with the count still open and leaves those
// connections running.
common::Status HttpServer::shutdown(std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  state_->shuttingDown = true;
  if (state_->listener.valid()) {
    // Stops listening at once (new connections are refused) and wakes the
    // accept loop, which then closes the socket.
    ::shutdown(state_->listener.get(), SHUT_RDWR);
  }
  for (auto& [id, connection] : state_->connections) {
    // Only idle connections are cut; a busy one would lose the response in progress.
    if (connection.idle) ::shutdown(connection.fd, SHUT_RDWR);
  }
  state_->changed.notify_all();
  bool finished = state_->changed.wait_until(lock, deadline,
                                             [&] { return state_->connections.empty(); });
  if (!finished) {
    return common::Error("time limit passed with " + std::to_string(state_->connections.size()) +
                         " connection(s) still serving a request");
  }
  return {};
}

// Cuts the listener and every connection, busy or idle, then blocks with no time limit until no
// handler is inside its call; connection threads may still be closing their sockets when it
// returns.
void HttpServer::abandon() {
  std::unique_lock lock(state_->mutex);
  state_->shuttingDown = true;
  state_->abandoned = true;
  if (state_->listener.valid()) ::shutdown(state_->listener.get(), SHUT_RDWR);
  for (auto& [id, connection] : state_->connections) ::shutdown(connection.fd, SHUT_RDWR);
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->runningHandlers == 0; });
}

// ---------------------------------------------------------------------------
// Tasks

void server(common::CancelContext& ctx, Logger& logger, Logger& debug, HttpServer& httpServer,
            Listener listener) {
  // The stopper gets its own thread because it blocks until the context is done; joining it below
  // means this returns only after both serving and the shutdown attempt are over.
  std::thread stopper(serverStopper, std::cref(ctx), std::ref(logger), std::ref(debug),
                      std::ref(httpServer));
  debug.Printf("Starting server on {}", listener.address);
  common::Status served = httpServer.serve(std::move(listener));
  if (served) {
    debug.Printf("HTTP server has stopped");
  } else {
    logger.Printf("Unable to initialize the HTTP server: {}", served.error().message());
    // Cancelling also wakes the stopper thread, so the join below can complete.
    ctx.cancel();
  }
  stopper.join();
}

void serverStopper(const common::CancelContext& ctx, Logger& logger, Logger& debug,
                   HttpServer& httpServer) {
  // Blocks until the context is cancelled, whether by the session or by the serve failure in
  // `server`.
  ctx.done().wait();
  debug.Printf("HTTP Server is stopping ...");
  // One second for requests in progress; a time-out is only logged, and those connections keep
  // running.
  common::Status stopped = httpServer.shutdown(std::chrono::seconds(1));
  if (!stopped) {
    logger.Printf("Error shutting down the HTTP Server: {}", stopped.error().message());
  }
}

}  // namespace tavo_session
