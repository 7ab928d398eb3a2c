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
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "common/mutex.h"
#include "http/request_parser.h"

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
constexpr asio::use_awaitable_t<Executor> kUseAwaitable;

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

common::Result<Listener> listenOn(const addrinfo& candidate, std::string_view address,
                                  common::Env& env) {
  common::Result<common::UniqueFd> created =
      env.socket(candidate.ai_family, candidate.ai_socktype, candidate.ai_protocol);
  if (!created) return std::move(created).error();
  common::UniqueFd socket = std::move(created).value();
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

std::string httpDate() {
  // Formatting costs more than a clock read; most answers share a second.
  thread_local time_t cachedSecond = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm parts{};
    ::gmtime_r(&now, &parts);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    cached = text;
    cachedSecond = now;
  }
  return cached;
}

std::string_view textOf(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The text of an exception caught by a boundary.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// A pause as the error log names it: "5 ms", "1 s".
std::string describePause(std::chrono::milliseconds pause) {
  return pause.count() % 1000 == 0 ? std::to_string(pause.count() / 1000) + " s"
                                   : std::to_string(pause.count()) + " ms";
}

// A failure of the I/O library's own system calls as an error value.
common::Error ioError(const error_code& error, const std::string& what) {
  return error.category() == asio::error::get_system_category()
             ? common::Error::fromErrno(error.value(), what)
             : common::Error(what + ": " + error.message());
}

}  // namespace

