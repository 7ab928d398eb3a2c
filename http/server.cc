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
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "common/mutex.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;
// Everything runs on concrete I/O context executors: the type-erased default
// costs a virtual dispatch at every step of every request.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <typename T>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> useAwaitable;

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
// Each worker thread runs an I/O context of its own, and a connection stays
// on one worker from accept to close. So its socket, buffer and parser are
// only ever touched by that thread, with no strand, and the workers share no
// lock on a request's path. Other threads reach a connection in two ways
// only: shutdown(2) on its descriptor (under its worker's `mutex`, which also
// guards its close, so a descriptor number is never hit after reuse) and an
// answer posted to its worker.

struct Server::State {
  explicit State(Handler h) : handler(std::move(h)) {}

  struct Connection {
    int fd;
    bool idle = false;  // waiting for the first byte of a request
  };

  struct Worker {
    // Run by one thread; answers and accepted sockets arrive from others.
    asio::io_context io{1};
    asio::executor_work_guard<Executor> work = asio::make_work_guard(io);
    common::Mutex mutex;
    std::uint64_t nextConnection GUARDED_BY(mutex) = 0;
    std::map<std::uint64_t, Connection> connections GUARDED_BY(mutex);
  };

  const Handler handler;
  std::vector<std::unique_ptr<Worker>> workers;  // fixed by the constructor

  // A connection and a shutdown each write their own side, then read the
  // other's (all sequentially consistent), so that they never both miss
  // each other: a request counted before abandon looked is waited for, and
  // one counted after sees `abandoned`. The same holds for connections.
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> abandoned{false};
  std::atomic<std::size_t> liveConnections{0};
  std::atomic<int> unansweredRequests{0};

  common::Mutex mutex;
  // Signalled when a count above fell during a shutdown, and when serving ended.
  common::CondVar changed;
  std::vector<std::thread> threads GUARDED_BY(mutex);  // joined by abandon
  std::size_t startedWorkers GUARDED_BY(mutex) = 0;     // the first ones of `workers`
  int listenerFd GUARDED_BY(mutex) = -1;
  bool serving GUARDED_BY(mutex) = false;

  // Wakes a shutdown or abandon that waits for the counts; while serving it
  // costs one load.
  void countFell() EXCLUDES(mutex) {
    if (!shuttingDown.load()) return;
    { common::MutexLock lock(mutex); }  // a waiter between its check and its wait
    changed.notifyAll();
  }

  // Starts the next worker's thread, unless the server has been abandoned
  // (whose threads are joined) or every worker runs already.
  bool startWorker() REQUIRES(mutex) {
    if (abandoned.load() || startedWorkers == workers.size()) return false;
    threads.emplace_back([&io = workers[startedWorkers]->io] { io.run(); });
    ++startedWorkers;
    return true;
  }

  // The worker for a new client: the running worker with the fewest
  // clients, or a new one once every running worker has a client. So a
  // session whose clients come one after another runs one worker, and the
  // number grows with concurrent clients up to the cap only.
  std::size_t chooseWorker() EXCLUDES(mutex) {
    common::MutexLock lock(mutex);
    auto clientsOf = [this](std::size_t i) {
      common::MutexLock workerLock(workers[i]->mutex);
      return workers[i]->connections.size();
    };
    std::size_t best = 0, fewest = clientsOf(0);
    for (std::size_t i = 1; i < startedWorkers && fewest > 0; ++i) {
      std::size_t clients = clientsOf(i);
      if (clients < fewest) {
        best = i;
        fewest = clients;
      }
    }
    if (fewest > 0 && startWorker()) best = startedWorkers - 1;
    return best;
  }

