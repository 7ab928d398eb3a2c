#include "tavo-session/http_endpoints.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "tavo-session/tests/recording_logger.h"

namespace tavo_session {
namespace {

using http_test::Connection;

TEST(ServerTask, StopsWhenTheSessionEndsAndCancelsItWhenServingFails) {
  testing::RecordingLogger logger, debug;
  {
    common::CancelContext ctx;
    auto listener = http::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    std::string address = listener->address;
    http::Server httpServer([](std::shared_ptr<http::ResponseWriter> writer, const http::Request&) {
      writer->send(http::Response{});
    });
    // As the session's HTTP tasks run them: the shutdown beside the server.
    std::thread stopper(serverStopper, std::cref(ctx), std::ref(logger), std::ref(debug),
                        std::ref(httpServer));
    std::thread task(server, std::ref(ctx), std::ref(logger), std::ref(debug), std::ref(httpServer),
                     std::move(*listener));
    Connection client(
        static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    EXPECT_EQ(client.request("GET", "/").status, 200u);
    ctx.cancel();
    task.join();
    stopper.join();
    EXPECT_EQ(logger.lines(), std::vector<std::string>{});
    EXPECT_EQ(debug.lines(),
              (std::vector<std::string>{"Starting server on " + address,
                                        "HTTP Server is stopping ...", "HTTP server has stopped"}));
  }
  {
    // A socket that was never put into listening state makes accept fail.
    common::CancelContext ctx;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    http::Server httpServer([](std::shared_ptr<http::ResponseWriter>, const http::Request&) {});
    server(ctx, logger, debug, httpServer, http::Listener{common::UniqueFd(fd), "nowhere"});
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_EQ(
        logger.lines(),
        std::vector<std::string>{"Unable to initialize the HTTP server: accept: invalid argument"});
  }
}

}  // namespace
}  // namespace tavo_session
