#include "tavo-session/http_endpoints.h"

namespace tavo_session {

HttpHandler pingRoute(const pingHandler& handler) {
  return [&handler](std::shared_ptr<HttpResponseWriter> writer, const HttpRequest& request) {
    handler.ServeHTTP(std::move(writer), request);
  };
}

HttpHandler metricsRoute(MetricsEndpoint& endpoint) {
  return [&endpoint](std::shared_ptr<HttpResponseWriter> writer, const HttpRequest& request) {
    MetricsResponse answer =
        serveMetrics(endpoint, request.header("Accept"), request.header("Accept-Encoding"));
    // A scraper that leaves mid-answer only loses its own answer.
    writer->send(
        HttpResponse{answer.status, std::move(answer.headers), std::move(answer.body)});
  };
}

HttpTasks::HttpTasks(common::CancelContext& ctx, Logger& logger, Logger& debug, Listener listener,
                     const Router& router, PingQueue& pings, std::chrono::nanoseconds idle)
    : ctx_(ctx),
      server_([&router](std::shared_ptr<HttpResponseWriter> writer, const HttpRequest& request) {
        router.serve(std::move(writer), request);
      }) {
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