  // Gives an accepted client, already counted, to a worker and starts
  // serving it there.
  void admit(std::shared_ptr<State> self, Socket accepted, const asio::ip::tcp& protocol)
      EXCLUDES(mutex);
  Task<void> accept(std::shared_ptr<State> self, Acceptor acceptor, common::Status& served);
  // Waits, idle, for a client's next request; false when the connection
  // is to end instead.
  Task<bool> awaitRequest(Worker& worker, std::uint64_t id, Socket& socket) EXCLUDES(mutex);
  // Hands a request to the handler and writes its answer; false when the
  // connection is to end after it.
  Task<bool> answer(std::shared_ptr<State> self, Socket& socket,
                    const beast_http::request<DiscardBody>& request) EXCLUDES(mutex);
  Task<void> serveConnection(std::shared_ptr<State> self, Worker& worker, std::uint64_t id,
                             Socket socket);
};

namespace {

// One request's answer, shared by the connection and the handler's writer.
// Touched only on the connection's worker.
struct Exchange {
  explicit Exchange(std::shared_ptr<void> owner) : server(std::move(owner)) {}
  // Keeps the server's I/O contexts, which the timer needs, for as long as a
  // handler keeps the writer.
  std::shared_ptr<void> server;
  // Made only when the handler returned without answering (most answer at
  // once); cancelled once `response` is set.
  std::optional<Timer> answered;
  std::optional<Response> response;
  ResponseWriter::WrittenCallback written;
};

// What a handler answers through; its answer goes to the connection's worker.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Executor worker, std::shared_ptr<Exchange> exchange)
      : worker_(std::move(worker)), exchange_(std::move(exchange)) {}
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
    // worker); posted when it answers later from elsewhere.
    asio::dispatch(worker_, [exchange = exchange_, response = std::move(response),
                             written = std::move(written)]() mutable {
      exchange->response = std::move(response);
      exchange->written = std::move(written);
      if (exchange->answered) exchange->answered->cancel();
    });
  }

 private:
  Executor worker_;
  std::shared_ptr<Exchange> exchange_;
  std::atomic<bool> sent_{false};
};

Response refusal(unsigned status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// Writes one answer; the status says whether the client got it.
Task<common::Status> writeResponse(Socket& socket, Response response, unsigned version,
                                              bool keepAlive, bool head) {
  beast_http::response<beast_http::string_body> message;
  message.version(version);
  message.result(response.status);
  message.set(beast_http::field::date, httpDate());
  for (auto& [name, value] : response.headers) message.insert(name, value);
  message.content_length(response.body.size());
  message.keep_alive(keepAlive);
  message.body() = std::move(response.body);
  beast_http::response_serializer<beast_http::string_body> serializer(message);
  // The socket is non-blocking: most answers fit the send buffer and go out
  // at once, and only the rest waits for the reactor, where the serializer
  // takes up from what was sent.
  error_code error;
  if (head) {
    beast_http::write_header(socket, serializer, error);
  } else {
    beast_http::write(socket, serializer, error);
  }
  if (error == asio::error::would_block) {
    if (head) {
      co_await beast_http::async_write_header(socket, serializer,
                                              asio::redirect_error(useAwaitable, error));
    } else {
      co_await beast_http::async_write(socket, serializer,
                                       asio::redirect_error(useAwaitable, error));
    }
  }
  if (error) co_return common::Error("write response: " + error.message());
  co_return common::Status();
}

// Closing a socket with unread input resets the connection, and the reset
// can overtake the refusal just sent. So stop writing, then read and drop
// what the client still sends for a short while.
Task<void> lingerBeforeClose(std::shared_ptr<Socket> socket) {
  error_code error;
  socket->shutdown(asio::socket_base::shutdown_send, error);
  Timer deadline(socket->get_executor(), std::chrono::milliseconds(500));
  deadline.async_wait([socket](error_code expired) {
    if (!expired) socket->cancel(expired);
  });
  char sink[4096];
  while (!error) {
    co_await socket->async_read_some(asio::buffer(sink),
                                     asio::redirect_error(useAwaitable, error));
  }
  deadline.cancel();
}

using Parser = beast_http::request_parser<DiscardBody>;

// What reading one request came to: a request (no error, nothing refused),
// a refusal to send before closing, or an error that ends the connection.
struct ReadOutcome {
  error_code error;
  std::optional<Response> refused;
};

// Reads one request's header and, when it has one, its body.
Task<ReadOutcome> readRequest(Socket& socket, beast::flat_buffer& buffer, Parser& parser) {
  ReadOutcome outcome;
  error_code& error = outcome.error;
  // What has arrived is parsed at once; only a header that is still on its
  // way waits for the reactor, and the parser goes on from where it is.
  beast_http::read_header(socket, buffer, parser, error);
  if (error == asio::error::would_block) {
    co_await beast_http::async_read_header(socket, buffer, parser,
                                           asio::redirect_error(useAwaitable, error));
  }
  auto& header = parser.get();
  if (error) {
    if (error == beast_http::error::header_limit || error == beast_http::error::buffer_overflow) {
      outcome.refused = refusal(431, "431 Request Header Fields Too Large\n");
    } else if (error == beast_http::error::bad_version && namesAnotherVersion(buffer)) {
      outcome.refused = refusal(505, "505 HTTP Version Not Supported\n");
    } else if (isParseError(error)) {
      outcome.refused = refusal(400, "400 Bad Request\n");
    }
  } else if (header.version() == 11 && header.find(beast_http::field::host) == header.end()) {
    outcome.refused = refusal(400, "400 Bad Request: missing required Host header\n");
  } else if (!parser.is_done()) {
    if (header.version() == 11 &&
        beast::iequals(header[beast_http::field::expect], "100-continue")) {
      static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(interim.data(), interim.size()),
                                 asio::redirect_error(useAwaitable, error));
      if (error) co_return outcome;
    }
    co_await beast_http::async_read(socket, buffer, parser,
                                    asio::redirect_error(useAwaitable, error));
    if (error && isParseError(error)) outcome.refused = refusal(400, "400 Bad Request\n");
  }
  co_return outcome;
}

