/*
 * Implements a blocking test client that connects to a loopback port, writes raw or composed
 * HTTP/1.1 requests and parses one response at a time with strict syntax checks. Connection owns
 * the socket and a byte buffer that persists between reads, so bytes of a next response that
 * arrive early stay queued. Each read builds a fresh ResponseReader over that buffer. The reader
 * parses the status line, then the fields, picks the body framing from Content-Length,
 * Transfer-Encoding or end of stream, and finally erases what it consumed. Malformed or oversized
 * input throws std::runtime_error.
 */
#include "http/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace http_test {
namespace {

// The largest start line plus fields (and the largest chunk line or trailer
// section) that a response may have: what Beast's parser, which this client
// replaced, allowed.
constexpr std::size_t kHeaderLimit = 8192;
// Cap on any body, 64 MiB. It is checked against Content-Length, against each chunk size as it is
// parsed, against the chunked total, and against data read until close.
constexpr std::uint64_t kBodyLimit = 64 << 20;

// Every parse failure ends here, and callers rely on it never returning; parseContentLength, for
// one, dereferences its result only because invalid input has already thrown.
[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error("reading the response failed: " + why);
}

// The tchar set of the HTTP grammar: digits, ASCII letters and the listed symbols.
bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Reason phrases and field values: visible characters, spaces, tabs and
// obs-text, no other control character.
bool isText(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// ASCII-only lowering that ignores the C locale, so bytes of 0x80 and up pass through unchanged.
char lowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lowerCase(c);
  return lower;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerCase(a[i]) != lowerCase(b[i])) return false;
  }
  return true;
}

std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The elements of a comma-separated list, trimmed; empty ones included.
std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> elements;
  for (;;) {
    std::size_t comma = value.find(',');
    // With no comma, substr(0, npos) takes the whole rest. So "a, ,b" yields "a", "" and "b", and
    // an empty value yields one empty element.
    elements.push_back(trimWhitespace(value.substr(0, comma)));
    if (comma == std::string_view::npos) return elements;
    value.remove_prefix(comma + 1);
  }
}

bool listHasToken(std::string_view value, std::string_view token) {
  for (std::string_view element : listElements(value)) {
    if (equalIgnoringCase(element, token)) return true;
  }
  return false;
}

// Every element of a possibly list-valued Content-Length must agree with the others and with
// `earlier`, the value from a prior field of the same name. For example, "5, 5" gives 5, while "5,
// 6" throws.
std::uint64_t parseContentLength(std::string_view value, std::optional<std::uint64_t> earlier) {
  std::optional<std::uint64_t> length = earlier;
  for (std::string_view element : listElements(value)) {
    if (element.empty()) fail("bad Content-Length");
    std::uint64_t number = 0;
    for (char c : element) {
      // The bound is checked before multiplying. Above (2^64-1-9)/10 another digit could overflow,
      // so such lengths are refused even when the result would fit.
      if (c < '0' || c > '9' || number > (UINT64_MAX - 9) / 10) fail("bad Content-Length");
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length && *length != number) fail("bad Content-Length");
    length = number;
  }
  // listElements returns at least one element, and each element either sets `length` or throws, so
  // `length` holds a value here.
  return *length;
}

// Reads one response out of `buffer` and, as it needs more, the socket.
// Consumed bytes are taken off the front of `buffer` at the end.
class ResponseReader {
 public:
  ResponseReader(int fd, std::string& buffer) : fd_(fd), buffer_(buffer) {}

  // `head` marks a reply to HEAD, which has no body whatever its framing fields say.
  Response read(bool head) {
    Response response;
    bool http11 = readStatusLine(response);
    readFields(response.headers, kHeaderLimit, true);
    framing_.connectionHeader = response.header("connection");
    // Connection must be a list of tokens; empty elements are allowed.
    if (!framing_.connectionHeader.empty()) {
      for (std::string_view element : listElements(framing_.connectionHeader)) {
        if (!element.empty() && !isToken(element)) fail("bad Connection");
      }
    }
    // HTTP/1.1 keeps the connection open unless "close" is listed; HTTP/1.0 closes unless
    // "keep-alive" is listed.
    response.keepAlive = http11 ? !listHasToken(framing_.connectionHeader, "close")
                                : listHasToken(framing_.connectionHeader, "keep-alive");

    bool noBody = head || response.status / 100 == 1 || response.status == 204 ||
                  response.status == 304;
    // The checks run in a set order: a body-less response first, then Content-Length, then
    // chunked; otherwise the body runs until the peer closes.
    if (noBody) {
    } else if (framing_.contentLength) {
      if (*framing_.contentLength > kBodyLimit) fail("the body is over the limit");
      response.body = takeBytes(static_cast<std::size_t>(*framing_.contentLength));
    } else if (framing_.chunked) {
      response.body = readChunks(response.headers);
    } else {
      response.body = readToEnd();
    }
    // Erasing only now keeps position_ and the absolute limits valid during parsing. Bytes past
    // this response stay for the next read.
    buffer_.erase(0, position_);
    return response;
  }

