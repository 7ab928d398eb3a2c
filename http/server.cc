#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace http {
namespace {

namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using StrandSocket = asio::basic_stream_socket<asio::ip::tcp, Strand>;

// ---------------------------------------------------------------------------
// Listener

struct HostPort {
  std::string host;
  std::string port;
};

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
  if (parts.port.empty()) return invalid("missing port in address");
  return parts;
}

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

common::Result<Listener> listenOn(const addrinfo& candidate, std::string_view address) {
  common::UniqueFd socket(
      ::socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC, candidate.ai_protocol));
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
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return common::Error::fromErrno(errno, "getsockname");
  }
  return Listener{std::move(socket), formatAddress(local)};
}

// Request bodies are read to keep the connection in step, then dropped:
// no handler looks at them, and dropping keeps memory flat for any size.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, typename Fields>
    explicit reader(beast_http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, error_code& error) { error = {}; }
    template <typename ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& error) {
      error = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(error_code& error) { error = {}; }
  };
};

std::string httpDate() {
  // Formatting costs more than a clock read; most answers share a second.
  thread_local time_t cachedSecond = -1;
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
  std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::size_t lineEnd = text.find("\r\n");
  if (lineEnd == std::string_view::npos || lineEnd < 8) return false;
  std::string_view version = text.substr(lineEnd - 8, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

bool isParseError(const error_code& error) {
  return error.category() ==
             beast_http::make_error_code(beast_http::error::bad_target).category() &&
         error != beast_http::error::end_of_stream && error != beast_http::error::partial_message;
}

}  // namespace

common::Result<Listener> listenTCP(std::string_view address) {
  common::Result<HostPort> parts = splitHostPort(address);
  if (!parts) return parts.error();
  // The resolver would take a numeric port modulo 65536 (99999 as 34463,
  // 65536 as "any free port") and the session would listen where nobody
  // asked it to.
  if (std::all_of(parts->port.begin(), parts->port.end(),
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      (parts->port.size() > 5 || std::stoul(parts->port) > 65535)) {
    return common::Error("address " + std::string(address) + ": port " + parts->port +
                         " out of range 0 to 65535");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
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
// Server
//
// Every connection is a coroutine on a strand of its own, so its socket, its
// buffer and its parser are only ever touched by one thread at a time. Other
// threads reach a connection in two ways only: shutdown(2) on its descriptor
// (under `mutex`, which also guards its close, so a descriptor number is never
// hit after reuse) and an answer posted to its strand.

struct Server::State {
  explicit State(Handler h) : handler(std::move(h)), work(asio::make_work_guard(io)) {}

  struct Connection {
    int fd;
    bool idle = false;  // waiting for the first byte of a request
  };

  const Handler handler;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;  // joined by abandon

  std::mutex mutex;
  std::condition_variable changed;
  // Everything below is guarded by `mutex`.
  int listenerFd = -1;
  bool serving = false;
  bool shuttingDown = false;
  bool abandoned = false;
  std::uint64_t nextConnection = 0;
  std::map<std::uint64_t, Connection> connections;
  int unansweredRequests = 0;

  asio::awaitable<void> accept(std::shared_ptr<State> self, asio::ip::tcp::acceptor acceptor,
                               common::Status& served);
  asio::awaitable<void> serveConnection(std::shared_ptr<State> self, std::uint64_t id,
                                        StrandSocket socket);
};

namespace {

// One request's answer, shared by the connection and the handler's writer.
// Touched only on the connection's strand.
struct Exchange {
  explicit Exchange(std::shared_ptr<void> owner) : server(std::move(owner)) {}
  // Keeps the server's I/O context, which the timer needs, for as long as a
  // handler keeps the writer.
  std::shared_ptr<void> server;
  // Made only when the handler returned without answering (most answer at
  // once); cancelled once `response` is set.
  std::optional<asio::steady_timer> answered;
  std::optional<Response> response;
  ResponseWriter::WrittenCallback written;
};

// What a handler answers through; its answer goes to the connection's strand.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Strand strand, std::shared_ptr<Exchange> exchange)
      : strand_(std::move(strand)), exchange_(std::move(exchange)) {}
  ~ConnectionWriter() override {
    if (!sent_.load()) send(Response{}, {});
  }

  using ResponseWriter::send;
  void send(Response response, WrittenCallback written) override {
    if (sent_.exchange(true)) {
      if (written) written(common::Error("the answer was already sent"));
      return;
    }
    // Inline when the handler answers before it returns (it runs on the
    // strand); posted when it answers later from elsewhere.
    asio::dispatch(strand_, [exchange = exchange_, response = std::move(response),
                             written = std::move(written)]() mutable {
      exchange->response = std::move(response);
      exchange->written = std::move(written);
      if (exchange->answered) exchange->answered->cancel();
    });
  }

 private:
  Strand strand_;
  std::shared_ptr<Exchange> exchange_;
  std::atomic<bool> sent_{false};
};

Response refusal(unsigned status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// Writes one answer; the status says whether the client got it.
asio::awaitable<common::Status> writeResponse(StrandSocket& socket, Response response,
                                              unsigned version, bool keepAlive, bool head) {
  beast_http::response<beast_http::string_body> message;
  message.version(version);
  message.result(response.status);
  message.set(beast_http::field::date, httpDate());
  for (auto& [name, value] : response.headers) message.insert(name, value);
  message.content_length(response.body.size());
  message.keep_alive(keepAlive);
  message.body() = std::move(response.body);
  beast_http::response_serializer<beast_http::string_body> serializer(message);
  error_code error;
  if (head) {
    co_await beast_http::async_write_header(socket, serializer,
                                            asio::redirect_error(asio::use_awaitable, error));
  } else {
    co_await beast_http::async_write(socket, serializer,
                                     asio::redirect_error(asio::use_awaitable, error));
  }
  if (error) co_return common::Error("write response: " + error.message());
  co_return common::Status();
}

// Closing a socket with unread input resets the connection, and the reset
// can overtake the refusal just sent. So stop writing, then read and drop
// what the client still sends for a short while.
asio::awaitable<void> lingerBeforeClose(std::shared_ptr<StrandSocket> socket) {
  error_code error;
  socket->shutdown(asio::socket_base::shutdown_send, error);
  asio::steady_timer deadline(socket->get_executor(), std::chrono::milliseconds(500));
  deadline.async_wait([socket](error_code expired) {
    if (!expired) socket->cancel(expired);
  });
  char sink[4096];
  while (!error) {
    co_await socket->async_read_some(asio::buffer(sink),
                                     asio::redirect_error(asio::use_awaitable, error));
  }
  deadline.cancel();
}

}  // namespace

asio::awaitable<void> Server::State::serveConnection(std::shared_ptr<State> self, std::uint64_t id,
                                                     StrandSocket socket) {
  // The buffer never grows past what the header limit needs, so a client
  // costs at most about the header limit, and nothing while idle.
  constexpr std::size_t headerLimit = 1 << 20;
  beast::flat_buffer buffer(headerLimit + 4096);
  bool lingering = false;
  for (;;) {
    if (buffer.size() == 0) {
      {
        std::lock_guard lock(mutex);
        if (shuttingDown) break;
        connections.at(id).idle = true;
      }
      // Peeking waits for the first byte without taking it into a buffer.
      // (A plain wait for readability would miss data that came before it
      // was queued: Asio's reactor is edge-triggered and only reads try at
      // once.)
      char first;
      error_code error;
      co_await socket.async_receive(asio::buffer(&first, 1), asio::socket_base::message_peek,
                                    asio::redirect_error(asio::use_awaitable, error));
      {
        // A shutdown that began meanwhile cut this client unless it had
        // started a request, which is then served.
        std::lock_guard lock(mutex);
        connections.at(id).idle = false;
        if (error) break;
      }
    }

    beast_http::request_parser<DiscardBody> parser;
    parser.header_limit(headerLimit);
    // Bodies are dropped as they arrive, so their size needs no bound.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code error;
    co_await beast_http::async_read_header(socket, buffer, parser,
                                           asio::redirect_error(asio::use_awaitable, error));
    std::optional<Response> refused;
    auto& header = parser.get();
    if (error) {
      if (error == beast_http::error::header_limit || error == beast_http::error::buffer_overflow) {
        refused = refusal(431, "431 Request Header Fields Too Large\n");
      } else if (error == beast_http::error::bad_version && namesAnotherVersion(buffer)) {
        refused = refusal(505, "505 HTTP Version Not Supported\n");
      } else if (isParseError(error)) {
        refused = refusal(400, "400 Bad Request\n");
      }
    } else if (header.version() == 11 && header.find(beast_http::field::host) == header.end()) {
      refused = refusal(400, "400 Bad Request: missing required Host header\n");
    } else if (!parser.is_done()) {
      if (header.version() == 11 &&
          beast::iequals(header[beast_http::field::expect], "100-continue")) {
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(interim.data(), interim.size()),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
      }
      co_await beast_http::async_read(socket, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, error));
      if (error && isParseError(error)) refused = refusal(400, "400 Bad Request\n");
    }
    if (refused) {
      buffer.clear();
      buffer.shrink_to_fit();
      if (co_await writeResponse(socket, std::move(*refused), 11, false, false)) lingering = true;
      break;
    }
    if (error) break;

    Request request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard lock(mutex);
      if (abandoned) break;
      ++unansweredRequests;
    }
    auto exchange = std::make_shared<Exchange>(self);
    handler(std::make_shared<ConnectionWriter>(socket.get_executor(), exchange), request);
    if (!exchange->response) {
      // A later answer is posted to this strand, so it cannot come before
      // the timer is there to be cancelled.
      exchange->answered.emplace(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await exchange->answered->async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
    bool keepAlive = header.keep_alive();
    {
      std::lock_guard lock(mutex);
      --unansweredRequests;
      if (shuttingDown) keepAlive = false;
    }
    changed.notify_all();
    common::Status written =
        co_await writeResponse(socket, std::move(*exchange->response), header.version(), keepAlive,
                               header.method() == beast_http::verb::head);
    if (exchange->written) exchange->written(written);
    if (!written || !keepAlive) break;
    // A large request's buffer goes back once it is served.
    if (buffer.size() == 0 && buffer.capacity() > 65536) buffer.shrink_to_fit();
  }
  if (lingering) {
    // The socket moves into shared ownership for the timer that ends the
    // lingering; the map still names its descriptor until it is closed below.
    auto shared = std::make_shared<StrandSocket>(std::move(socket));
    co_await lingerBeforeClose(shared);
    socket = std::move(*shared);
  }
  {
    std::lock_guard lock(mutex);
    connections.erase(id);
    error_code ignored;
    socket.close(ignored);
  }
  changed.notify_all();
}

asio::awaitable<void> Server::State::accept(std::shared_ptr<State> self,
                                            asio::ip::tcp::acceptor acceptor,
                                            common::Status& served) {
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    error_code error;
    StrandSocket socket = co_await acceptor.async_accept(
        asio::make_strand(io), asio::redirect_error(asio::use_awaitable, error));
    std::unique_lock lock(mutex);
    if (shuttingDown) break;
    if (error) {
      if (error == asio::error::interrupted || error == asio::error::connection_aborted ||
          error.value() == EPROTO) {
        continue;
      }
      if (error.value() == EMFILE || error.value() == ENFILE || error.value() == ENOBUFS ||
          error.value() == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to end.
        lock.unlock();
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        continue;
      }
      served = error.category() == asio::error::get_system_category()
                   ? common::Error::fromErrno(error.value(), "accept")
                   : common::Error("accept: " + error.message());
      break;
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    std::uint64_t id = nextConnection++;
    connections.emplace(id, Connection{socket.native_handle()});
    lock.unlock();
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serveConnection(self, id, std::move(socket)), asio::detached);
  }
  {
    std::lock_guard lock(mutex);
    error_code ignored;
    acceptor.release(ignored);  // the descriptor is closed below, under the lock
    ::close(listenerFd);
    listenerFd = -1;
    serving = false;
  }
  changed.notify_all();
}

Server::Server(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {
  // One thread per core carries every client, so a scrape load can use the
  // whole machine, as a thread per client could, while the thread count
  // stays fixed whatever the clients do. They start here, so that serving
  // begins at once.
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  for (unsigned i = 0; i < count; ++i) {
    state_->threads.emplace_back([state = state_.get()] { state->io.run(); });
  }
}

Server::~Server() { abandon(); }

common::Status Server::serve(Listener listener) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return common::Error::fromErrno(errno, "getsockname");
  }
  common::Status served;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shuttingDown) return {};
    if (state_->serving) return common::Error("the server is already serving");
    error_code error;
    asio::ip::tcp::acceptor acceptor(state_->io);
    acceptor.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                    listener.socket.get(), error);
    if (error) return common::Error("serve: " + error.message());
    state_->listenerFd = listener.socket.release();
    state_->serving = true;
    asio::co_spawn(asio::make_strand(state_->io),
                   state_->accept(state_, std::move(acceptor), served), asio::detached);
  }
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->serving; });
  return served;
}

