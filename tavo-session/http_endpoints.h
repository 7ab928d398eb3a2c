#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "common/env.h"
#include "common/error.h"
#include "common/sync.h"
#include "http/router.h"
#include "http/server.h"
#include "prometheus/endpoint.h"
#include "tavo-session/ping_handler.h"
#include "tavo-session/session_logger.h"
#include "tavo-session/watcher.h"

namespace tavo_session {

// The body of the `server` task: serves on `listener` until the server is
// shut down (by `serverStopper`, which runs beside it). A failure of the
// listener, or an exception out of the HTTP layer, is logged as "Unable to
// initialize the HTTP server: %s" and cancels the session.
void server(common::CancelContext& ctx, Logger& logger, Logger& debug, http::Server& httpServer,
            http::Listener listener);

// The `serverStopper` task: once `ctx` is done, shuts `httpServer` down
// gracefully with a one-second limit.
void serverStopper(const common::CancelContext& ctx, Logger& logger, Logger& debug,
                   http::Server& httpServer);

// The "/ping" route over a ping handler that outlives the server.
http::Handler pingRoute(const pingHandler& handler);

// The "/metrics" route over a scrape endpoint that outlives the server; only
// the Accept and Accept-Encoding headers of a request matter.
http::Handler metricsRoute(prometheus::MetricsEndpoint& endpoint);

// The session's HTTP tasks once its listener is open: the `server` task,
// its `serverStopper` and the idle `watcher`. They end on their own once
// `ctx` is done.
//
// The session does not wait for them to finish their work, but they use
// what the session run owns (the router's handlers, the loggers, `ctx`,
// `pings`), so destroying this object — when the run returns — cancels
// `ctx`, cuts every connection, and returns once no handler runs and the
// tasks have ended. Declare it after everything the handlers use.
class HttpTasks {
 public:
  // Creates the server and starts the three threads (asked of `env`), all
  // before it returns, so that a session whose limits refuse any of them
  // fails before its child starts. Errors: "Unable to start the HTTP
  // server: <cause>", "Unable to start the idle watcher: <cause>"; nothing
  // is left running then.
  static common::Result<std::unique_ptr<HttpTasks>> start(
      common::CancelContext& ctx, Logger& logger, Logger& debug, http::Listener listener,
      const http::Router& router, PingQueue& pings, std::chrono::nanoseconds idle,
      common::Env& env = common::Env::system());
  ~HttpTasks();
  HttpTasks(const HttpTasks&) = delete;
  HttpTasks& operator=(const HttpTasks&) = delete;

 private:
  HttpTasks(common::CancelContext& ctx, PingQueue& pings) : ctx_(ctx), pings_(pings) {}

  common::CancelContext& ctx_;
  PingQueue& pings_;
  std::unique_ptr<http::Server> server_;
  std::jthread stopperTask_;
  std::jthread serverTask_;
  std::jthread watcherTask_;
};

}  // namespace tavo_session
