/*
 * Drives RequestParser the way a server would and checks its verdicts: the `parse` helper feeds a
 * message in pieces of a chosen size and records the outcome, and `expectSameHoweverCut` repeats
 * that at several piece sizes to compare. Tables then cover the request line, field syntax,
 * message framing, Host, Connection, the body discard limit and chunk framing. Each table row is
 * checked in one piece, and many rows also byte by byte. Some tests call the parser directly to
 * look at how many bytes it takes and how much memory it holds.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace http {
namespace {

// What reading one request came to: the refusal's status (0 when the
// header was taken, or when the connection just ends), whether the header
// was taken and the whole message read, and the request.
struct Parsed {
  unsigned refusedWith = 0;
  bool failed = false;
  // Set the first time headerDone() turns true, together with chunked, keepAlive and a copy of the
  // request, so these survive a later failure in the body.
  bool taken = false;
  bool done = false;
  bool chunked = false;
  bool keepAlive = false;
  Request request;
  std::size_t given = 0;  // bytes handed to the parser
  std::size_t used = 0;   // of which it took
};

// Feeds `bytes` to a parser `piece` bytes at a time, as the server does:
// whatever it does not take before the header ends is given again, and the
// body follows the header (the server answers in between).
Parsed parse(std::string_view bytes, std::size_t piece = std::string_view::npos) {
  RequestParser parser;
  Parsed parsed;
  std::string pending;
  // Removes the taken bytes from `pending`, so anything the parser leaves is given again, joined
  // to the next piece.
  auto parseSome = [&] {
    const std::size_t used = parser.parse(pending);
    parsed.used += used;
    pending.erase(0, used);
    if (parser.headerDone() && !parsed.taken) {
      parsed.taken = true;
      parsed.chunked = parser.chunked();
      parsed.keepAlive = parser.keepAlive();
      parsed.request = parser.request();
    }
  };
  while (!parser.done() && !parser.failed()) {
    // Nothing is left to give and nothing is waiting, so a message that never ends stops here with
    // neither done nor failed set.
    if (bytes.empty() && pending.empty()) break;
    // With the default piece of npos, min gives all of the remaining bytes at once.
    std::size_t take = std::min(piece, bytes.size());
    pending.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    parsed.given += take;
    const bool wasInHeader = !parser.headerDone();
    parseSome();
    // The header is complete: the rest of this piece is the body.
    if (wasInHeader && parser.headerDone() && !pending.empty()) parseSome();
    // Bytes the parser left after the body call lie past the message's end (for example a next
    // request), so feeding stops.
    if (!pending.empty()) break;  // the message ended here
  }
  parsed.failed = parser.failed();
  // refusal() gives nullopt unless the parser failed with a status, so refusedWith stays 0 both
  // for success and for a failure that just ends the connection.
  if (auto refusal = parser.refusal()) parsed.refusedWith = refusal->status;
  parsed.done = parser.done();
  return parsed;
}

// The same bytes give the same verdict in one piece, byte by byte and in
// pieces of a few sizes between.
void expectSameHoweverCut(std::string_view bytes, const Parsed& whole) {
  // 1, 2 and 7 cut the message inside names, delimiters and CRLF pairs, while 4096 is about one
  // read.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    Parsed cut = parse(bytes, piece);
    EXPECT_EQ(cut.refusedWith, whole.refusedWith);
    EXPECT_EQ(cut.failed, whole.failed);
    EXPECT_EQ(cut.taken, whole.taken);
    EXPECT_EQ(cut.done, whole.done);
    EXPECT_EQ(cut.keepAlive, whole.keepAlive);
    // Compares the whole field block, so a difference in a field's bytes or in their order fails
    // too.
    EXPECT_EQ(cut.request.headers.block(), whole.request.headers.block());
    EXPECT_EQ(cut.request.target, whole.request.target);
  }
}

TEST(RequestParser, KeepsTheRequestAsSent) {
  // An unknown token method is accepted, trailing blanks are cut from a value while inner ones
  // stay, an empty value is kept, and a byte above 0x7f is allowed in a value.
  Parsed parsed = parse(
      "BREW /pot?milk=1 HTTP/1.1\r\nHost: h\r\nx-Mixed-Case: a \t b \r\nAccept: */*\r\n"
      "Empty:\r\nLatin: caf\xe9\r\n\r\n");
  ASSERT_TRUE(parsed.taken);
  EXPECT_EQ(parsed.request.method, "BREW");
  EXPECT_EQ(parsed.request.target, "/pot?milk=1");
  ASSERT_EQ(parsed.request.headers.size(), 5u);
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto [name, value] : parsed.request.headers) fields.emplace_back(name, value);
  // Index 1 because Host is field 0.
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>("x-Mixed-Case", "a \t b")));
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>("Empty", "")));
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>("Latin", "caf\xe9")));
  // header() finds a name whatever its case, and gives an empty string when the name is absent.
  EXPECT_EQ(parsed.request.header("X-MIXED-CASE"), "a \t b");
  EXPECT_EQ(parsed.request.header("absent"), "");
}