common::Result<Listener> listenTcp(std::string_view address, common::Env& env) {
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
  return listenOn(*chosen, address, env);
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
//
// Failures. Asio and Beast report I/O failures as error codes, and every
// call here takes the error_code form. What may still throw: allocation
// anywhere (std::bad_alloc, also from Asio's operations and coroutine
// frames), a handler (anything), the I/O context's reactor when it cannot
// get its descriptors (boost::system::system_error), and Beast's response
// fields for an oversized value from a handler (std::length_error). Where
// each is caught:
// - a handler's call: answered 500 unless it answered, connection closed
//   after the answer (`answer`);
// - building an answer's message: answered 500 instead (`answer`);
// - anything else on a connection: that connection ends (`serveConnection`);
//   its clean-up is the Admission's destructor, which runs on every exit;
// - admitting one client: that client is turned away, accepting goes on;
// - the accept loop: a shortage of descriptors or memory pauses it and it
//   retries; anything else ends serving as the listener's failure, and the
//   listener is closed on every exit (`accept`);
// - a worker's reactor or thread that cannot be had: an error value, and
//   the client goes to a running worker (`startWorker`);
// - a worker thread's body: whatever reaches it is logged and the worker
//   runs on (`runWorker`).
// Each caught failure is one line on the ErrorLog; none ends the process.

struct Server::State {
  State(Handler h, ErrorLog log, common::Env& e, AcceptPauses pauses)
      : handler(std::move(h)), errorLog(std::move(log)), env(e), acceptPauses(atLeastAMillisecond(pauses)) {}

  // A pause of nothing would turn the accept loop into a spin that logs a
  // line at every turn.
  static AcceptPauses atLeastAMillisecond(AcceptPauses pauses) {
    pauses.first = std::max(pauses.first, std::chrono::milliseconds(1));
    pauses.longest = std::max(pauses.longest, pauses.first);
    return pauses;
  }

  // Where a connection is, as a shutdown sees it: `idle` waits for the
  // first byte of a request and `draining` drops the body of a request that
  // has its answer, so either may be cut; `reading` is a request in progress.
  enum class Phase { reading, idle, draining };

  struct Connection {
    int fd;
    Phase phase = Phase::reading;
  };

  struct Worker {
    // Run by one thread; answers and accepted sockets arrive from others.
    asio::io_context io{1};
    asio::executor_work_guard<Executor> work = asio::make_work_guard(io);
    common::Mutex mutex;
    std::uint64_t nextConnection GUARDED_BY(mutex) = 0;
    std::map<std::uint64_t, Connection> connections GUARDED_BY(mutex);
  };

  class Admission;

  // Counts a request from its handler's call to its answer, for abandon.
  class Unanswered {
   public:
    explicit Unanswered(State& state) noexcept : state_(state) {
      state_.unansweredRequests.fetch_add(1);
    }
    ~Unanswered() {
      state_.unansweredRequests.fetch_sub(1);
      state_.countFell();
    }
    Unanswered(const Unanswered&) = delete;
    Unanswered& operator=(const Unanswered&) = delete;

   private:
    State& state_;
  };

  // What answering one request came to: whether the client got the answer,
  // and whether the connection goes on after it.
  struct Answered {
    bool written = false;
    bool keepAlive = false;
  };

  const Handler handler;
  const ErrorLog errorLog;
  common::Env& env;
  const AcceptPauses acceptPauses;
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
  // Joined by abandon; room for every worker is reserved up front, so that
  // adding a started thread cannot fail and leave it unjoined.
  std::vector<std::jthread> threads GUARDED_BY(mutex);
  std::size_t startedWorkers GUARDED_BY(mutex) = 0;  // the first ones of `workers`
  // After a worker failed to start, the next attempt waits until then, so a
  // lasting shortage costs one attempt and one logged line a second.
  std::chrono::steady_clock::time_point nextWorkerStart GUARDED_BY(mutex){};
  int listenerFd GUARDED_BY(mutex) = -1;
  bool serving GUARDED_BY(mutex) = false;
  std::optional<common::Error> serveFailure GUARDED_BY(mutex);
  Server::ServingEnded servingEnded GUARDED_BY(mutex);  // startServing's, until it runs
  // The accept loop's pause after a shortage; touched on the first worker's
  // thread only.
  std::optional<Timer> acceptPause;

  // Hands `message` to the error log; never throws.
  void report(std::string_view message) noexcept {
    if (!errorLog) return;
    try {
      errorLog(message);
    } catch (...) {
      // A log that fails has nowhere to report to.
    }
  }
  void reportFailure(std::string_view what, const std::exception_ptr& failure) noexcept {
    try {
      report(std::string(what) + ": " + describe(failure));
    } catch (...) {
    }
  }

  // Wakes a shutdown or abandon that waits for the counts; while serving it
  // costs one load.
  void countFell() noexcept EXCLUDES(mutex) {
    if (!shuttingDown.load()) return;
    { common::MutexLock lock(mutex); }  // a waiter between its check and its wait
    changed.notifyAll();
  }

  common::Status startWorker() REQUIRES(mutex);
  void runWorker(Worker& worker) noexcept;
  Worker& chooseWorker() EXCLUDES(mutex);

  // Ends serving: closes the listener (once), wakes serve and reports to
  // startServing's caller.
  void finishServing(std::optional<common::Error> failure) noexcept EXCLUDES(mutex);
  // Wakes the accept loop from its pause after a shortage, so that it sees a
  // shutdown at once.
  void interruptAcceptPause() noexcept;
  // shutdown(2) on the connections that may be cut: every one, or only the
  // idle and draining ones.
  void cutConnections(bool everyOne) noexcept;

  Task<void> accept(std::shared_ptr<State> self, asio::ip::tcp protocol);
  Task<void> acceptClients(std::shared_ptr<State> self, Acceptor& acceptor,
                           asio::ip::tcp protocol, std::optional<common::Error>& failure);
  // Gives an accepted client to a worker and starts serving it there.
  void admit(std::shared_ptr<State> self, common::UniqueFd client, const asio::ip::tcp& protocol);
  // Serves the client's requests until the connection is to end.
  Task<void> serveConnection(Admission admission);
  // Brings the next request's first bytes into `buffer` (empty lines
  // before a request dropped), waiting idle for them when it holds none;
  // false when the connection is to end instead.
  Task<bool> nextRequest(Admission& admission, beast::flat_buffer& buffer);
  // How a connection goes on after one request.
  enum class AfterRequest {
    serveNext,
    close,
    // Closes after a short read of what the client still sends, so that a
    // reset does not overtake the answer (see lingerBeforeClose).
    lingerAndClose,
  };
  // Reads the header of the request that `buffer` begins, answers it (or
  // refuses it) and drops a body that may be dropped.
  Task<AfterRequest> serveRequest(Admission& admission, beast::flat_buffer& buffer);
  // Waits, idle, for a client's next request; false when the connection
  // is to end instead.
  Task<bool> awaitRequest(Admission& admission);
  Task<Answered> answer(Admission& admission, const RequestParser& parser, bool keepAlive);
};

// One client from its accept to its close. Its destructor is the
// connection's one clean-up, on every way out (the end of the connection, a
// failure anywhere in it, a task that never ran): under its worker's lock it
// leaves the worker's map and closes the socket, so no other thread can act
// on the descriptor number once it is free for reuse; then it gives back the
// client's count.
class Server::State::Admission {
 public:
  // Counts the client.
  explicit Admission(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {
    state_->liveConnections.fetch_add(1);
  }
  Admission(Admission&& other) noexcept
      : state_(std::move(other.state_)),
        worker_(std::exchange(other.worker_, nullptr)),
        id_(other.id_),
        socket_(std::move(other.socket_)) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (!state_) return;  // moved from
    if (worker_ != nullptr) {
      common::MutexLock lock(worker_->mutex);
      worker_->connections.erase(id_);
      error_code ignored;
      socket_->close(ignored);
    }
    socket_.reset();
    state_->liveConnections.fetch_sub(1);
    state_->countFell();
  }

  // Moves the accepted client to `worker`'s reactor and enters it in the
  // worker's map, where a shutdown finds it.
  common::Status attach(Worker& worker, common::UniqueFd client, const asio::ip::tcp& protocol) {
    Socket socket(worker.io.get_executor());
    error_code error;
    socket.assign(protocol, client.get(), error);
    if (error) return ioError(error, "register client");
    client.release();
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    // Reads and writes try at once and leave only the rest to the reactor;
    // a blocking socket would hold the worker's thread. (The descriptor is
    // non-blocking already; this tells Asio so.)
    if (!error) socket.non_blocking(true, error);
    if (error) return ioError(error, "set up client");
    const int fd = socket.native_handle();
    socket_.emplace(std::move(socket));
    common::MutexLock lock(worker.mutex);
    id_ = worker.nextConnection++;
    worker.connections.emplace(id_, Connection{fd});
    worker_ = &worker;
    return {};
  }

  State& state() const noexcept { return *state_; }
  const std::shared_ptr<State>& stateHandle() const noexcept { return state_; }
  Socket& socket() noexcept { return *socket_; }

  // Moves the connection to `phase`; false, with nothing changed, when it
  // would become one that a shutdown cuts and the shutdown has begun.
  bool enter(Phase phase) EXCLUDES(worker_->mutex) {
    common::MutexLock lock(worker_->mutex);
    if (phase != Phase::reading && state_->shuttingDown.load()) return false;
    auto found = worker_->connections.find(id_);
    if (found != worker_->connections.end()) found->second.phase = phase;
    return true;
  }

 private:
  std::shared_ptr<State> state_;
  Worker* worker_ = nullptr;
  std::uint64_t id_ = 0;
  std::optional<Socket> socket_;
};

namespace {

// One request's answer, shared by the connection and the handler's writer.
struct Exchange {
  explicit Exchange(std::shared_ptr<void> owner) : server(std::move(owner)) {}
  // Keeps the server's I/O contexts, which the timer needs, for as long as a
  // handler keeps the writer.
  std::shared_ptr<void> server;

  // Set by the writer, from whichever thread answers, before it hands the
  // answer to the connection's worker; read there only.
  std::optional<Response> delivered;
  ResponseWriter::WrittenCallback deliveredWritten;

  // Touched on the connection's worker only. `answered` is made only when
  // the handler returned without answering (most answer at once), and
  // cancelled once `response` is set.
  std::optional<Timer> answered;
  std::optional<Response> response;
  ResponseWriter::WrittenCallback written;

  // Room for the one hand-over of an answer from another thread, so that
  // answering allocates nothing: a ping answered or refused while memory
  // is short (as the session ends) still reaches its connection, and a
  // writer dropped by another thread cannot throw from its destructor.
  alignas(std::max_align_t) unsigned char handOverRoom[192];
  bool handOverRoomTaken = false;  // taken by the sender, given back on the worker
};

template <typename T>
struct HandOverAllocator {
  using value_type = T;
  explicit HandOverAllocator(Exchange* owner) noexcept : exchange(owner) {}
  template <typename U>
  HandOverAllocator(const HandOverAllocator<U>& other) noexcept : exchange(other.exchange) {}

  T* allocate(std::size_t n) {
    if (!exchange->handOverRoomTaken && n * sizeof(T) <= sizeof exchange->handOverRoom &&
        alignof(T) <= alignof(std::max_align_t)) {
      exchange->handOverRoomTaken = true;
      return reinterpret_cast<T*>(exchange->handOverRoom);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t) noexcept {
    if (reinterpret_cast<unsigned char*>(pointer) == exchange->handOverRoom) {
      exchange->handOverRoomTaken = false;
    } else {
      ::operator delete(pointer);
    }
  }
  template <typename U>
  bool operator==(const HandOverAllocator<U>& other) const noexcept {
    return exchange == other.exchange;
  }

  Exchange* exchange;
};

// Runs on the connection's worker: the answer is in.
struct HandOver {
  std::shared_ptr<Exchange> exchange;

  using allocator_type = HandOverAllocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(exchange.get()); }

  void operator()() {
    exchange->response = std::move(exchange->delivered);
    exchange->written = std::move(exchange->deliveredWritten);
    if (exchange->answered) exchange->answered->cancel();
  }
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
    exchange_->delivered.emplace(std::move(response));
    exchange_->deliveredWritten = std::move(written);
    // Inline when the handler answers before it returns (it runs on the
    // worker); posted, in the exchange's own room, when it answers later
    // from elsewhere.
    asio::dispatch(worker_, HandOver{exchange_});
  }

 private:
  Executor worker_;
  std::shared_ptr<Exchange> exchange_;
  std::atomic<bool> sent_{false};
};

using Message = beast_http::response<beast_http::string_body>;

Message messageOf(Response response, unsigned version, bool keepAlive) {
  Message message;
  message.version(version);
  message.result(response.status);
  message.set(beast_http::field::date, httpDate());
  for (auto& [name, value] : response.headers) message.insert(name, value);
  message.content_length(response.body.size());
  message.keep_alive(keepAlive);
  message.body() = std::move(response.body);
  return message;
}

// Writes one answer; the status says whether the client got it.
Task<common::Status> writeMessage(Socket& socket, Message& message, bool head) {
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
                                              asio::redirect_error(kUseAwaitable, error));
    } else {
      co_await beast_http::async_write(socket, serializer,
                                       asio::redirect_error(kUseAwaitable, error));
    }
  }
  if (error) co_return common::Error("write response: " + error.message());
  co_return common::Status();
}

