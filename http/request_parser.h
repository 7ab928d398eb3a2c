#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/types.h"

namespace http {

// The most a request's start line and header fields may take together; a
// longer header is answered 431.
inline constexpr std::uint32_t kHeaderLimit = 1 << 20;

// A body that nobody reads is dropped after the answer so that the
// connection can go on, but only this much of it: a longer one ends the
// connection instead (as Go's server does, with the same amount).
inline constexpr std::uint64_t kBodyDiscardLimit = 256 << 10;

// Parses one request into a Request, keeping fields of any length up to the
// header limit (Beast's own field container holds at most 64 KiB per
// field and throws beyond that), counting the whole header against that
// limit however it arrives, and checks the framing that RFC 9112 asks
// a server to check: one Host field (and one at all in HTTP/1.1), and a
// Transfer-Encoding whose codings are known and end in a single chunked.
// The body is counted and dropped, never stored; past kBodyDiscardLimit
// the parse fails with error::body_limit. Trailer fields are checked by the
// underlying parser and dropped. Nothing here throws but std::bad_alloc.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // The request so far; whole once is_header_done().
  const Request& request() const noexcept { return request_; }
  bool isHead() const noexcept { return head_; }
  int version() const noexcept { return version_; }
  // The answer the header's framing calls for instead of serving it, when it
  // was refused (the parse then failed with an error of its own).
  std::optional<Response> refusal() const;
  // True when the connection must close after this request whatever it
  // asked for: an HTTP/1.0 request that carried a Transfer-Encoding.
  bool mustClose() const noexcept { return mustClose_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText,
                       string_view target, int version, error_code& error) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& error) override;
  void on_header_impl(error_code& error) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& error) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions,
                            error_code& error) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body,
                                 error_code& error) override;
  void on_finish_impl(error_code&) override {}

  // Counts the header's bytes against the limit. Beast's own limit applies
  // to what one parse step sees, and the fields it has parsed leave the
  // buffer, so a header arriving in pieces could grow past it field by field.
  void countHeader(std::size_t bytes, error_code& error);
  // Counts dropped body bytes (and chunk framing) against the limit.
  void discard(std::uint64_t bytes, error_code& error);
  // `text` is a literal: a parser lives in every idle client's task, so it
  // keeps no more than it must.
  void refuse(unsigned status, const char* text, error_code& error);

  Request request_;
  bool head_ = false;
  int version_ = 0;
  int hosts_ = 0;
  // The Transfer-Encoding fields, in order, as one list.
  bool transferEncoding_ = false;
  std::string transferCodings_;
  bool mustClose_ = false;
  unsigned refusedWith_ = 0;
  const char* refusedText_ = nullptr;
  std::size_t headerBytes_ = 0;
  std::uint64_t discarded_ = 0;
};

// The answer owed to a client whose request could not be read because of
// `error`, or nullopt when the connection just ends (the client left, or
// the body it was dropping went past the limit). `buffered` is what was
// read and not yet parsed, to tell a newer HTTP version from a malformed one.
std::optional<Response> refusalFor(const boost::system::error_code& error,
                                   const RequestParser& parser, std::string_view buffered);

// How many bytes at the start of `bytes` are CR or LF. A server ignores
// empty lines before a request line (RFC 9112, section 2.2).
std::size_t leadingEmptyLines(std::string_view bytes) noexcept;

// ASCII letters compared without regard to case, as field names and
// tokens are.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// A plain-text answer of the layer's own (refusals, failures).
Response plainAnswer(unsigned status, std::string text);

}  // namespace http