common::Status Server::shutdown(std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(state_->mutex);
  state_->shuttingDown = true;
  if (state_->listenerFd >= 0) {
    // Stops listening at once (new connections are refused) and wakes the
    // accept loop, which then closes the socket.
    ::shutdown(state_->listenerFd, SHUT_RDWR);
  }
  for (auto& [id, connection] : state_->connections) {
    // A client whose first bytes have arrived is no longer idle, even when
    // its task has not looked at them yet.
    int pending = 0;
    bool requestStarted = ::ioctl(connection.fd, FIONREAD, &pending) == 0 && pending > 0;
    if (connection.idle && !requestStarted) ::shutdown(connection.fd, SHUT_RDWR);
  }
  state_->changed.notify_all();
  bool finished =
      state_->changed.wait_until(lock, deadline, [&] { return state_->connections.empty(); });
  if (!finished) {
    return common::Error("time limit passed with " + std::to_string(state_->connections.size()) +
                         " connection(s) still serving a request");
  }
  return {};
}

void Server::abandon() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(state_->mutex);
    state_->shuttingDown = true;
    state_->abandoned = true;
    if (state_->listenerFd >= 0) ::shutdown(state_->listenerFd, SHUT_RDWR);
    for (auto& [id, connection] : state_->connections) ::shutdown(connection.fd, SHUT_RDWR);
    state_->changed.wait(lock, [&] { return state_->unansweredRequests == 0; });
    threads = std::move(state_->threads);
  }
  // Every connection is cut, so each coroutine ends at its next step and the
  // threads run out of work.
  state_->work.reset();
  for (auto& thread : threads) thread.join();
}

}  // namespace http