Task<common::Status> writeResponse(Socket& socket, Response response, unsigned version,
                                   bool keepAlive, bool head) {
  Message message = messageOf(std::move(response), version, keepAlive);
  co_return co_await writeMessage(socket, message, head);
}

// Closing a socket with unread input resets the connection, and the reset
// can overtake the answer just sent. So stop writing, then read and drop
// what the client still sends for a short while.
Task<void> lingerBeforeClose(Socket& socket) {
  error_code error;
  socket.shutdown(asio::socket_base::shutdown_send, error);
  // The timer's handler may run after this task is gone; it finds the
  // socket only while the task still reads.
  auto reading = std::make_shared<Socket*>(&socket);
  struct Disarm {
    std::shared_ptr<Socket*>& reading;
    ~Disarm() { *reading = nullptr; }
  } disarm{reading};
  Timer deadline(socket.get_executor(), std::chrono::milliseconds(500));
  deadline.async_wait([reading](error_code expired) {
    if (!expired && *reading != nullptr) (*reading)->cancel(expired);
  });
  char sink[4096];
  while (!error) {
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(kUseAwaitable, error));
  }
  deadline.cancel();
}

// Reads the rest of a request's header. What has arrived is parsed at
// once; only a header that is still on its way waits for the reactor, and
// the parser goes on from where it is.
Task<error_code> readHeader(Socket& socket, beast::flat_buffer& buffer, RequestParser& parser) {
  error_code error;
  beast_http::read_header(socket, buffer, parser, error);
  if (error == asio::error::would_block) {
    co_await beast_http::async_read_header(socket, buffer, parser,
                                           asio::redirect_error(kUseAwaitable, error));
  }
  co_return error;
}

