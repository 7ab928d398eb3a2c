// One client's bytes read as the server reads them: empty lines skipped,
// each request's header parsed (RequestParser), refused or taken, its body
// dropped, until a refusal or the end of the connection. Properties:
// - nothing escapes as an exception (an escape fails the run with its text);
// - where the bytes are cut into reads does not change what is read: the
//   same bytes in one read and in reads of the chosen size give the same
//   requests, and both end cleanly or both fail (the status of a refusal
//   may differ: once a header is incomplete, Beast waits for its end before
//   it looks at the start line again, so a bad version followed by junk is
//   505 at once but 431 when it arrives byte by byte);
// - a refusal is one of 400, 431, 501, 505;
// - a request taken has at most one Host field (exactly one in HTTP/1.1),
//   and if it has a Transfer-Encoding, its codings end in the one chunked,
//   which is also how its body was framed.
//
// Input: the first byte chooses the size of the reads (0 for reads as large
// as the server's); the rest are the client's bytes, where 0xFF followed by two
// bytes N stands for N * 16 bytes of 'v', so that short inputs can hold
// fields far longer than 64 KiB. The bytes are cut off a little past the
// header limit, where nothing new happens.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"

namespace {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// A connection that hands out the client's bytes `piece` at a time.
struct PiecewiseStream {
  std::string_view rest;
  std::size_t piece;

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& error) {
    if (rest.empty()) {
      error = boost::asio::error::eof;
      return 0;
    }
    error = {};
    auto first = *boost::asio::buffer_sequence_begin(buffers);
    std::size_t count = std::min({first.size(), piece, rest.size()});
    std::copy_n(rest.data(), count, static_cast<char*>(first.data()));
    rest.remove_prefix(count);
    return count;
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code error;
    std::size_t count = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return count;
  }
};

std::string lowered(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// The codings of every Transfer-Encoding field of `request`, in order.
std::vector<std::string> codingsOf(const http::Request& request, bool& present) {
  std::vector<std::string> codings;
  present = false;
  for (const auto& [name, value] : request.headers) {
    if (lowered(name) != "transfer-encoding") continue;
    present = true;
    std::string_view list = value;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view element = list.substr(0, comma);
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      element = element.substr(0, element.find(';'));
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
        element.remove_prefix(1);
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
        element.remove_suffix(1);
      if (!element.empty()) codings.push_back(lowered(element));
    }
  }
  return codings;
}

void checkTaken(const http::RequestParser& parser) {
  const http::Request& request = parser.request();
  int hosts = 0;
  for (const auto& [name, value] : request.headers) {
    if (lowered(name) == "host") ++hosts;
  }
  check(hosts <= 1, "at most one Host");
  check(parser.version() < 11 || hosts == 1, "HTTP/1.1 has its Host");
  bool present = false;
  std::vector<std::string> codings = codingsOf(request, present);
  if (present) {
    check(!codings.empty() && codings.back() == "chunked", "codings end in chunked");
    check(std::count(codings.begin(), codings.end(), "chunked") == 1, "chunked only once");
    check(parser.chunked(), "the body is framed as chunked");
  }
}

// Reads the connection as the server does; returns a record of what was
// read: each request taken, then the refusal or the way it ended.
std::string readConnection(std::string_view bytes, std::size_t piece) {
  PiecewiseStream stream{bytes, piece};
  boost::beast::flat_buffer buffer(http::kHeaderLimit + 4096);
  std::string record;
  for (;;) {
    if (buffer.size() == 0) {
      error_code error;
      std::size_t got =
          stream.read_some(buffer.prepare(boost::beast::read_size(buffer, 65536)), error);
      if (error) return record + "end\n";
      buffer.commit(got);
    }
    std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(http::leadingEmptyLines(buffered));
    if (buffer.size() == 0) continue;

    http::RequestParser parser;
    error_code error;
    beast_http::read_header(stream, buffer, parser, error);
    if (error) {
      std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto refused = http::refusalFor(error, parser, rest);
      if (!refused) return record + "closed\n";
      const unsigned status = refused->status;
      check(status == 400 || status == 431 || status == 501 || status == 505, "known refusal");
      return record + "refused " + std::to_string(status) + "\n";
    }
    checkTaken(parser);
    const http::Request& request = parser.request();
    record += request.method + " " + request.target;
    for (const auto& [name, value] : request.headers) record += "|" + name + ":" + value;
    record += "\n";
    if (!parser.is_done()) {
      beast_http::read(stream, buffer, parser, error);
      if (error) return record + "body ended the connection\n";
    }
    if (!parser.keep_alive() || parser.mustClose()) return record + "close\n";
  }
}

// The record with its last line, how the connection ended, reduced to
// whether it ended cleanly.
std::string outcomeOf(const std::string& record) {
  std::size_t lastLine = record.rfind('\n', record.size() - 2);
  lastLine = lastLine == std::string::npos ? 0 : lastLine + 1;
  const std::string end = record.substr(lastLine);
  const bool clean = end == "end\n" || end == "close\n";
  return record.substr(0, lastLine) + (clean ? end : "failed\n");
}

std::string expanded(std::string_view input) {
  constexpr std::size_t kEnough = http::kHeaderLimit + 65536;
  std::string bytes;
  for (std::size_t i = 0; i < input.size() && bytes.size() < kEnough; ++i) {
    if (static_cast<unsigned char>(input[i]) == 0xFF && i + 2 < input.size()) {
      const std::size_t count = (static_cast<unsigned char>(input[i + 1]) << 8 |
                                 static_cast<unsigned char>(input[i + 2])) * std::size_t{16};
      bytes.append(std::min(count, kEnough - bytes.size()), 'v');
      i += 2;
    } else {
      bytes.push_back(input[i]);
    }
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes =
      expanded(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // Long inputs are cut into at most about 4096 reads, so that they stay quick.
  const std::size_t piece =
      data[0] == 0 ? std::string_view::npos : std::max<std::size_t>(data[0], bytes.size() / 4096);
  try {
    const std::string whole = outcomeOf(readConnection(bytes, std::string_view::npos));
    const std::string pieces = outcomeOf(readConnection(bytes, piece));
    check(whole == pieces, "the same requests however the bytes are cut");
  } catch (const std::exception& escaped) {
    std::fprintf(stderr, "exception escaped: %s\n", escaped.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "exception of unknown type escaped\n");
    std::abort();
  }
  return 0;
}
