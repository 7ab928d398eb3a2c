// A test tool: reads one client's bytes on standard input and prints what
// the server makes of them, one line each, as the server reads them (the
// header parsed, refused or taken; the body dropped while the connection
// may go on): "request METHOD TARGET keep" (or "close"), then at most one of
// "refused STATUS", "body-failed", "incomplete" (the bytes ended inside a
// request) or "end". The differential test compares this with another
// parser's reading of the same bytes.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "http/request_parser.h"

namespace {

std::string readAll(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string verdicts(std::string_view bytes) {
  std::string out;
  for (;;) {
    http::RequestParser parser;
    bytes.remove_prefix(parser.parse(bytes));
    if (parser.failed()) return out + "refused " + std::to_string(parser.refusal()->status) + "\n";
    if (!parser.headerDone()) return out + (parser.started() ? "incomplete\n" : "end\n");
    const http::Request& request = parser.request();
    out += "request " + request.method + " " + request.target +
           (parser.keepAlive() ? " keep\n" : " close\n");
    if (!parser.keepAlive()) return out;
    bytes.remove_prefix(parser.parse(bytes));
    if (parser.failed()) return out + "body-failed\n";
    if (!parser.done()) return out + "incomplete\n";
  }
}

}  // namespace

int main() {
  const std::string out = verdicts(readAll(0));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