// Reads and drops the rest of a request's body, in the same way.
Task<error_code> dropBody(Socket& socket, beast::flat_buffer& buffer, RequestParser& parser) {
  error_code error;
  beast_http::read(socket, buffer, parser, error);
  if (error == asio::error::would_block) {
    co_await beast_http::async_read(socket, buffer, parser,
                                    asio::redirect_error(kUseAwaitable, error));
  }
  co_return error;
}

// Accept's errors that concern only the client it was about to return
// (accept(2): Linux passes pending network errors of the new connection).
bool clientFailedWhileWaiting(int errnum) {
  switch (errnum) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // a firewall rule refused this connection
      return true;
    default:
      return false;
  }
}

// Accept's errors that last until descriptors or memory free up.
bool outOfResources(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

}  // namespace

common::Status Server::State::startWorker() {
  if (abandoned.load()) return common::Error("the server was abandoned");
  if (startedWorkers == workers.size()) return common::Error("every worker runs already");
  Worker& worker = *workers[startedWorkers];
  // Any I/O object makes the context's reactor, with its descriptors; a
  // failure to get them is then this error rather than a throw at the
  // first socket that a client brings.
  common::Status reactor = env.libraryDescriptors([&worker]() -> common::Status {
    try {
      Timer probe(worker.io.get_executor());
      return {};
    } catch (const boost::system::system_error& failure) {
      return ioError(failure.code(), "I/O context");
    } catch (const std::bad_alloc&) {
      return common::Error::fromErrno(ENOMEM, "I/O context");
    }
  });
  if (!reactor) return reactor;
  common::Result<std::jthread> thread = env.startThread([this, &worker] { runWorker(worker); });
  if (!thread) return std::move(thread).error();
  threads.push_back(std::move(thread).value());
  ++startedWorkers;
  return {};
}