 private:
  struct Framing {
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    std::string connectionHeader;
  };

  // Appends what the socket has; false at its end.
  bool fill() {
    char chunk[65536];
    for (;;) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got == 0) return false;
      // Interrupted calls retry. Other errors, including the EAGAIN that the SO_RCVTIMEO timeout
      // produces, throw with their strerror text.
      if (errno == EINTR) continue;
      fail(std::strerror(errno));
    }
  }

  [[noreturn]] void failAtEnd() const {
    // The buffer holds the whole response from offset 0, so an empty buffer means the peer closed
    // between messages, and a non-empty one means a response was cut short.
    fail(buffer_.empty() ? "end of stream" : "partial message");
  }

  // The next line without its CRLF; the line must end before `limit` (an
  // offset in the buffer, where the response starts at 0).
  std::string takeLine(std::size_t limit) {
    // The search resumes where the last one stopped, so a refill does not rescan bytes already
    // checked.
    std::size_t searched = position_;
    for (;;) {
      std::size_t lineFeed = buffer_.find('\n', searched);
      if (lineFeed != std::string::npos) {
        // Bare LF is rejected: the byte before each line feed must be CR, and a line feed at
        // position_ has no room for one.
        if (lineFeed == position_ || buffer_[lineFeed - 1] != '\r') fail("bad line ending");
        // `limit` is an absolute offset. For headers it is kHeaderLimit from the response start;
        // for chunk lines and trailers it is position_ plus kHeaderLimit.
        if (lineFeed >= limit) fail("header limit exceeded");
        std::string line = buffer_.substr(position_, lineFeed - 1 - position_);
        position_ = lineFeed + 1;
        return line;
      }
      searched = buffer_.size();
      if (buffer_.size() >= limit) fail("header limit exceeded");
      if (!fill()) failAtEnd();
    }
  }

  // Blocks until at least one unread byte exists, so readFields can look for an obs-fold without
  // consuming it.
  char peek() {
    while (position_ >= buffer_.size()) {
      if (!fill()) failAtEnd();
    }
    return buffer_[position_];
  }

  std::string takeBytes(std::size_t count) {
    // position_ never passes buffer_.size(), so this difference is the count of unread bytes.
    while (buffer_.size() - position_ < count) {
      if (!fill()) failAtEnd();
    }
    std::string bytes = buffer_.substr(position_, count);
    position_ += count;
    return bytes;
  }

  // Only for responses without length framing: reads until the peer closes and throws once the
  // unread bytes exceed kBodyLimit.
  std::string readToEnd() {
    while (fill()) {
      if (buffer_.size() - position_ > kBodyLimit) fail("the body is over the limit");
    }
    std::string rest = buffer_.substr(position_);
    position_ = buffer_.size();
    return rest;
  }

  // status-line = HTTP-version SP status-code SP reason-phrase CRLF.
  // Returns whether the version is 1.1.
  bool readStatusLine(Response& response) {
    std::string line = takeLine(kHeaderLimit);
    std::string_view rest = line;
    // 13 characters is the shortest form, "HTTP/1.x NNN " with an empty reason. For example,
    // "HTTP/1.1 200 OK" passes and "HTTP/1.1 200" fails.
    if (rest.size() < 13 || (rest.substr(0, 9) != "HTTP/1.0 " && rest.substr(0, 9) != "HTTP/1.1 ")) {
      fail("bad version");
    }
    for (char c : rest.substr(9, 3)) {
      if (c < '0' || c > '9') fail("bad status");
    }
    if (rest[12] != ' ') fail("bad status");
    if (!isText(rest.substr(13))) fail("bad reason");
    // The three characters are already known to be digits, so stoul gets a value from 0 to 999.
    response.status = static_cast<unsigned>(std::stoul(std::string(rest.substr(9, 3))));
    // Index 7 is the minor version digit.
    return rest[7] == '1';
  }

  // header-field CRLF lines up to an empty line; obs-fold lines join the
  // value before them with a space. The framing fields are checked when
  // `framing` is set (not in a trailer).
  void readFields(std::map<std::string, std::string>& headers, std::size_t limit, bool framing) {
    for (;;) {
      std::string line = takeLine(limit);
      if (line.empty()) return;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos || !isToken(std::string_view(line).substr(0, colon))) {
        fail("bad field");
      }
      std::string name = lowerCase(std::string_view(line).substr(0, colon));
      std::string_view first = std::string_view(line).substr(colon + 1);
      // The raw value is checked before trimming, so control characters are caught even at its
      // edges.
      if (!isText(first)) fail("bad value");
      std::string value(trimWhitespace(first));
      // A line starting with a space or tab continues the field: "X: a\r\n  b\r\n" yields "a b". A
      // whitespace-only continuation adds nothing.
      while (peek() == ' ' || peek() == '\t') {
        std::string folded = takeLine(limit);
        if (!isText(folded)) fail("bad value");
        std::string_view more = trimWhitespace(folded);
        if (more.empty()) continue;
        if (!value.empty()) value += ' ';
        value += more;
      }
      if (framing) checkFraming(name, value);
      // std::map::emplace keeps the first value when a name repeats, but checkFraming has already
      // seen every copy.
      headers.emplace(std::move(name), std::move(value));
    }
  }

  // Content-Length after chunked throws, Transfer-Encoding after either framing field throws, and
  // repeated Content-Length values must agree.
  void checkFraming(const std::string& name, const std::string& value) {
    if (name == "content-length") {
      if (framing_.chunked) fail("bad Content-Length");
      framing_.contentLength = parseContentLength(value, framing_.contentLength);
    } else if (name == "transfer-encoding") {
      if (framing_.chunked || framing_.contentLength) fail("bad Transfer-Encoding");
      // Chunked when it is the last coding, else the body lasts to the end.
      std::vector<std::string_view> codings = listElements(value);
      // Parameters after ';' are cut off the last coding. So "gzip, chunked" sets chunked, while
      // "chunked, gzip" leaves it false and the body is read to the end.
      std::string_view last = codings.back().substr(0, codings.back().find(';'));
      framing_.chunked = equalIgnoringCase(trimWhitespace(last), "chunked");
    }
  }

  // chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF, up to the last
  // chunk (size 0) and its trailer fields, which join the headers.
  std::string readChunks(std::map<std::string, std::string>& headers) {
    std::string body;
    for (;;) {
      std::string line = takeLine(position_ + kHeaderLimit);
      std::size_t digits = 0;
      std::uint64_t size = 0;
      for (; digits < line.size(); ++digits) {
        char c = lowerCase(line[digits]);
        int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) break;
        size = size * 16 + static_cast<std::uint64_t>(value);
        // Checked after each digit, so size never exceeds kBodyLimit before the next multiply and
        // cannot overflow.
        if (size > kBodyLimit) fail("the body is over the limit");
      }
      std::string_view extension = trimWhitespace(std::string_view(line).substr(digits));
      // At least one hex digit is required, and anything after it must be an extension starting
      // with ';'. So "1a;x=y" gives 26 bytes and "1a x" fails.
      if (digits == 0 || (!extension.empty() && extension.front() != ';') || !isText(extension)) {
        fail("bad chunk");
      }
      if (size == 0) break;
      // The limit is tested as a subtraction so the running total stays within kBodyLimit without
      // the sum overflowing.
      if (size > kBodyLimit - body.size()) fail("the body is over the limit");
      body += takeBytes(static_cast<std::size_t>(size));
      if (takeBytes(2) != "\r\n") fail("bad chunk");
    }
    // The trailer skips the framing checks, and its fields join the headers through the same
    // emplace.
    readFields(headers, position_ + kHeaderLimit, false);
    return body;
  }

  int fd_;
  std::string& buffer_;
  // Offset of the next unread byte in buffer_.
  std::size_t position_ = 0;
  Framing framing_;
};

}  // namespace