Request requestOf(const beast_http::request_header<>& header) {
  Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  for (const auto& field : header) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

}  // namespace

Task<bool> Server::State::awaitRequest(Worker& worker, std::uint64_t id, Socket& socket) {
  {
    common::MutexLock lock(worker.mutex);
    if (shuttingDown.load()) co_return false;
    worker.connections.at(id).idle = true;
  }
  // Peeking waits for the first byte without taking it into a buffer, and
  // leaves it where a shutdown sees it (FIONREAD) until the flag below is
  // down. (A plain wait for readability can also end on an event that epoll
  // gave before the wait began, and is stale by now.)
  char first;
  error_code error;
  co_await socket.async_receive(asio::buffer(&first, 1), asio::socket_base::message_peek,
                                asio::redirect_error(useAwaitable, error));
  // A shutdown that began meanwhile cut this client unless it had started a
  // request, which is then served.
  common::MutexLock lock(worker.mutex);
  worker.connections.at(id).idle = false;
  co_return !error;
}

Task<bool> Server::State::answer(std::shared_ptr<State> self, Socket& socket,
                                 const beast_http::request<DiscardBody>& request) {
  unansweredRequests.fetch_add(1);
  if (abandoned.load()) {
    unansweredRequests.fetch_sub(1);
    countFell();
    co_return false;
  }
  const Request incoming = requestOf(request);
  auto exchange = std::make_shared<Exchange>(self);
  handler(std::make_shared<ConnectionWriter>(socket.get_executor(), exchange), incoming);
  if (!exchange->response) {
    // A later answer is posted to this worker, so it cannot come before the
    // timer is there to be cancelled.
    exchange->answered.emplace(socket.get_executor(), Timer::time_point::max());
    error_code cancelled;
    co_await exchange->answered->async_wait(asio::redirect_error(useAwaitable, cancelled));
  }
  unansweredRequests.fetch_sub(1);
  countFell();
  bool keepAlive = request.keep_alive() && !shuttingDown.load();
  common::Status written =
      co_await writeResponse(socket, std::move(*exchange->response), request.version(), keepAlive,
                             request.method() == beast_http::verb::head);
  if (exchange->written) exchange->written(written);
  co_return written && keepAlive;
}

