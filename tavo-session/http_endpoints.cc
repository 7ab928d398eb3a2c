#include "tavo-session/http_endpoints.h"

#include "tavo-session/task_boundary.h"

namespace tavo_session {

void server(common::CancelContext& ctx, Logger& logger, Logger& debug, http::Server& httpServer,
            http::Listener listener) {
  debug.printf("Starting server on {}", listener.address);
  auto ended = [&ctx, &logger, &debug](common::Status served) {
    if (served) {
      debug.printf("HTTP server has stopped");
      return;
    }
    logger.printf("Unable to initialize the HTTP server: {}", served.error().message());
    ctx.cancel();
  };
  common::Status started;
  try {
    started = httpServer.startServing(std::move(listener), ended);
  } catch (...) {
    // The HTTP layer's own set-up (its I/O objects) reports a refused
    // descriptor or memory by throwing; that ends serving like any failure.
    logger.printf("Unable to initialize the HTTP server: {}", common::currentExceptionText());
    ctx.cancel();
    return;
  }
  if (!started) ended(std::move(started));
}

void ServerStopper::step(common::Clock::time_point now) noexcept {
  if (!begun_) {
    if (!ctx_.cancelled()) return;
    begun_ = true;
    debug_.printf("HTTP Server is stopping ...");
    // A shutdown that does not wait: the listener closes and idle clients
    // are cut now; the requests in progress get until the limit.
    try {
      (void)server_.shutdown(std::chrono::nanoseconds::zero());
    } catch (...) {
      logger_.printf("Error shutting down the HTTP Server: {}", common::currentExceptionText());
      return;
    }
    limit_ = clock_.now() + std::chrono::seconds(1);
    return;
  }
  if (!limit_ || now < *limit_) return;
  limit_.reset();
  // Asked again, the shutdown answers whether requests are still running.
  try {
    common::Status stopped = server_.shutdown(std::chrono::nanoseconds::zero());
    if (!stopped) {
      logger_.printf("Error shutting down the HTTP Server: {}", stopped.error().message());
    }
  } catch (...) {
    logger_.printf("Error shutting down the HTTP Server: {}", common::currentExceptionText());
  }
}

http::Handler pingRoute(const PingHandler& handler) {
  return [&handler](std::shared_ptr<http::ResponseWriter> writer, const http::Request& request) {
    handler.serveHttp(std::move(writer), request);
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

common::Result<std::unique_ptr<HttpTasks>> HttpTasks::start(
    common::CancelContext& ctx, Logger& logger, Logger& debug, http::Listener listener,
    const http::Router& router, PingQueue& pings, std::chrono::nanoseconds idle,
    common::EventLoop& loop, common::Env& env) {
  // On any failure below, `tasks` undoes what was done.
  std::unique_ptr<HttpTasks> tasks(new HttpTasks(ctx, pings, loop));
  const std::string_view failed = "Unable to start the HTTP server: ";
  try {
    tasks->server_ = std::make_unique<http::Server>(
        [&router](std::shared_ptr<http::ResponseWriter> writer, const http::Request& request) {
          router.serve(std::move(writer), request);
        },
        // What the server contained (a failed connection, a worker that
        // could not start, a pause in accepting, clients cut off for the
        // budget) is logged; serving goes on.
        [&logger](std::string_view message) { logger.printf("{}", message); }, env,
        http::AcceptPauses{},
        // Every client, content and neighbours alike, shares 64 MiB of
        // what it sent and has not read; past it the largest are cut off.
        http::kClientBudget);
    tasks->stopper_ =
        std::make_unique<ServerStopper>(ctx, logger, debug, *tasks->server_, loop.clock());
  } catch (...) {
    // Only memory can fail here.
    return common::currentExceptionError(failed, outOfMemoryError());
  }
  http::Server& httpServer = *tasks->server_;
  // The first worker's thread and descriptors, asked for now so that a
  // refusal fails the start before the child runs.
  if (auto started = httpServer.start(); !started) {
    return common::Error::wrap(std::string(failed), std::move(started).error());
  }
  // The shutdown first, so that serving never runs without it.
  if (auto added = loop.add(*tasks->stopper_); !added) {
    return common::Error::wrap(std::string(failed), std::move(added).error());
  }
  server(ctx, logger, debug, httpServer, std::move(listener));

  tasks->watcher_ = std::make_unique<Watcher>(ctx, logger, debug, pings, idle, loop.clock());
  tasks->pingWakeUps_.emplace(pings, loop);
  if (auto added = loop.add(*tasks->watcher_); !added) {
    return common::Error::wrap("Unable to start the idle watcher: ", std::move(added).error());
  }
  return tasks;
}

HttpTasks::~HttpTasks() {
  if (watcher_) loop_.remove(*watcher_);
  if (stopper_) loop_.remove(*stopper_);
  ctx_.cancel();
  // The watcher settles every waiting ping as it ends, so once it has ended
  // every request that reached a handler gets its answer and the server's
  // abandon cannot wait for ever. Without a watcher the queue is closed here.
  watcher_.reset();
  pings_.close();
  if (server_) server_->abandon();
}

}  // namespace tavo_session