Connection::Connection(std::uint16_t port, std::chrono::milliseconds receiveTimeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval timeout{};
  timeout.tv_sec = receiveTimeout.count() / 1000;
  // The milliseconds are split for timeval; for example, 1500 ms gives 1 s and 500000 µs.
  timeout.tv_usec = (receiveTimeout.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved before close can overwrite it.
    int failure = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(failure));
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::refused(std::uint16_t port) {
  try {
    // Any constructor failure, not only a refusal, counts as refused. The probe closes in its
    // destructor at once.
    Connection probe(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

void Connection::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE. The loop
    // resends after partial writes.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// A fresh reader per response resets the framing state, while buffer_ carries leftover bytes
// across calls.
Response Connection::read(bool head) { return ResponseReader(fd_, buffer_).read(head); }

Response Connection::request(std::string_view method, std::string_view target,
                             std::string_view extraHeaders, std::string_view body) {
  // The Host header is fixed, and extraHeaders must supply their own CRLF endings.
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders);
  // Content-Length is added only for a non-empty body, so an empty POST carries none.
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  sendRaw(text);
  // Only the exact method string "HEAD" suppresses body parsing.
  return read(method == "HEAD");
}

bool Connection::closedByPeer(std::chrono::milliseconds within) {
  // Unread buffered bytes mean the stream has not ended, so the answer is false.
  if (!buffer_.empty()) return false;
  pollfd entry{fd_, POLLIN, 0};
  // A timeout and a poll error both give false.
  if (::poll(&entry, 1, static_cast<int>(within.count())) <= 0) return false;
  char byte;
  ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
  // A zero-byte recv is an orderly close; a reset also counts as closed.
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace http_test
