#include "tavo-session/http_endpoints.h"

#include <thread>

namespace tavo_session {

void server(common::CancelContext& ctx, Logger& logger, Logger& debug, http::Server& httpServer,
            http::Listener listener) {
  std::thread stopper(serverStopper, std::cref(ctx), std::ref(logger), std::ref(debug),
                      std::ref(httpServer));
  debug.Printf("Starting server on {}", listener.address);
  common::Status served = httpServer.serve(std::move(listener));
  if (served) {
    debug.Printf("HTTP server has stopped");
  } else {
    logger.Printf("Unable to initialize the HTTP server: {}", served.error().message());
    ctx.cancel();
  }
  stopper.join();
}

void serverStopper(const common::CancelContext& ctx, Logger& logger, Logger& debug,
                   http::Server& httpServer) {
  ctx.done().wait();
  debug.Printf("HTTP Server is stopping ...");
  common::Status stopped = httpServer.shutdown(std::chrono::seconds(1));
  if (!stopped) {
    logger.Printf("Error shutting down the HTTP Server: {}", stopped.error().message());
  }
}

http::Handler pingRoute(const pingHandler& handler) {
  return [&handler](std::shared_ptr<http::ResponseWriter> writer, const http::Request& request) {
    handler.ServeHTTP(std::move(writer), request);
  };
}

http::Handler metricsRoute(prometheus::MetricsEndpoint& endpoint) {
  return [&endpoint](std::shared_ptr<http::ResponseWriter> writer, const http::Request& request) {
    prometheus::MetricsResponse answer = prometheus::serveMetrics(
        endpoint, request.header("Accept"), request.header("Accept-Encoding"));
    // A scraper that leaves mid-answer only loses its own answer.
    writer->send(http::Response{answer.status, std::move(answer.headers), std::move(answer.body)});
  };
}

HttpTasks::HttpTasks(common::CancelContext& ctx, Logger& logger, Logger& debug,
                     http::Listener listener, const http::Router& router, PingQueue& pings,
                     std::chrono::nanoseconds idle)
    : ctx_(ctx),
      server_(
          [&router](std::shared_ptr<http::ResponseWriter> writer, const http::Request& request) {
            router.serve(std::move(writer), request);
          },
          // What the server contained (a failed connection, a worker that
          // could not start, a pause in accepting) is logged; serving goes on.
          [&logger](std::string_view message) { logger.Printf("{}", message); }) {
  serverTask_ = std::thread([this, &logger, &debug, listener = std::move(listener)]() mutable {
    server(ctx_, logger, debug, server_, std::move(listener));
  });
  watcherTask_ = std::thread([&ctx, &logger, &debug, &pings, idle] {
    watcher(ctx, logger, debug, pings, idle);
  });
}

HttpTasks::~HttpTasks() {
  ctx_.cancel();
  // The watcher settles every waiting ping as it ends, so once it has ended
  // every request that reached a handler gets its answer and the server's
  // abandon cannot wait for ever.
  watcherTask_.join();
  server_.abandon();
  serverTask_.join();
}

}  // namespace tavo_session
