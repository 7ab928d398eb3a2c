/*
 * Checks cleanPath against a table of paths and their clean forms, and Router::serve against a
 * table of requests. Every request goes to one router with two routes. Each case uses a fresh
 * RecordingWriter, which keeps the response the router or a handler sent. The test checks its
 * status and Location header, along with the handler-and-method string that the route's lambda
 * left in `reached`.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <optional>

namespace http {
namespace {

// Names that only begin or end with dots, such as "..a" and "c.", are ordinary segments. ".."
// never climbs above the root.
TEST(CleanPath, Table) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/ping", "/ping"},
      {"/ping/", "/ping/"},
      {"//ping", "/ping"},
      {"/ping//", "/ping/"},
      {"///a//b///c", "/a/b/c"},
      {"/./ping", "/ping"},
      {"/ping/.", "/ping"},
      {"/ping/./", "/ping/"},
      {"/a/../ping", "/ping"},
      {"/a/b/../../ping", "/ping"},
      {"/../ping", "/ping"},
      {"/../../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..a/.b/c.", "/..a/.b/c."},
      {"ping", "/ping"},
      {"/a/b/..//c/./d/", "/a/c/d/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << "path " << c.path;
}

// `using ResponseWriter::send` keeps the base class's other send overloads visible. Declaring send
// here would hide them, and the handlers call send with the response alone.
class RecordingWriter final : public ResponseWriter {
 public:
  using ResponseWriter::send;
  void send(Response response, WrittenCallback) override { sent = std::move(response); }
  // This returns "" when the header is absent, which is what every non-redirect case expects. It
  // reads `sent`, so call it only once a response is recorded.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : sent->headers) {
      if (key == name) return value;
    }
    return {};
  }
  std::optional<Response> sent;
};

TEST(Router, RoutesExactPathsForEveryMethodAndRedirectsUncleanOnes) {
  Router router;
  std::string reached;
  router.handle("/ping", [&](std::shared_ptr<ResponseWriter> writer, const Request& request) {
    reached = "ping " + request.method;
    writer->send(Response{200, {}, "pong"});
  });
  router.handle("/metrics", [&](std::shared_ptr<ResponseWriter> writer, const Request& request) {
    reached = "metrics " + request.method;
    writer->send(Response{200, {}, "metrics"});
  });

  // "/ping/" and "/PING" show that a clean path is matched exactly and case-sensitively: they get
  // 404, not a redirect. "BREW" shows that the method is never checked.
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* reached;   // handler and method, "" when no handler ran
    const char* location;  // for redirects
  } cases[] = {
      {"GET", "/ping", 200, "ping GET", ""},
      {"POST", "/ping", 200, "ping POST", ""},
      {"HEAD", "/ping", 200, "ping HEAD", ""},
      {"BREW", "/ping", 200, "ping BREW", ""},
      {"GET", "/ping?x=1", 200, "ping GET", ""},
      {"GET", "/p%69ng", 200, "ping GET", ""},
      {"GET", "http://example.test/ping", 200, "ping GET", ""},
      {"PUT", "/metrics", 200, "metrics PUT", ""},
      {"GET", "/ping/", 404, "", ""},
      {"GET", "/pingx", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/PING", 404, "", ""},
      {"GET", "//ping", 301, "", "/ping"},
      {"GET", "/./ping?x=1&y", 301, "", "/ping?x=1&y"},
      {"POST", "/a/../metrics", 301, "", "/metrics"},
      {"GET", "/ping/./", 301, "", "/ping/"},
      {"GET", "//a%20b", 301, "", "/a%20b"},
      {"GET", "/bad%zzescape", 400, "", ""},
      {"GET", "/bad%2", 400, "", ""},
      {"GET", "nonsense", 400, "", ""},
      {"OPTIONS", "*", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // This is cleared so that a case where no handler runs sees "", not the previous case's value.
    reached.clear();
    auto writer = std::make_shared<RecordingWriter>();
    router.serve(writer, Request{c.method, c.target, {}});
    // This is an ASSERT because header() below reads the recorded response.
    ASSERT_TRUE(writer->sent.has_value());
    EXPECT_EQ(writer->sent->status, c.status);
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(writer->header("Location"), c.location);
  }
}

}  // namespace
}  // namespace http
