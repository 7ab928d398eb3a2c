#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/env.h"
#include "common/error.h"
#include "common/event_loop.h"
#include "common/sync.h"
#include "http/router.h"
#include "http/server.h"
#include "prometheus/endpoint.h"
#include "tavo-session/ping_handler.h"
#include "tavo-session/session_logger.h"
#include "tavo-session/watcher.h"

namespace tavo_session {

// The `server` task, which needs no thread of its own: logs "Starting
// server on <address>" and starts serving on `listener`, returning at once.
// When serving ends, on a thread of the server's, it logs "HTTP server has
// stopped" after a shutdown, and otherwise (a failure of the listener, or
// serving that could not begin) "Unable to initialize the HTTP server: %s"
// and cancels the session. `ctx`, `logger` and `debug` must outlive the
// server's threads.
void server(common::CancelContext& ctx, Logger& logger, Logger& debug, http::Server& httpServer,
            http::Listener listener);

// The `serverStopper` task, on the session's event loop: once `ctx` is done,
// logs "HTTP Server is stopping ..." and shuts `httpServer` down gracefully:
// the listener closes and idle clients are cut at once, and when requests
// are still in progress one second later by `clock`, "Error shutting down
// the HTTP Server: %s" is logged (they are left to finish). The loop must
// be told of the cancellation (subscribe it to `ctx.done()`).
class ServerStopper final : public common::EventLoop::Task {
 public:
  ServerStopper(const common::CancelContext& ctx, Logger& logger, Logger& debug,
                http::Server& httpServer, const common::Clock& clock)
      : ctx_(ctx), logger_(logger), debug_(debug), server_(httpServer), clock_(clock) {}

  void step(common::Clock::time_point now) noexcept override;
  std::optional<common::Clock::time_point> deadline() const noexcept override { return limit_; }

 private:
  const common::CancelContext& ctx_;
  Logger& logger_;
  Logger& debug_;
  http::Server& server_;
  const common::Clock& clock_;
  bool begun_ = false;
  std::optional<common::Clock::time_point> limit_;  // while the shutdown waits for requests
};

// The "/ping" route over a ping handler that outlives the server.
http::Handler pingRoute(const PingHandler& handler);

// The "/metrics" route over a scrape endpoint that outlives the server; only
// the Accept and Accept-Encoding headers of a request matter.
http::Handler metricsRoute(prometheus::MetricsEndpoint& endpoint);

// The session's HTTP tasks once its listener is open: the `server` task, its
// `serverStopper` and the idle `watcher`, the last two on the session's
// event loop. The server's own threads are its workers, which start as
// clients come.
//
// The session does not wait for them to finish their work, but they use
// what the session run owns (the router's handlers, the loggers, `ctx`,
// `pings`, the loop), so destroying this object — when the run returns, its
// loop no longer turning — cancels `ctx`, ends the watcher (which refuses
// every ping still waiting), cuts every connection, and returns once no
// handler runs and the server's threads have ended. Declare it after
// everything the handlers use.
class HttpTasks {
 public:
  // Creates the server, starts its first worker (its thread and descriptors
  // asked of `env`) and starts serving, all before it returns, so that a
  // session whose limits refuse any of them fails before its child starts;
  // adds the watcher and the shutdown to `loop`, whose clock they keep to.
  // Errors: "Unable to start the HTTP server: <cause>", "Unable to start the
  // idle watcher: <cause>"; nothing is left running then.
  static common::Result<std::unique_ptr<HttpTasks>> start(
      common::CancelContext& ctx, Logger& logger, Logger& debug, http::Listener listener,
      const http::Router& router, PingQueue& pings, std::chrono::nanoseconds idle,
      common::EventLoop& loop, common::Env& env = common::Env::system());
  ~HttpTasks();
  HttpTasks(const HttpTasks&) = delete;
  HttpTasks& operator=(const HttpTasks&) = delete;

 private:
  HttpTasks(common::CancelContext& ctx, PingQueue& pings, common::EventLoop& loop)
      : ctx_(ctx), pings_(pings), loop_(loop) {}

  common::CancelContext& ctx_;
  PingQueue& pings_;
  common::EventLoop& loop_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<ServerStopper> stopper_;
  std::unique_ptr<Watcher> watcher_;
  // Every ping offered wakes the loop, where the watcher takes it.
  std::optional<common::Subscription<PingQueue>> pingWakeUps_;
};

}  // namespace tavo_session
