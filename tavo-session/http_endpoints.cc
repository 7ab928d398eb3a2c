#include "tavo-session/http_endpoints.h"

#include <thread>

#include "tavo-session/task_boundary.h"

namespace tavo_session {

void server(common::CancelContext& ctx, Logger& logger, Logger& debug, http::Server& httpServer,
            http::Listener listener) {
  debug.Printf("Starting server on {}", listener.address);
  common::Status served;
  try {
    served = httpServer.serve(std::move(listener));
  } catch (...) {
    // The HTTP layer's own set-up (its I/O objects) reports a refused
    // descriptor or memory by throwing; that ends serving like any failure.
    logger.Printf("Unable to initialize the HTTP server: {}", common::currentExceptionText());
    ctx.cancel();
    return;
  }
  if (served) {
    debug.Printf("HTTP server has stopped");
  } else {
    logger.Printf("Unable to initialize the HTTP server: {}", served.error().message());
    ctx.cancel();
  }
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

common::Result<std::unique_ptr<HttpTasks>> HttpTasks::start(
    common::CancelContext& ctx, Logger& logger, Logger& debug, http::Listener listener,
    const http::Router& router, PingQueue& pings, std::chrono::nanoseconds idle, common::Env& env) {
  // On any failure below, `tasks` undoes what was done: the threads already
  // started end with the cancellation that a failed start brings anyway.
  std::unique_ptr<HttpTasks> tasks(new HttpTasks(ctx, pings));
  const std::string_view failed = "Unable to start the HTTP server: ";
  try {
    tasks->server_ = std::make_unique<http::Server>(
        [&router](std::shared_ptr<http::ResponseWriter> writer, const http::Request& request) {
          router.serve(std::move(writer), request);
        },
        // What the server contained (a failed connection, a worker that
        // could not start, a pause in accepting) is logged; serving goes on.
        [&logger](std::string_view message) { logger.Printf("{}", message); }, env);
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

  // The shutdown task first, so that serving never runs without it.
  auto stopperTask = env.startThread([&ctx, &logger, &debug, &httpServer] {
    runTask(logger, ctx, "The HTTP server's shutdown",
            [&] { serverStopper(ctx, logger, debug, httpServer); });
  });
  if (!stopperTask) return common::Error::wrap(std::string(failed), std::move(stopperTask).error());
  tasks->stopperTask_ = std::move(stopperTask).value();

  // std::function needs a copyable body; the listener moves through it once.
  auto ownListener = std::make_shared<http::Listener>(std::move(listener));
  auto serverTask = env.startThread([&ctx, &logger, &debug, &httpServer, ownListener] {
    runTask(logger, ctx, "The HTTP server",
            [&] { server(ctx, logger, debug, httpServer, std::move(*ownListener)); });
  });
  if (!serverTask) return common::Error::wrap(std::string(failed), std::move(serverTask).error());
  tasks->serverTask_ = std::move(serverTask).value();

  auto watcherTask = env.startThread([&ctx, &logger, &debug, &pings, idle] {
    runTask(logger, ctx, "The idle watcher", [&] { watcher(ctx, logger, debug, pings, idle); });
  });
  if (!watcherTask) {
    return common::Error::wrap("Unable to start the idle watcher: ",
                               std::move(watcherTask).error());
  }
  tasks->watcherTask_ = std::move(watcherTask).value();
  return tasks;
}

HttpTasks::~HttpTasks() {
  ctx_.cancel();
  // The watcher settles every waiting ping as it ends, so once it has ended
  // every request that reached a handler gets its answer and the server's
  // abandon cannot wait for ever. Without a watcher the queue is closed here.
  if (watcherTask_.joinable()) {
    watcherTask_.join();
  } else {
    pings_.close();
  }
  if (server_) server_->abandon();
  if (serverTask_.joinable()) serverTask_.join();
  if (stopperTask_.joinable()) stopperTask_.join();
}

}  // namespace tavo_session
