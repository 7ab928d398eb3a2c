// One client's bytes read as the server reads them: each request's header
// parsed (RequestParser), refused or taken, its body dropped while the
// connection may go on, until a refusal or the end of the connection.
// Properties:
// - nothing escapes as an exception (an escape fails the run with its text);
// - where the bytes are cut into reads changes nothing: the same bytes in
//   one read and in reads of the chosen size give the same requests, the
//   same refusal (its status included), and the same fate of the
//   connection after each request (kept or closed);
// - before its header ends, the parser takes every byte it is given, so
//   no byte is ever looked at again;
// - a refusal is one of 400, 431, 501, 505;
// - a request taken has at most one Host field (exactly one in HTTP/1.1),
//   with a valid value; if it has a Transfer-Encoding, its codings end in
//   the one chunked, which is also how its body was framed; a "close" in
//   any Connection field closes the connection after it.
//
// Input: the first byte chooses the size of the reads (0 for reads as large
// as the server's); the rest are the client's bytes, where 0xFF followed by two
// bytes N stands for N * 16 bytes of 'v', so that short inputs can hold
// fields far longer than 64 KiB. The bytes are cut off a little past the
// header limit, where nothing new happens.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"

namespace {

// As much as the server reads at once.
constexpr std::size_t kReadSize = 64 << 10;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

std::string lowered(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// The elements of a comma-separated list, without blanks, in lower case;
// a coding's parameters left off.
void elementsOf(std::string_view list, bool withoutParameters, std::vector<std::string>& into) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (withoutParameters) element = element.substr(0, element.find(';'));
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
      element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
      element.remove_suffix(1);
    if (!element.empty()) into.push_back(lowered(element));
  }
}

void checkTaken(const http::RequestParser& parser) {
  const http::Request& request = parser.request();
  int hosts = 0;
  bool transferEncoding = false;
  std::vector<std::string> codings, connection;
  for (auto [name, value] : request.headers) {
    const std::string lower = lowered(name);
    if (lower == "host") {
      ++hosts;
      check(http::validHost(value), "a Host taken is valid");
    } else if (lower == "transfer-encoding") {
      transferEncoding = true;
      elementsOf(value, true, codings);
    } else if (lower == "connection") {
      elementsOf(value, false, connection);
    }
  }
  check(hosts <= 1, "at most one Host");
  check(parser.version() < 11 || hosts == 1, "HTTP/1.1 has its Host");
  if (transferEncoding) {
    check(!codings.empty() && codings.back() == "chunked", "codings end in chunked");
    check(std::count(codings.begin(), codings.end(), "chunked") == 1, "chunked only once");
    check(parser.chunked(), "the body is framed as chunked");
  }
  if (std::find(connection.begin(), connection.end(), "close") != connection.end()) {
    check(!parser.keepAlive(), "close anywhere closes");
  }
}

// The client's bytes as reads of at most `piece` bytes.
struct Client {
  std::string_view rest;
  std::size_t piece;

  std::string_view read() {
    std::string_view got = rest.substr(0, std::min({piece, kReadSize, rest.size()}));
    rest.remove_prefix(got.size());
    return got;
  }
};

// Gives `parser` what is pending, or the next read, as the server does;
// false when the client has sent everything.
bool feed(http::RequestParser& parser, std::string& pending, Client& client) {
  if (!pending.empty()) {
    pending.erase(0, parser.parse(pending));
    return true;
  }
  const std::string_view fresh = client.read();
  if (fresh.empty()) return false;
  const bool inHeader = !parser.headerDone();
  const std::size_t used = parser.parse(fresh);
  if (inHeader && !parser.headerDone() && !parser.failed()) {
    check(used == fresh.size(), "the header takes every byte it is given");
  }
  pending.assign(fresh.substr(used));
  return true;
}

// Reads the connection as the server does; returns a record of what was
// read: each request taken with the connection's fate after it, then the
// refusal or the way it ended.
std::string readConnection(std::string_view bytes, std::size_t piece) {
  Client client{bytes, piece};
  std::string pending, record;
  for (;;) {
    http::RequestParser parser;
    while (!parser.headerDone() && !parser.failed()) {
      if (!feed(parser, pending, client)) {
        return record + (parser.started() ? "ended in a header\n" : "ended between requests\n");
      }
    }
    if (parser.failed()) {
      auto refused = parser.refusal();
      check(refused.has_value(), "a header that fails is refused");
      const unsigned status = refused->status;
      check(status == 400 || status == 431 || status == 501 || status == 505, "known refusal");
      return record + "refused " + std::to_string(status) + "\n";
    }
    checkTaken(parser);
    const http::Request& request = parser.request();
    record += request.method + " " + request.target;
    for (auto [name, value] : request.headers) {
      record.append("|").append(name).append(":").append(value);
    }
    record += parser.keepAlive() ? " keep\n" : " close\n";
    if (!parser.keepAlive()) return record;
    while (!parser.done() && !parser.failed()) {
      if (!feed(parser, pending, client)) return record + "ended in a body\n";
    }
    if (parser.failed()) {
      return record + (parser.refusal() ? "body refused\n" : "body past the limit\n");
    }
  }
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
    const std::string whole = readConnection(bytes, std::string_view::npos);
    const std::string pieces = readConnection(bytes, piece);
    check(whole == pieces, "the same requests, refusals and connection fates however cut");
  } catch (const std::exception& escaped) {
    std::fprintf(stderr, "exception escaped: %s\n", escaped.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "exception of unknown type escaped\n");
    std::abort();
  }
  return 0;
}