void Server::State::runWorker(Worker& worker) noexcept {
  // Connections and the accept loop catch their own failures; what still
  // reaches here left one handler, and the worker's other clients go on.
  for (;;) {
    try {
      worker.io.run();
      return;
    } catch (...) {
      reportFailure("HTTP worker", std::current_exception());
    }
  }
}

// The worker for a new client: the running worker with the fewest clients,
// or a new one once every running worker has a client. So a session whose
// clients come one after another runs one worker, and the number grows with
// concurrent clients up to the cap only. A worker that cannot start leaves
// the client to the running ones.
Server::State::Worker& Server::State::chooseWorker() {
  std::optional<common::Error> refused;
  std::size_t best = 0;
  {
    common::MutexLock lock(mutex);
    auto clientsOf = [this](std::size_t i) {
      common::MutexLock workerLock(workers[i]->mutex);
      return workers[i]->connections.size();
    };
    std::size_t fewest = clientsOf(0);
    for (std::size_t i = 1; i < startedWorkers && fewest > 0; ++i) {
      std::size_t clients = clientsOf(i);
      if (clients < fewest) {
        best = i;
        fewest = clients;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (fewest > 0 && startedWorkers < workers.size() && !abandoned.load() &&
        now >= nextWorkerStart) {
      common::Status started = startWorker();
      if (started) {
        best = startedWorkers - 1;
      } else {
        nextWorkerStart = now + std::chrono::seconds(1);
        refused = std::move(started).error();
      }
    }
  }
  // Logged outside the lock: the log has a lock of its own.
  if (refused) {
    report("HTTP server: cannot start another worker, the running ones take its clients: " +
           refused->message());
  }
  return *workers[best];
}

void Server::State::finishServing(std::optional<common::Error> failure) noexcept {
  Server::ServingEnded ended;
  common::Status outcome;
  {
    common::MutexLock lock(mutex);
    if (listenerFd >= 0) {
      ::close(listenerFd);
      listenerFd = -1;
    }
    if (failure && !serveFailure) serveFailure = std::move(failure);
    serving = false;
    ended = std::move(servingEnded);
    servingEnded = nullptr;
    // Copying an error shares its text: no memory needed.
    if (serveFailure) outcome = *serveFailure;
  }
  changed.notifyAll();
  if (!ended) return;
  try {
    ended(std::move(outcome));
  } catch (...) {
    reportFailure("HTTP server: reporting the end of serving", std::current_exception());
  }
}

void Server::State::interruptAcceptPause() noexcept {
  try {
    // The timer belongs to the first worker's thread. The handler cannot
    // outlive the state: it runs on, or is destroyed with, its I/O context.
    asio::post(workers.front()->io, [this] {
      if (acceptPause) acceptPause->cancel();
    });
  } catch (...) {
    // Then the pause ends by itself, after at most the longest pause.
  }
}

void Server::State::cutConnections(bool everyOne) noexcept {
  for (auto& worker : workers) {
    common::MutexLock lock(worker->mutex);
    for (auto& [id, connection] : worker->connections) {
      if (!everyOne && connection.phase == Phase::reading) continue;
      if (!everyOne && connection.phase == Phase::idle) {
        // A client whose first bytes have arrived is no longer idle, even
        // when its task has not looked at them yet.
        int pending = 0;
        if (::ioctl(connection.fd, FIONREAD, &pending) == 0 && pending > 0) continue;
      }
      ::shutdown(connection.fd, SHUT_RDWR);
    }
  }
}

Task<void> Server::State::accept(std::shared_ptr<State> self, asio::ip::tcp protocol) {
  Acceptor acceptor(workers.front()->io.get_executor());
  // However the loop ends, the listener closes and serve returns.
  struct Ending {
    State& state;
    Acceptor& acceptor;
    std::optional<common::Error> failure;
    ~Ending() {
      error_code ignored;
      acceptor.release(ignored);  // the descriptor is closed by finishServing, under the lock
      state.finishServing(std::move(failure));
    }
  } ending{*this, acceptor, {}};
  try {
    int fd;
    {
      common::MutexLock lock(mutex);
      fd = listenerFd;
    }
    error_code error;
    acceptor.assign(protocol, fd, error);
    // accept4 below must return at once when no client waits.
    if (!error) acceptor.non_blocking(true, error);
    if (error) {
      ending.failure = ioError(error, "serve");
      co_return;
    }
    // Made here, on the thread that alone touches it.
    acceptPause.emplace(acceptor.get_executor());
    co_await acceptClients(self, acceptor, protocol, ending.failure);
  } catch (...) {
    ending.failure = common::Error("accept: " + describe(std::current_exception()));
  }
}

Task<void> Server::State::acceptClients(std::shared_ptr<State> self, Acceptor& acceptor,
                                        asio::ip::tcp protocol,
                                        std::optional<common::Error>& failure) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    if (shuttingDown.load()) co_return;
    common::Result<common::UniqueFd> accepted = env.accept(acceptor.native_handle(), SOCK_NONBLOCK);
    if (accepted) {
      backoff = std::chrono::milliseconds(0);
      try {
        admit(self, std::move(accepted).value(), protocol);
      } catch (...) {
        reportFailure("HTTP server: a client was turned away", std::current_exception());
      }
      // The first worker's own clients get their turn between accepts.
      co_await asio::post(acceptor.get_executor(), kUseAwaitable);
      continue;
    }
    const int errnum = accepted.error().systemErrno();
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) {
      // Only this thread runs the reactor that reports the listener, so no
      // readiness can pass unseen between the accept above and this wait.
      error_code ignored;
      co_await acceptor.async_wait(asio::socket_base::wait_read,
                                   asio::redirect_error(kUseAwaitable, ignored));
      continue;
    }
    if (clientFailedWhileWaiting(errnum)) continue;
    if (outOfResources(errnum)) {
      // Out of descriptors or memory for now: wait for some to free up, as
      // Go's server does (5 ms doubling up to a second by default).
      if (backoff.count() == 0) {
        report("HTTP server: " + accepted.error().message() + "; accepting again after pauses of " +
               describePause(acceptPauses.first) + " doubling up to " +
               describePause(acceptPauses.longest));
      }
      backoff = std::min(std::max(backoff * 2, acceptPauses.first), acceptPauses.longest);
      acceptPause->expires_after(backoff);
      error_code ignored;
      co_await acceptPause->async_wait(asio::redirect_error(kUseAwaitable, ignored));
      continue;
    }
    if (shuttingDown.load()) co_return;
    failure = std::move(accepted).error();
    co_return;
  }
}

