#include "http/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <limits>

namespace http {
namespace {

namespace beast_http = boost::beast::http;

// The transfer codings of the IANA registry (RFC 9112, section 7); anything
// else, "identity" included, is a coding this server does not implement.
bool knownCoding(std::string_view name) {
  for (std::string_view known : {"chunked", "compress", "deflate", "gzip", "x-compress", "x-gzip"}) {
    if (equalsIgnoringCase(name, known)) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

enum class Framing { chunked, notImplemented, bad };

// The verdict on a Transfer-Encoding list: its codings must all be known,
// and chunked must be the last of them and appear only there.
Framing framingOf(std::string_view codings) {
  bool any = false, chunkedLast = false, badOrder = false;
  while (!codings.empty()) {
    std::size_t comma = codings.find(',');
    std::string_view element = trimmed(codings.substr(0, comma));
    codings.remove_prefix(comma == std::string_view::npos ? codings.size() : comma + 1);
    if (element.empty()) continue;  // a list may have empty elements
    std::string_view name = trimmed(element.substr(0, element.find(';')));
    if (name.empty()) return Framing::bad;
    if (!knownCoding(name)) return Framing::notImplemented;
    if (chunkedLast) badOrder = true;  // something after chunked
    chunkedLast = equalsIgnoringCase(name, "chunked");
    any = true;
  }
  if (!any || badOrder || !chunkedLast) return Framing::bad;
  return Framing::chunked;
}

// The parser takes only HTTP/1.0 and 1.1; a request line whose version is
// well-formed but another ("HTTP/2.0") is told so instead of being called
// malformed. The parser fails as soon as it has the version's eight bytes,
// so only those are looked at, wherever the client's reads were cut.
bool namesAnotherVersion(std::string_view text) {
  std::string_view line = text.substr(0, text.find("\r\n"));
  std::size_t afterMethod = line.find(' ');
  if (afterMethod == std::string_view::npos) return false;
  std::size_t afterTarget = line.find(' ', afterMethod + 1);
  if (afterTarget == std::string_view::npos || line.size() < afterTarget + 9) return false;
  std::string_view version = line.substr(afterTarget + 1, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return false;
  }
  // 1.0 and 1.1 failed for what follows them, not for being another version.
  return !(version[5] == '1' && (version[7] == '0' || version[7] == '1'));
}

bool isParseError(const boost::system::error_code& error) {
  return error.category() == beast_http::make_error_code(beast_http::error::bad_target).category() &&
         error != beast_http::error::end_of_stream && error != beast_http::error::partial_message &&
         error != beast_http::error::body_limit;
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(kHeaderLimit);
  // Bodies are dropped as they arrive; discard() bounds them. (Beast 1.74
  // compares a Content-Length with an unset limit as exceeding it.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(beast_http::verb method, string_view methodText,
                                    string_view target, int version, error_code& error) {
  // "METHOD TARGET HTTP/1.1\r\n"
  countHeader(methodText.size() + target.size() + 12, error);
  if (error) return;
  request_.method.assign(methodText.data(), methodText.size());
  request_.target.assign(target.data(), target.size());
  head_ = method == beast_http::verb::head;
  version_ = version;
}

void RequestParser::on_field_impl(beast_http::field name, string_view nameText,
                                  string_view value, error_code& error) {
  if (is_header_done()) {
    // A trailer field: nobody reads it, but it is part of what the client
    // may make us take in.
    discard(nameText.size() + value.size() + 4, error);
    return;
  }
  // "Name: value\r\n"
  countHeader(nameText.size() + value.size() + 4, error);
  if (error) return;
  if (name == beast_http::field::host && ++hosts_ > 1) {
    refuse(400, "400 Bad Request: more than one Host header\n", error);
    return;
  }
  if (name == beast_http::field::transfer_encoding) {
    if (transferEncoding_) transferCodings_ += ',';
    transferCodings_.append(value.data(), value.size());
    transferEncoding_ = true;
  }
  request_.headers.emplace_back(std::string(nameText.data(), nameText.size()),
                                std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& error) {
  if (version_ >= 11 && hosts_ == 0) {
    refuse(400, "400 Bad Request: missing required Host header\n", error);
    return;
  }
  if (!transferEncoding_) return;
  Framing framing = framingOf(transferCodings_);
  // The body is read by the underlying parser's own reading of the field,
  // which must come to the same verdict, or the two would frame the
  // message differently.
  if (framing == Framing::chunked && !chunked()) framing = Framing::bad;
  switch (framing) {
    case Framing::notImplemented:
      refuse(501, "501 Not Implemented: unsupported transfer encoding\n", error);
      return;
    case Framing::bad:
      refuse(400, "400 Bad Request: chunked must be the last transfer coding, and only there\n",
             error);
      return;
    case Framing::chunked:
      // An HTTP/1.0 recipient may not know chunked framing at all, so what
      // follows this message cannot be trusted to be the next request.
      if (version_ < 11) mustClose_ = true;
      return;
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& error) {
  discard(body.size(), error);
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& error) {
  // The chunk's size line and its closing line break.
  discard(extensions.size() + 5, error);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& error) {
  discard(body.size(), error);
  return body.size();
}

void RequestParser::countHeader(std::size_t bytes, error_code& error) {
  headerBytes_ += bytes;
  if (headerBytes_ > kHeaderLimit) error = beast_http::error::header_limit;
}

void RequestParser::discard(std::uint64_t bytes, error_code& error) {
  discarded_ += bytes;
  if (discarded_ > kBodyDiscardLimit) error = beast_http::error::body_limit;
}

void RequestParser::refuse(unsigned status, const char* text, error_code& error) {
  refusedWith_ = status;
  refusedText_ = text;
  error = beast_http::error::bad_value;
}

std::optional<Response> RequestParser::refusal() const {
  if (refusedWith_ == 0) return std::nullopt;
  return plainAnswer(refusedWith_, refusedText_);
}

std::optional<Response> refusalFor(const boost::system::error_code& error,
                                   const RequestParser& parser, std::string_view buffered) {
  if (std::optional<Response> framing = parser.refusal()) return framing;
  if (error == beast_http::error::header_limit || error == beast_http::error::buffer_overflow) {
    return plainAnswer(431, "431 Request Header Fields Too Large\n");
  }
  if (error == beast_http::error::bad_version && namesAnotherVersion(buffered)) {
    return plainAnswer(505, "505 HTTP Version Not Supported\n");
  }
  if (isParseError(error)) return plainAnswer(400, "400 Bad Request\n");
  return std::nullopt;
}

std::size_t leadingEmptyLines(std::string_view bytes) noexcept {
  std::size_t count = 0;
  while (count < bytes.size() && (bytes[count] == '\r' || bytes[count] == '\n')) ++count;
  return count;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Response plainAnswer(unsigned status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace http
