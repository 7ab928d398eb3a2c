/*
 * Turns handler responses into HTTP/1.x heads, writes them to the connection's socket, and carries
 * an answer from any thread back to its worker. ConnectionWriter::send stores the response in the
 * shared Exchange and dispatches a HandOver to the worker. On the worker, HandOver moves the
 * response into place and cancels `answered` to wake the task awaiting it. HandOverAllocator
 * places that handler in the exchange's own handOverRoom, so a hand-over from another thread need
 * not allocate. formatAnswer checks header fields and renders the head; writeAnswer makes one
 * non-blocking attempt and tells the budget what remains while the rest goes out.
 */
#include "http/answer_writer.h"

#include <time.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <stdexcept>

#include "http/admission.h"

namespace http {
namespace {

// A one-slot allocator: the first allocation that fits takes the exchange's room, and any other
// allocation goes to operator new.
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
    // Deallocation decides by address, so memory from operator new is never taken for the room.
    if (reinterpret_cast<unsigned char*>(pointer) == exchange->handOverRoom) {
      exchange->handOverRoomTaken = false;
    } else {
      ::operator delete(pointer);
    }
  }
  // Allocators of one exchange compare equal, so any of them can free what another allocated.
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
  // Asio takes the handler's associated allocator from this when it has to post.
  allocator_type get_allocator() const noexcept { return allocator_type(exchange.get()); }

  void operator()() {
    exchange->response = std::move(exchange->delivered);
    exchange->written = std::move(exchange->deliveredWritten);
    // Cancelling the wait wakes the task that awaits the answer.
    if (exchange->answered) exchange->answered->cancel();
  }
};

// thread_local, so workers share no cache and need no lock.
const std::string& httpDate() {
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
    // tm_wday and tm_mon count from zero and index the name tables; tm_year counts from 1900.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    cached = text;
    cachedSecond = now;
  }
  return cached;
}

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A name and value that a header can carry as they are: anything else
// could end the field, or the header, where the handler did not mean to.
void checkField(std::string_view name, std::string_view value) {
  // The name must be a non-empty token. The value may hold no CR, LF or NUL. The explicit length 3
  // keeps the NUL in the search set.
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar) ||
      value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw std::invalid_argument("an answer's header field cannot carry " +
                                std::string(name.substr(0, 64)));
  }
}

}  // namespace

ConnectionWriter::~ConnectionWriter() {
  // A writer dropped without an answer still sends a default Response, so the connection does not
  // wait for an answer that never comes.
  if (!sent_.load()) send(Response{}, {});
}

void ConnectionWriter::send(Response response, WrittenCallback written) {
  // The exchange lets only the first send win, from whatever thread it comes. Later sends are
  // refused through their callback.
  if (sent_.exchange(true)) {
    if (written) written(common::Error("the answer was already sent"));
    return;
  }
  // These are written before the dispatch that makes them visible to the worker.
  exchange_->delivered.emplace(std::move(response));
  exchange_->deliveredWritten = std::move(written);
  // Inline when the handler answers before it returns (it runs on the
  // worker); posted, in the exchange's own room, when it answers later
  // from elsewhere.
  asio::dispatch(worker_, HandOver{exchange_});
}

Answer formatAnswer(Response response, int version, bool keepAlive, bool headOnly) {
  const unsigned status = response.status;
  const auto reason = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(status));
  // Estimate for a single reservation: 96 bytes cover the fixed lines; each header adds 4 bytes
  // for ": " and CRLF.
  std::size_t size = 96 + reason.size();
  for (const auto& [name, value] : response.headers) {
    // Every field is checked in this first loop, so a bad field throws before any of the head is
    // built.
    checkField(name, value);
    size += name.size() + value.size() + 4;
  }
  Answer answer;
  answer.headOnly = headOnly;
  std::string& head = answer.head;
  head.reserve(size);
  // Only 10 selects HTTP/1.0; any other version is answered as HTTP/1.1.
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  head.append(std::to_string(status)).append(1, ' ').append(reason.data(), reason.size());
  head.append("\r\nDate: ").append(httpDate()).append("\r\n");
  for (const auto& [name, value] : response.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // Derived from the body even when headOnly, so a head-only answer still gives the body's size.
  head.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
  // HTTP/1.1 keeps a connection unless told, HTTP/1.0 closes it unless told.
  if (version == 10 && keepAlive) head.append("Connection: keep-alive\r\n");
  if (version != 10 && !keepAlive) head.append("Connection: close\r\n");
  head.append("\r\n");
  answer.body = std::move(response.body);
  return answer;
}

Task<common::Status> writeAnswer(Server::State::Admission& admission, const Answer& answer,
                                 std::size_t alsoHeld) {
  Socket& socket = admission.socket();
  // Head and body go out in one gather write; for a head-only answer the body buffer is empty.
  std::array<asio::const_buffer, 2> buffers{
      asio::buffer(answer.head),
      asio::buffer(answer.body.data(), answer.headOnly ? 0 : answer.body.size())};
  // The socket is non-blocking: most answers fit the send buffer and go out
  // at once, and only the rest waits for the reactor.
  error_code error;
  std::size_t sent = socket.write_some(buffers, error);
  // Would-block means nothing was sent; the whole answer then takes the asynchronous path below.
  if (error == asio::error::would_block) error = {};
  const std::size_t total = answer.size();
  if (!error && sent < total) {
    // While the client reads, the unsent rest counts against the budget, which may cut this
    // connection. For example, with a 100-byte head, a 1000-byte body and 400 bytes sent, the body
    // buffer skips 300 bytes, the head buffer empties, and the hold is alsoHeld + 700.
    admission.hold(alsoHeld + total - sent);
    if (sent < answer.head.size()) {
      buffers[0] += sent;
    } else {
      buffers[1] += sent - answer.head.size();
      buffers[0] = asio::const_buffer();
    }
    co_await asio::async_write(socket, buffers, asio::redirect_error(kUseAwaitable, error));
    // Once everything is written, only what the caller holds still counts.
    admission.hold(alsoHeld);
  }
  if (error) co_return common::Error("write response: " + error.message());
  co_return common::Status();
}

}  // namespace http