void Server::State::admit(std::shared_ptr<State> self, common::UniqueFd client,
                          const asio::ip::tcp& protocol) {
  Admission admission(self);
  if (shuttingDown.load()) return;
  // The client is chosen a worker now that it is here, so the choice sees
  // the clients that left meanwhile; the socket moves to that worker.
  Worker& worker = chooseWorker();
  common::Status attached = admission.attach(worker, std::move(client), protocol);
  if (!attached) {
    report("HTTP server: a client was turned away: " + attached.error().message());
    return;
  }
  // The admission travels into the task; if the task cannot be made, it is
  // destroyed on the way out and cleans up as always.
  asio::co_spawn(worker.io, serveConnection(std::move(admission)),
                 [state = this](std::exception_ptr failure) {
                   if (failure) state->reportFailure("HTTP connection", failure);
                 });
}

Task<bool> Server::State::awaitRequest(Admission& admission) {
  if (!admission.enter(Phase::idle)) co_return false;
  // Peeking waits for the first byte without taking it into a buffer, and
  // leaves it where a shutdown sees it (FIONREAD) until the phase is back
  // to reading. (A plain wait for readability can also end on an event that
  // epoll gave before the wait began, and is stale by now.)
  char first;
  error_code error;
  co_await admission.socket().async_receive(asio::buffer(&first, 1),
                                            asio::socket_base::message_peek,
                                            asio::redirect_error(kUseAwaitable, error));
  // A shutdown that began meanwhile cut this client unless it had started a
  // request, which is then served.
  admission.enter(Phase::reading);
  co_return !error;
}

