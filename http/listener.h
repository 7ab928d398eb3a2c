#pragma once

// Opening the TCP socket that a server accepts on. Called by whoever
// starts a server, on its own thread, before serving.

#include <string>
#include <string_view>

#include "common/env.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace http {

// A bound, listening TCP socket (close-on-exec) and its local address as
// host:port.
struct Listener {
  common::UniqueFd socket;
  std::string address;
};

// Opens a TCP listener on `address` ("host:port", "[v6]:port" or ":port" for
// every interface; port 0 picks a free one). SO_REUSEADDR is set so a
// restarted session can bind next to connections in TIME_WAIT, but never
// SO_REUSEPORT: a second session on a port in use must fail here.
// The socket comes from `env`.
common::Result<Listener> listenTcp(std::string_view address,
                                   common::Env& env = common::Env::system());

}  // namespace http