// Fields cost their own bytes: a block of text, not a pair of strings each.
TEST(RequestParser, ManyEmptyFieldsHoldNoMoreThanTheirBytes) {
  std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n";
  // 175,000 lines of four bytes make 700,000 bytes, under the 1 MiB limit. With Host that is
  // 175,001 fields, each far smaller than a pair of strings would be.
  for (int i = 0; i < 175'000; ++i) request += "a:\r\n";
  request += "\r\n";
  RequestParser parser;
  ASSERT_EQ(parser.parse(request), request.size());
  ASSERT_TRUE(parser.done());
  EXPECT_EQ(parser.request().headers.size(), 175'001u);
  EXPECT_LE(parser.heldBytes(), 2 * request.size());
}

TEST(RequestParser, KeepsFieldsOfAnyLengthUpToTheLimit) {
  // The start line, Host, "X-Long: " and the final CRLFs add 38 bytes, so the largest case totals
  // kHeaderLimit - 62.
  for (std::size_t length : {std::size_t{65'536}, std::size_t{500'000}, kHeaderLimit - 100}) {
    SCOPED_TRACE(length);
    const std::string value(length, 'v');
    for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::string_view::npos}) {
      Parsed parsed = parse("GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + value + "\r\n\r\n", piece);
      ASSERT_TRUE(parsed.taken);
      EXPECT_EQ(parsed.request.header("x-long").size(), length);
    }
  }
}

TEST(RequestParser, WholeHeaderCountsAgainstTheLimitHoweverItArrives) {
  const std::string start = "GET /x HTTP/1.1\r\nHost: h\r\n";
  auto header = [&](std::size_t size) {
    std::string text = start + "X-Pad: ";
    // Pads so the text is exactly `size` bytes, counting the 4 bytes of the last CRLF and the
    // empty line.
    text += std::string(size - text.size() - 4, 'v');
    return text + "\r\n\r\n";
  };
  for (std::size_t piece : {std::size_t{4096}, std::size_t{65536}, std::string_view::npos}) {
    SCOPED_TRACE(piece);
    // A header of exactly kHeaderLimit bytes is taken and one more byte is refused, so the limit
    // is inclusive and counts the final empty line.
    EXPECT_TRUE(parse(header(kHeaderLimit), piece).taken);
    EXPECT_EQ(parse(header(kHeaderLimit + 1), piece).refusedWith, 431u);
    // Many small fields count as one large one does.
    std::string manyFields = start;
    while (manyFields.size() <= kHeaderLimit) manyFields += "a:\r\n";
    EXPECT_EQ(parse(manyFields + "\r\n", piece).refusedWith, 431u);
  }
}

// The parser takes every byte of the header it is given and never needs
// one again, so a header that trickles in costs what it weighs.
TEST(RequestParser, TakesEveryByteBeforeTheHeaderEnds) {
  // "GET /next" follows the header and shows that the parser stops taking bytes at the header's
  // end.
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(5000, 'a') +
                              "\r\n\r\nGET /next";
  RequestParser parser;
  std::size_t at = 0;
  while (!parser.headerDone()) {
    std::size_t used = parser.parse(std::string_view(request).substr(at, 3));
    if (!parser.headerDone()) {
      // Only while the header is unfinished must all 3 bytes be taken; the piece in which it ends
      // may be taken short.
      ASSERT_EQ(used, 3u) << "at " << at;
    }
    // Moves on by what was taken, so bytes the parser left are offered again or stay for the next
    // request.
    at += used;
  }
  EXPECT_EQ(request.substr(at), "GET /next") << "the next request is left alone";
}

TEST(RequestParser, MalformedRequestsAreRefusedAtTheSameByteHoweverCut) {
  struct Case {
    const char* bytes;
    unsigned refusedWith;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"\r\n\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      // A lone LF ends no line: refused as soon as it comes.
      {"GET /ping HTTP/1.1\nHost: x\n\n", 400},
      {"GET /ping HTTP/1.1\r\nHost: x\n\n", 400},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\n", 400},
      {"GET /ping\r\n", 400},
      {"GET /ping\r\nHost: x\r\n\r\n", 400},
      {"GET  /x HTTP/1.1\r\n", 400},
      {"GET /x  HTTP/1.1\r\n", 400},
      {"GET /\x7f HTTP/1.1\r\n", 400},
      {"G(T /x HTTP/1.1\r\n", 400},
      {"GET /x http/1.1\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\n Host: h\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nA: b\x01\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nA: b\rc\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\n: b\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"GET /x HTTP/2.0\r\n", 505},
      {"GET /x HTTP/0.9\r\n", 505},
      {"GET /x HTTP/1.2\r\n", 505},
      {"GET /x HTTP/2.0x\r\n", 505},
      {"GET /x HTTP/1.1x\r\n", 400},
      {"GET /x HTTP/1.0 \r\n", 400},
      {"GET /x HTTP/one\r\n", 400},
      {"GET /x HTTP/11.1\r\n", 400},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.bytes;
    SCOPED_TRACE(bytes);
    Parsed whole = parse(bytes);
    EXPECT_EQ(whole.refusedWith, c.refusedWith);
    // Every row with status 0 is a complete, valid header, so "taken" must hold exactly for those.
    EXPECT_EQ(whole.taken, c.refusedWith == 0);
    expectSameHoweverCut(bytes, whole);
  }
  // A NUL inside a value (the table's literal stops at it).
  static constexpr char kWithNul[] = "GET /x HTTP/1.1\r\nHost: h\r\nA: b\0c\r\n\r\n";
  // sizeof - 1 drops only the array's terminator, so the NUL inside the value reaches the parser.
  EXPECT_EQ(parse(std::string(kWithNul, sizeof kWithNul - 1)).refusedWith, 400u);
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
      {"Transfer-Encoding: gzip;q=1, chunked\r\n", 0, true},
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
      {"Host: h\r\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    Parsed parsed = parse(std::string("POST /x HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n");
    EXPECT_EQ(parsed.refusedWith, c.refusedWith);
    EXPECT_EQ(parsed.taken, c.refusedWith == 0);
    EXPECT_EQ(parsed.chunked, c.chunked);
  }
}

TEST(RequestParser, HostIsOneValidAuthorityRequiredInHttp11) {
  struct Case {
    const char* host;
    bool valid;
  } cases[] = {
      {"example.com", true},     {"example.com:8080", true},   {"127.0.0.1:9999", true},
      {"[::1]:80", true},        {"[v1.fe]", true},            {"a-b_c~d.%41", true},
      {"", true},                {"host:", true},              {"a!$&'()*+,;=b", true},
      {"a b", false},            {"a/b", false},               {"user@a", false},
      {"a:b", false},            {"a:1:2", false},             {"[::1", false},
      {"[::g]", false},          {"[::1]x", false},            {"%4", false},
      {"a?b", false},            {"a#b", false},               {"caf\xe9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(validHost(c.host), c.valid);
    Parsed parsed = parse(std::string("GET /x HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
    EXPECT_EQ(parsed.refusedWith, c.valid ? 0u : 400u);
  }
  // Host is required in HTTP/1.1 and may appear only once, even with the same value. In HTTP/1.0
  // it may be absent, but a duplicate or invalid one is still refused.
  EXPECT_EQ(parse("GET /x HTTP/1.1\r\n\r\n").refusedWith, 400u);
  EXPECT_EQ(parse("GET /x HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n").refusedWith, 400u);
  EXPECT_EQ(parse("GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n").refusedWith, 400u);
  EXPECT_EQ(parse("GET /x HTTP/1.0\r\nHost: a b\r\n\r\n").refusedWith, 400u);
  EXPECT_TRUE(parse("GET /x HTTP/1.0\r\n\r\n").taken);
}

TEST(RequestParser, CloseAnywhereEndsTheConnection) {
  struct Case {
    const char* version;
    const char* fields;
    bool keepAlive;
  } cases[] = {
      {"1.1", "", true},
      {"1.0", "", false},
      {"1.0", "Connection: keep-alive\r\n", true},
      {"1.0", "Connection: Keep-Alive\r\n", true},
      {"1.1", "Connection: close\r\n", false},
      {"1.1", "Connection: CLOSE\r\n", false},
      {"1.0", "Connection: keep-alive, close\r\n", false},
      {"1.0", "Connection: close, keep-alive\r\n", false},
      {"1.0", "Connection: keep-alive\r\nConnection: close\r\n", false},
      {"1.1", "Connection: keep-alive\r\nConnection: upgrade,  close \r\n", false},
      {"1.1", "Connection: ,,close,\r\n", false},
      {"1.1", "Connection: closed\r\n", true},
      {"1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.fields);
    Parsed parsed = parse(std::string("GET /x HTTP/") + c.version + "\r\nHost: h\r\n" + c.fields +
                          "\r\n0\r\n\r\n");
    ASSERT_TRUE(parsed.taken);
    EXPECT_EQ(parsed.keepAlive, c.keepAlive);
  }
}

TEST(RequestParser, BodyIsDroppedUpToTheLimit) {
  const std::string start = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string fits = std::string(kBodyDiscardLimit, 'b');
  // A body of exactly kBodyDiscardLimit bytes is dropped and the message is done; one byte more
  // fails with no answer owed.
  Parsed within = parse(start + "Content-Length: " + std::to_string(fits.size()) + "\r\n\r\n" + fits);
  EXPECT_TRUE(within.done);
  Parsed over = parse(start + "Content-Length: " + std::to_string(fits.size() + 1) + "\r\n\r\n" +
                      fits + "b");
  EXPECT_TRUE(over.failed);
  EXPECT_EQ(over.refusedWith, 0u) << "a body past the limit ends the connection without a refusal";
  // Chunk framing and trailer fields count too, so tiny chunks cannot
  // stretch the limit.
  std::string chunks = start + "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 10 bytes carrying 1 data byte, so 32,768 chunks carry 32,768 data bytes but
  // 327,680 counted bytes, past the 262,144 limit. No last chunk is sent, so the failure comes
  // from the count.
  for (std::uint64_t i = 0; i < kBodyDiscardLimit / 8; ++i) chunks += "1;e=x\r\nb\r\n";
  Parsed chunkedOver = parse(chunks);
  EXPECT_TRUE(chunkedOver.failed);
  EXPECT_EQ(chunkedOver.refusedWith, 0u);
  expectSameHoweverCut(chunks, chunkedOver);
  // The chunk data is empty; only the 256 KiB trailer field puts the body past the limit.
  Parsed trailerOver = parse(start + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: " +
                             std::string(kBodyDiscardLimit, 't') + "\r\n\r\n");
  EXPECT_TRUE(trailerOver.failed);
}

TEST(RequestParser, ChunkedBodiesAreFramedStrictly) {
  struct Case {
    std::string body;
    bool valid;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", true},
      {"5;a=b;c\r\nhello\r\n0\r\n\r\n", true},
      {"5 ; a = \"q\\\"uo;ted\" ; c\r\nhello\r\n0;last\r\n\r\n", true},
      {"A\r\n0123456789\r\n0\r\nTrailer: x\r\nOther:\r\n\r\n", true},
      {"5\r\nhello\r\n0\r\nTrailer : x\r\n\r\n", false},
      {"5\r\nhelloX\r\n0\r\n\r\n", false},
      {"5\nhello\r\n0\r\n\r\n", false},
      {"x\r\n", false},
      {"\r\n", false},
      {"5;\r\nhello\r\n", false},
      {"5;a=\r\nhello\r\n", false},
      {"5;a=\"open\r\nhello\r\n", false},
      {"5;a b\r\nhello\r\n", false},
      {"10000000000000000\r\n", false},
      {"0\r\n folded\r\n\r\n", false},
      // The chunk line is capped.
      {"1;e=\"" + std::string(kChunkLineLimit, 'q') + "\"\r\nb\r\n0\r\n\r\n", false},
      {"1;e=\"" + std::string(kChunkLineLimit - 8, 'q') + "\"\r\nb\r\n0\r\n\r\n", true},
      {"0;e=\"" + std::string(kChunkLineLimit, 'q'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const std::string bytes = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body;
    Parsed parsed = parse(bytes);
    // Every failure here lies in the body, so the header is always taken, and done and failed must
    // be opposites.
    ASSERT_TRUE(parsed.taken);
    EXPECT_EQ(parsed.done, c.valid);
    EXPECT_EQ(parsed.failed, !c.valid);
    expectSameHoweverCut(bytes, parsed);
  }
}

TEST(RequestParser, EmptyLinesAreCountedUpToTheFirstOtherByte) {
  EXPECT_EQ(leadingEmptyLines(""), 0u);
  EXPECT_EQ(leadingEmptyLines("GET"), 0u);
  EXPECT_EQ(leadingEmptyLines("\r\n\r\nGET"), 4u);
  // CR and LF are counted in any order, not only as CRLF pairs.
  EXPECT_EQ(leadingEmptyLines("\n\r"), 2u);
}

}  // namespace
}  // namespace http
