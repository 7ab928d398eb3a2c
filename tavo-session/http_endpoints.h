#pragma once

#include <chrono>
#include <thread>

#include "common/sync.h"
#include "http/router.h"
#include "http/server.h"
#include "prometheus/endpoint.h"
#include "tavo-session/ping_handler.h"
#include "tavo-session/session_logger.h"
#include "tavo-session/watcher.h"

namespace tavo_session {

// The `server` task: serves on `listener` until `ctx` is done, with
// `serverStopper` on a thread of its own that it joins before returning.
// A failure of the listener is logged and cancels the session.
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

// The session's HTTP tasks once its listener is open: the `server` task
// (which runs its own `serverStopper`) and the idle `watcher`. They end on
// their own once `ctx` is done.
//
// The session does not wait for them to finish their work, but they use
// what the session run owns (the router's handlers, the loggers, `ctx`,
// `pings`), so destroying this object — when the run returns — cancels
// `ctx`, cuts every connection, and returns once no handler runs and the
// tasks have ended. Declare it after everything the handlers use.
class HttpTasks {
 public:
  HttpTasks(common::CancelContext& ctx, Logger& logger, Logger& debug, http::Listener listener,
            const http::Router& router, PingQueue& pings, std::chrono::nanoseconds idle);
  ~HttpTasks();
  HttpTasks(const HttpTasks&) = delete;
  HttpTasks& operator=(const HttpTasks&) = delete;

 private:
  common::CancelContext& ctx_;
  http::Server server_;
  std::thread serverTask_;
  std::thread watcherTask_;
};

}  // namespace tavo_session