Task<void> Server::State::serveConnection(std::shared_ptr<State> self, Worker& worker,
                                          std::uint64_t id, Socket socket) {
  // The buffer never grows past what the header limit needs, so a client
  // costs at most about the header limit, and nothing while idle.
  constexpr std::size_t headerLimit = 1 << 20;
  beast::flat_buffer buffer(headerLimit + 4096);
  bool lingering = false;
  for (;;) {
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();  // an idle client keeps no buffer
      if (!co_await awaitRequest(worker, id, socket)) break;
    } else {
      // A pipelined request is already here and may be read and answered
      // without waiting, so the worker's other clients get their turn first:
      // one client's flood must not hold up another's ping.
      co_await asio::post(socket.get_executor(), useAwaitable);
    }
    Parser parser;
    parser.header_limit(headerLimit);
    // Bodies are dropped as they arrive, so their size needs no bound.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    ReadOutcome read = co_await readRequest(socket, buffer, parser);
    if (read.refused) {
      buffer.clear();
      buffer.shrink_to_fit();
      if (co_await writeResponse(socket, std::move(*read.refused), 11, false, false)) {
        lingering = true;
      }
      break;
    }
    if (read.error || !co_await answer(self, socket, parser.get())) break;
  }
  if (lingering) {
    // The socket moves into shared ownership for the timer that ends the
    // lingering; the map still names its descriptor until it is closed below.
    auto shared = std::make_shared<Socket>(std::move(socket));
    co_await lingerBeforeClose(shared);
    socket = std::move(*shared);
  }
  {
    common::MutexLock lock(worker.mutex);
    worker.connections.erase(id);
    error_code ignored;
    socket.close(ignored);
  }
  liveConnections.fetch_sub(1);
  countFell();
}

void Server::State::admit(std::shared_ptr<State> self, Socket accepted,
                          const asio::ip::tcp& protocol) {
  // The client is chosen a worker now that it is here, so the choice sees
  // the clients that left meanwhile; the socket moves to that worker.
  Worker& worker = *workers[chooseWorker()];
  Socket socket(worker.io.get_executor());
  error_code error;
  if (&worker.io == &accepted.get_executor().context()) {
    socket = std::move(accepted);
  } else {
    int fd = accepted.release(error);
    if (!error) socket.assign(protocol, fd, error);
    if (error && fd >= 0 && !socket.is_open()) ::close(fd);
  }
  if (!error) socket.set_option(asio::ip::tcp::no_delay(true), error);
  // Reads and writes try at once and leave only the rest to the reactor; a
  // blocking socket would hold the worker's thread.
  if (!error) socket.non_blocking(true, error);
  if (error) {
    liveConnections.fetch_sub(1);
    countFell();
    return;  // the socket closes here
  }
  std::uint64_t id;
  {
    common::MutexLock lock(worker.mutex);
    id = worker.nextConnection++;
    worker.connections.emplace(id, Connection{socket.native_handle()});
  }
  asio::co_spawn(worker.io, serveConnection(self, worker, id, std::move(socket)), asio::detached);
}

Task<void> Server::State::accept(std::shared_ptr<State> self, Acceptor acceptor,
                                 common::Status& served) {
  std::chrono::milliseconds backoff{0};
  Timer pause(acceptor.get_executor());
  error_code error;
  const asio::ip::tcp protocol = acceptor.local_endpoint(error).protocol();
  for (;;) {
    Socket socket = co_await acceptor.async_accept(asio::redirect_error(useAwaitable, error));
    if (shuttingDown.load()) break;
    if (error) {
      if (error == asio::error::interrupted || error == asio::error::connection_aborted ||
          error.value() == EPROTO) {
        continue;
      }
      if (error.value() == EMFILE || error.value() == ENFILE || error.value() == ENOBUFS ||
          error.value() == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to end.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(useAwaitable, error));
        continue;
      }
      served = error.category() == asio::error::get_system_category()
                   ? common::Error::fromErrno(error.value(), "accept")
                   : common::Error("accept: " + error.message());
      break;
    }
    backoff = std::chrono::milliseconds(0);
    liveConnections.fetch_add(1);
    if (shuttingDown.load()) {
      liveConnections.fetch_sub(1);
      countFell();
      break;
    }
    admit(self, std::move(socket), protocol);
  }
  {
    common::MutexLock lock(mutex);
    error_code ignored;
    acceptor.release(ignored);  // the descriptor is closed here, under the lock
    ::close(listenerFd);
    listenerFd = -1;
    serving = false;
  }
  changed.notifyAll();
}

