#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/types.h"

namespace http {

// The most a request's start line and header fields may take together,
// counted as received (line breaks and blanks included); a longer header is
// answered 431.
inline constexpr std::size_t kHeaderLimit = 1 << 20;

// A body that nobody reads is dropped after the answer so that the
// connection can go on, but only this much of it (framing and trailer
// fields included): a longer one ends the connection instead (as Go's
// server does, with the same amount).
inline constexpr std::uint64_t kBodyDiscardLimit = 256 << 10;

// The longest line a chunked body may frame a chunk with (its size and
// extensions); nobody reads extensions, so a longer line is refused rather
// than carried.
inline constexpr std::size_t kChunkLineLimit = 4096;

// Reads one request, as strictly as RFC 9112 asks, from bytes given in
// pieces of any size: a state machine that takes every byte it is given
// (until the header ends, then until the message does) and never looks at
// one again, so the same bytes give the same verdict however they are cut,
// and parsing costs what was received. The header's fields go into one
// block (HeaderFields), so what a request holds is about what it sent.
//
// Checked here: the request line (a token method, a target of visible
// characters, HTTP/1.0 or 1.1; another version is 505), field syntax (no
// blank before the colon, no folded lines, no control characters; a line
// ends in CRLF), one Host field with a valid authority (exactly one in
// HTTP/1.1), one Content-Length of digits, a Transfer-Encoding whose
// codings are known and end in a single chunked and that comes without a
// Content-Length, the chunked framing with its extensions and trailer
// fields. The body is counted and dropped, never stored. Nothing here
// throws but std::bad_alloc. Not thread-safe.
class RequestParser {
 public:
  // Takes the next bytes the client sent; returns how many belong to this
  // request. Before the header is complete it takes all of them, unless the
  // header ends (or fails) among them; once the header is complete it takes
  // the body up to the message's end. Empty lines before the request line
  // are skipped. Takes nothing once failed or done.
  std::size_t parse(std::string_view bytes);

  // True once a byte of the request line has come (empty lines before it
  // do not count).
  bool started() const noexcept { return stage_ != Stage::beforeRequest; }
  bool headerDone() const noexcept { return stage_ >= Stage::body && !failed(); }
  bool done() const noexcept { return stage_ == Stage::done; }
  bool failed() const noexcept { return stage_ == Stage::failed; }

  // The request so far; whole once headerDone().
  const Request& request() const noexcept { return request_; }
  bool isHead() const noexcept { return request_.method == "HEAD"; }
  int version() const noexcept { return version_; }
  bool chunked() const noexcept { return chunked_; }
  // The announced body length (none when chunked or without a body).
  std::optional<std::uint64_t> contentLength() const noexcept { return contentLength_; }
  // Whether the connection may go on after this request's answer, as its
  // version and Connection fields ask ("close" in any field wins); never
  // after an HTTP/1.0 request that carried a Transfer-Encoding, nor after
  // a body announced longer than kBodyDiscardLimit.
  bool keepAlive() const noexcept;

  // Once failed: the answer owed to the client (400, 431, 501, 505), or
  // nullopt when the connection just ends (a body to drop past the limit).
  // A failure inside the body comes after the answer, so a server can only
  // close then.
  std::optional<Response> refusal() const;

  // The memory this request holds: its method, target, fields and notes.
  std::size_t heldBytes() const noexcept;

 private:
  enum class Stage {
    beforeRequest,
    method,
    target,
    version,
    requestLineEnd,
    fieldStart,
    fieldName,
    valueStart,
    value,
    fieldEnd,
    headerEnd,
    // From here on the header is complete.
    body,
    chunkSize,
    chunkExtension,
    chunkLineEnd,
    chunkData,
    chunkDataEnd,
    chunkDataLineEnd,
    trailerStart,
    trailerName,
    trailerValue,
    trailerLineEnd,
    trailerEnd,
    done,
    failed,
  };
  // Where in a chunk extension the parser is:
  // *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
  enum class Extension { beforeSemicolon, beforeName, name, afterName, beforeValue, token, quoted, quotedPair };

  std::size_t parseHeader(std::string_view bytes);
  std::size_t parseBody(std::string_view bytes);
  // The checks once a field's line is complete, and once the header is.
  void finishField();
  void finishHeader();
  // Where a chunk extension goes with `c`; false when `c` cannot come there.
  bool extensionTakes(unsigned char c);
  // Fails the request; `status` 0 means the connection just ends. `text`
  // is a literal: a parser lives in every client's task while it sends.
  void fail(unsigned status, const char* text);

  Stage stage_ = Stage::beforeRequest;
  Request request_;
  int version_ = 0;
  char versionText_[8] = {};
  std::size_t versionLength_ = 0;
  std::size_t headerBytes_ = 0;
  // Where the field being read starts in the block, its ':' and the end
  // of its value without trailing blanks.
  std::size_t fieldStart_ = 0;
  std::size_t valueEnd_ = 0;

  int hosts_ = 0;
  bool transferEncoding_ = false;
  std::string transferCodings_;  // every Transfer-Encoding field, as one list
  bool chunked_ = false;
  std::optional<std::uint64_t> contentLength_;
  bool closeAsked_ = false;
  bool keepAliveAsked_ = false;
  bool mustClose_ = false;

  std::uint64_t bodyLeft_ = 0;  // of the Content-Length body or the chunk
  std::uint64_t discarded_ = 0;
  std::size_t chunkLine_ = 0;
  bool chunkSizeDigits_ = false;
  Extension extension_ = Extension::beforeSemicolon;

  unsigned refusedWith_ = 0;
  const char* refusedText_ = nullptr;
};

// How many bytes at the start of `bytes` are CR or LF. A server ignores
// empty lines before a request line (RFC 9112, section 2.2).
std::size_t leadingEmptyLines(std::string_view bytes) noexcept;

// Whether `value` is a Host field's value that RFC 9112 accepts: an
// authority without user information (reg-name, IPv4 address or IP
// literal, then an optional ":port"), or nothing.
bool validHost(std::string_view value) noexcept;

// A plain-text answer of the layer's own (refusals, failures).
Response plainAnswer(unsigned status, std::string text);

}  // namespace http