Task<Server::State::Answered> Server::State::answer(Admission& admission,
                                                    const RequestParser& parser, bool keepAlive) {
  Socket& socket = admission.socket();
  std::optional<Response> response;
  ResponseWriter::WrittenCallback written;
  {
    Unanswered pending(*this);
    if (abandoned.load()) co_return Answered{};
    auto exchange = std::make_shared<Exchange>(admission.stateHandle());
    bool handlerFailed = false;
    {
      auto writer = std::make_shared<ConnectionWriter>(socket.get_executor(), exchange);
      try {
        handler(writer, parser.request());
      } catch (...) {
        handlerFailed = true;
        reportFailure("HTTP handler", std::current_exception());
      }
      // Unless it answered (or keeps the writer to answer later), a failed
      // handler's client is told so; the connection then ends.
      if (handlerFailed) writer->send(plainAnswer(500, "500 Internal Server Error\n"));
    }
    if (!exchange->response) {
      // A later answer is posted to this worker, so it cannot come before the
      // timer is there to be cancelled.
      exchange->answered.emplace(socket.get_executor(), Timer::time_point::max());
      error_code cancelled;
      co_await exchange->answered->async_wait(asio::redirect_error(kUseAwaitable, cancelled));
    }
    response = std::move(exchange->response);
    written = std::move(exchange->written);
    if (handlerFailed) keepAlive = false;
  }
  keepAlive = keepAlive && !shuttingDown.load();
  std::optional<Message> message;
  try {
    message.emplace(messageOf(std::move(*response), parser.version(), keepAlive));
  } catch (...) {
    // A header the message cannot carry (Beast's fields take at most 64 KiB
    // a value): the answer has not started, so it becomes a 500.
    reportFailure("HTTP handler's answer", std::current_exception());
    keepAlive = false;
  }
  if (!message) {
    message.emplace(messageOf(plainAnswer(500, "500 Internal Server Error\n"), parser.version(),
                              keepAlive));
  }
  common::Status sent = co_await writeMessage(socket, *message, parser.isHead());
  if (written) {
    try {
      written(sent);
    } catch (...) {
      reportFailure("HTTP answer's callback", std::current_exception());
    }
  }
  co_return Answered{sent.ok(), keepAlive};
}

Task<bool> Server::State::nextRequest(Admission& admission, beast::flat_buffer& buffer) {
  Socket& socket = admission.socket();
  for (;;) {
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();  // an idle client keeps no buffer
      if (!co_await awaitRequest(admission)) co_return false;
      // Read as Beast reads: what the buffer has room for, at least 512
      // bytes, so a small request costs a small buffer.
      error_code error;
      const std::size_t got =
          socket.read_some(buffer.prepare(beast::read_size(buffer, 65536)), error);
      if (error == asio::error::would_block) continue;
      if (error) co_return false;
      buffer.commit(got);
    } else {
      // A pipelined request is already here and may be read and answered
      // without waiting, so the worker's other clients get their turn first:
      // one client's flood must not hold up another's ping.
      co_await asio::post(socket.get_executor(), kUseAwaitable);
    }
    buffer.consume(leadingEmptyLines(textOf(buffer)));
    if (buffer.size() != 0) co_return true;
  }
}

Task<Server::State::AfterRequest> Server::State::serveRequest(Admission& admission,
                                                              beast::flat_buffer& buffer) {
  Socket& socket = admission.socket();
  RequestParser parser;
  if (error_code error = co_await readHeader(socket, buffer, parser)) {
    std::optional<Response> refused = refusalFor(error, parser, textOf(buffer));
    if (!refused) co_return AfterRequest::close;
    buffer.clear();
    buffer.shrink_to_fit();
    const bool sent = (co_await writeResponse(socket, std::move(*refused), 11, false, false)).ok();
    co_return sent ? AfterRequest::lingerAndClose : AfterRequest::close;
  }

  // The handler is called now that the header is complete, also when a
  // body is still on its way: no handler reads one, and a ping must not
  // wait for a body that its client never sends.
  const bool bodyLeft = !parser.is_done();
  bool keepAlive = parser.keep_alive() && !parser.mustClose();
  bool dropAfterAnswer = bodyLeft;
  if (bodyLeft) {
    boost::optional<std::uint64_t> length = parser.content_length();
    if (length && *length > kBodyDiscardLimit) {
      // Too much to drop: the answer closes the connection.
      keepAlive = false;
      dropAfterAnswer = false;
    } else if (parser.version() >= 11 &&
               equalsIgnoringCase(parser.request().header("Expect"), "100-continue")) {
      static constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code error;
      co_await asio::async_write(socket, asio::buffer(kInterim.data(), kInterim.size()),
                                 asio::redirect_error(kUseAwaitable, error));
      if (error) co_return AfterRequest::close;
    }
  }
  const Answered answered = co_await answer(admission, parser, keepAlive);
  if (!answered.written) co_return AfterRequest::close;
  if (!answered.keepAlive) co_return bodyLeft ? AfterRequest::lingerAndClose : AfterRequest::close;
  if (dropAfterAnswer) {
    // The request has its answer, so a shutdown may cut it meanwhile.
    if (!admission.enter(Phase::draining)) co_return AfterRequest::lingerAndClose;
    error_code error = co_await dropBody(socket, buffer, parser);
    admission.enter(Phase::reading);
    if (error) {
      co_return error == beast_http::error::body_limit ? AfterRequest::lingerAndClose
                                                       : AfterRequest::close;
    }
  }
  co_return AfterRequest::serveNext;
}

