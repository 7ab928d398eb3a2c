#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

namespace http {
namespace {

// What parsing a request's header came to: the refusal's status (0 when
// the header was taken) and, when taken, the request and its framing.
struct Parsed {
  unsigned refusedWith = 0;
  bool taken = false;
  bool chunked = false;
  bool mustClose = false;
  Request request;
};

// Parses `bytes` as the server does: header only, fed in `piece`-sized
// parts to show that where the input is cut does not matter.
Parsed parseHeader(std::string_view bytes, std::size_t piece = 1 << 30) {
  RequestParser parser;
  parser.eager(false);
  std::string buffered;
  boost::system::error_code error;
  while (!parser.is_header_done()) {
    if (bytes.empty()) break;
    std::size_t take = std::min(piece, bytes.size());
    buffered.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    std::size_t used = parser.put(boost::asio::buffer(buffered), error);
    buffered.erase(0, used);
    if (error == boost::beast::http::error::need_more) continue;
    if (error) break;
  }
  Parsed parsed;
  if (error && error != boost::beast::http::error::need_more) {
    auto refusal = refusalFor(error, parser, buffered);
    parsed.refusedWith = refusal ? refusal->status : 0;
    return parsed;
  }
  parsed.taken = parser.is_header_done();
  if (parsed.taken) {
    parsed.chunked = parser.chunked();
    parsed.mustClose = parser.mustClose();
    parsed.request = parser.request();
  }
  return parsed;
}

TEST(RequestParser, KeepsFieldsOfAnyLengthUpToTheLimit) {
  for (std::size_t length : {std::size_t{65'535}, std::size_t{65'536}, std::size_t{500'000},
                             std::size_t{kHeaderLimit - 100}}) {
    SCOPED_TRACE(length);
    const std::string value(length, 'v');
    for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 30}) {
      Parsed parsed = parseHeader("GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + value + "\r\n\r\n", piece);
      ASSERT_TRUE(parsed.taken);
      EXPECT_EQ(parsed.request.header("x-long").size(), length);
    }
  }
  EXPECT_EQ(parseHeader("GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(kHeaderLimit, 'v') +
                        "\r\n\r\n")
                .refusedWith,
            431u);
}

TEST(RequestParser, WholeHeaderCountsAgainstTheLimitHoweverItArrives) {
  std::string manyFields = "GET /x HTTP/1.1\r\nHost: h\r\n";
  const std::string field = "X-Part: " + std::string(60'000, 'v') + "\r\n";
  while (manyFields.size() <= kHeaderLimit) manyFields += field;
  manyFields += "\r\n";
  for (std::size_t piece : {std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 30}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(parseHeader(manyFields, piece).refusedWith, 431u);
  }
  // Just under the limit is taken.
  std::string underLimit = "GET /x HTTP/1.1\r\nHost: h\r\n";
  while (underLimit.size() + field.size() + 2 <= kHeaderLimit) underLimit += field;
  underLimit += "\r\n";
  EXPECT_TRUE(parseHeader(underLimit, 4096).taken);
}

TEST(RequestParser, KeepsTheRequestAsSent) {
  Parsed parsed = parseHeader(
      "BREW /pot?milk=1 HTTP/1.1\r\nHost: h\r\nx-Mixed-Case: a b \r\nAccept: */*\r\n\r\n");
  ASSERT_TRUE(parsed.taken);
  EXPECT_EQ(parsed.request.method, "BREW");
  EXPECT_EQ(parsed.request.target, "/pot?milk=1");
  ASSERT_EQ(parsed.request.headers.size(), 3u);
  EXPECT_EQ(parsed.request.headers[1].first, "x-Mixed-Case");
  EXPECT_EQ(parsed.request.headers[1].second, "a b");
  EXPECT_EQ(parsed.request.header("X-MIXED-CASE"), "a b");
}

TEST(RequestParser, FramingIsCheckedAsRfc9112Asks) {
  struct Case {
    const char* fields;
    unsigned refusedWith;  // 0: taken
    bool chunked;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", 0, true},
      {"Transfer-Encoding: CHUNKED\r\n", 0, true},
      {"Transfer-Encoding: gzip, chunked\r\n", 0, true},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 0, true},
      {"Transfer-Encoding: x-gzip ,deflate, compress,chunked\r\n", 0, true},
      {"Content-Length: 5\r\n", 0, false},
      {"Transfer-Encoding: xchunked\r\n", 501, false},
      {"Transfer-Encoding: identity\r\n", 501, false},
      {"Transfer-Encoding: br, chunked\r\n", 501, false},
      {"Transfer-Encoding: gzip\r\n", 400, false},
      {"Transfer-Encoding: chunked, gzip\r\n", 400, false},
      {"Transfer-Encoding: chunked, chunked\r\n", 400, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400, false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400, false},
      {"Transfer-Encoding: \r\n", 400, false},
      {"Transfer-Encoding: ;x=1\r\n", 400, false},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, false},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400, false},
      {"Host: other\r\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    Parsed parsed = parseHeader(std::string("POST /x HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n");
    EXPECT_EQ(parsed.refusedWith, c.refusedWith);
    EXPECT_EQ(parsed.taken, c.refusedWith == 0);
    EXPECT_EQ(parsed.chunked, c.chunked);
  }
  // Parameters of a coding: either both readings of the field agree that
  // the body is chunked, or the request is refused.
  Parsed withParameter =
      parseHeader("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip;q=1, chunked\r\n\r\n");
  EXPECT_TRUE(withParameter.taken ? withParameter.chunked : withParameter.refusedWith == 400);
}

TEST(RequestParser, HostIsRequiredOnceInHttp11AndAtMostOnceIn10) {
  EXPECT_EQ(parseHeader("GET /x HTTP/1.1\r\n\r\n").refusedWith, 400u);
  EXPECT_EQ(parseHeader("GET /x HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n").refusedWith, 400u);
  EXPECT_EQ(parseHeader("GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n").refusedWith, 400u);
  EXPECT_TRUE(parseHeader("GET /x HTTP/1.0\r\n\r\n").taken);
}

TEST(RequestParser, Http10WithTransferEncodingMustClose) {
  Parsed old = parseHeader("POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(old.taken);
  EXPECT_TRUE(old.mustClose);
  EXPECT_FALSE(parseHeader("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n")
                   .mustClose);
}

TEST(RequestParser, AnotherVersionIsToldSoHoweverTheLineArrives) {
  struct Case {
    const char* line;
    unsigned refusedWith;
  } cases[] = {
      {"GET /x HTTP/2.0\r\n", 505},   {"GET /x HTTP/0.9\r\n", 505},
      {"GET /x HTTP/1.2\r\n", 505},   {"GET /x HTTP/2.0x\r\n", 505},
      {"GET /x HTTP/1.1x\r\n", 400},  {"GET /x HTTP/1.0 \r\n", 400},
      {"GET /x HTTP/one\r\n", 400},   {"GET /x HTTP/11.1\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 30}) {
      EXPECT_EQ(parseHeader(std::string(c.line) + "Host: h\r\n\r\n", piece).refusedWith,
                c.refusedWith);
    }
  }
}

TEST(RequestParser, BodyIsDroppedUpToTheLimit) {
  auto dropped = [](const std::string& request) {
    RequestParser parser;
    parser.eager(true);
    boost::system::error_code error;
    std::size_t used = parser.put(boost::asio::buffer(request), error);
    return std::make_pair(error, used);
  };
  const std::string withinLimit = std::string(kBodyDiscardLimit, 'b');
  auto [fits, usedAll] = dropped("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                 std::to_string(withinLimit.size()) + "\r\n\r\n" + withinLimit);
  EXPECT_FALSE(fits) << fits.message();
  auto [over, used] = dropped("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                              std::to_string(withinLimit.size() + 1) + "\r\n\r\n" + withinLimit +
                              "b");
  EXPECT_EQ(over, boost::beast::http::error::body_limit);
  EXPECT_FALSE(refusalFor(over, RequestParser(), "").has_value())
      << "a body past the limit ends the connection without a refusal";
  // Chunk framing counts too, so tiny chunks cannot stretch the limit.
  std::string chunks = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::uint64_t i = 0; i < kBodyDiscardLimit / 8; ++i) chunks += "1;e=x\r\nb\r\n";
  auto [chunkedOver, chunkedUsed] = dropped(chunks);
  EXPECT_EQ(chunkedOver, boost::beast::http::error::body_limit);
}

TEST(RequestParser, EmptyLinesAreCountedUpToTheFirstOtherByte) {
  EXPECT_EQ(leadingEmptyLines(""), 0u);
  EXPECT_EQ(leadingEmptyLines("GET"), 0u);
  EXPECT_EQ(leadingEmptyLines("\r\n\r\nGET"), 4u);
  EXPECT_EQ(leadingEmptyLines("\n\r"), 2u);
}

}  // namespace
}  // namespace http