Server::Server(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {
  // Up to one worker per core carries every client, so a scrape load can
  // use the whole machine, as a thread per client could, while the thread
  // count never follows the clients. The first one starts here, so that
  // serving begins at once; the others start as concurrent clients need them.
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  for (unsigned i = 0; i < count; ++i) state_->workers.push_back(std::make_unique<State::Worker>());
  common::MutexLock lock(state_->mutex);
  state_->startWorker();
}

Server::~Server() { abandon(); }

common::Status Server::serve(Listener listener) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return common::Error::fromErrno(errno, "getsockname");
  }
  common::Status served;
  common::MutexLock lock(state_->mutex);
  if (state_->shuttingDown.load()) return {};
  if (state_->serving) return common::Error("the server is already serving");
  asio::io_context& io = state_->workers.front()->io;
  error_code error;
  Acceptor acceptor(io.get_executor());
  acceptor.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                  listener.socket.get(), error);
  if (error) return common::Error("serve: " + error.message());
  state_->listenerFd = listener.socket.release();
  state_->serving = true;
  asio::co_spawn(io, state_->accept(state_, std::move(acceptor), served), asio::detached);
  while (state_->serving) state_->changed.wait(state_->mutex);
  return served;
}

common::Status Server::shutdown(std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  State& state = *state_;
  state.shuttingDown.store(true);
  {
    common::MutexLock lock(state.mutex);
    // Stops listening at once (new connections are refused) and wakes the
    // accept loop, which then closes the socket.
    if (state.listenerFd >= 0) ::shutdown(state.listenerFd, SHUT_RDWR);
  }
  for (auto& worker : state.workers) {
    common::MutexLock lock(worker->mutex);
    for (auto& [id, connection] : worker->connections) {
      // A client whose first bytes have arrived is no longer idle, even when
      // its task has not looked at them yet.
      int pending = 0;
      bool requestStarted = ::ioctl(connection.fd, FIONREAD, &pending) == 0 && pending > 0;
      if (connection.idle && !requestStarted) ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
  common::MutexLock lock(state.mutex);
  while (state.liveConnections.load() != 0 && state.changed.waitUntil(state.mutex, deadline)) {
  }
  std::size_t left = state.liveConnections.load();
  if (left != 0) {
    return common::Error("time limit passed with " + std::to_string(left) +
                         " connection(s) still serving a request");
  }
  return {};
}

void Server::abandon() {
  State& state = *state_;
  state.shuttingDown.store(true);
  state.abandoned.store(true);
  {
    common::MutexLock lock(state.mutex);
    if (state.listenerFd >= 0) ::shutdown(state.listenerFd, SHUT_RDWR);
  }
  for (auto& worker : state.workers) {
    common::MutexLock lock(worker->mutex);
    for (auto& [id, connection] : worker->connections) ::shutdown(connection.fd, SHUT_RDWR);
  }
  std::vector<std::thread> threads;
  {
    common::MutexLock lock(state.mutex);
    while (state.unansweredRequests.load() != 0) state.changed.wait(state.mutex);
    threads = std::move(state.threads);
  }
  // Every connection is cut, so each coroutine ends at its next step and the
  // threads run out of work.
  for (auto& worker : state.workers) worker->work.reset();
  for (auto& thread : threads) thread.join();
}

}  // namespace http