Task<void> Server::State::serveConnection(Admission admission) {
  // Set where the connection ends with the client's input unread.
  bool linger = false;
  try {
    // The buffer never grows past what the header limit needs, so a client
    // costs at most about the header limit, and nothing while idle.
    beast::flat_buffer buffer(kHeaderLimit + 4096);
    while (co_await nextRequest(admission, buffer)) {
      const AfterRequest after = co_await serveRequest(admission, buffer);
      if (after == AfterRequest::serveNext) continue;
      linger = after == AfterRequest::lingerAndClose;
      break;
    }
  } catch (...) {
    reportFailure("HTTP connection", std::current_exception());
  }
  if (linger) {
    try {
      co_await lingerBeforeClose(admission.socket());
    } catch (...) {
      // The connection closes now instead.
    }
  }
}

Server::Server(Handler handler, ErrorLog errorLog, common::Env& env, AcceptPauses acceptPauses)
    : state_(std::make_shared<State>(std::move(handler), std::move(errorLog), env, acceptPauses)) {
  // Up to one worker per core carries every client, so a scrape load can
  // use the whole machine, as a thread per client could, while the thread
  // count never follows the clients. They start as concurrent clients need
  // them, the first one with start or serve.
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  for (unsigned i = 0; i < count; ++i) state_->workers.push_back(std::make_unique<State::Worker>());
  common::MutexLock lock(state_->mutex);
  state_->threads.reserve(count);
}

Server::~Server() { abandon(); }

common::Status Server::start() {
  common::MutexLock lock(state_->mutex);
  if (state_->startedWorkers > 0) return {};
  return state_->startWorker();
}

common::Status Server::serve(Listener listener) {
  State& state = *state_;
  if (state.shuttingDown.load()) return {};
  if (common::Status started = startServing(std::move(listener), {}); !started) return started;
  common::MutexLock lock(state.mutex);
  while (state.serving) state.changed.wait(state.mutex);
  if (state.serveFailure) return *state.serveFailure;
  return {};
}

common::Status Server::startServing(Listener listener, ServingEnded ended) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return common::Error::fromErrno(errno, "getsockname");
  }
  const asio::ip::tcp protocol =
      local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  State& state = *state_;
  {
    common::MutexLock lock(state.mutex);
    if (!state.shuttingDown.load()) {
      if (state.serving) return common::Error("the server is already serving");
      if (state.startedWorkers == 0) {
        common::Status started = state.startWorker();
        if (!started) return common::Error::wrap("start worker: ", std::move(started).error());
      }
      asio::io_context& io = state.workers.front()->io;
      try {
        state.listenerFd = listener.socket.release();
        state.serving = true;
        state.serveFailure.reset();
        state.servingEnded = std::move(ended);
        asio::co_spawn(io, state.accept(state_, protocol), [&state](std::exception_ptr failure) {
          // The loop ends the serving itself; this covers a task that failed
          // before its first step.
          if (failure) state.finishServing(common::Error("accept: " + describe(failure)));
        });
      } catch (...) {
        if (state.listenerFd >= 0) ::close(state.listenerFd);
        state.listenerFd = -1;
        state.serving = false;
        state.servingEnded = nullptr;
        return common::Error("serve: " + describe(std::current_exception()));
      }
      return {};
    }
  }
  if (ended) ended(common::Status());
  return {};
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
  state.interruptAcceptPause();
  state.cutConnections(false);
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
  state.interruptAcceptPause();
  state.cutConnections(true);
  std::vector<std::jthread> threads;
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
