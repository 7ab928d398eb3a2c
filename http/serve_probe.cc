// A test program: serves HTTP on 127.0.0.1 with the layer's Server until
// SIGTERM or SIGINT, so that process tests can run the server under real
// limits (prlimit). Prints "port N" on standard output once it listens,
// and every line of the server's error log on standard error. Answers every
// request with 200 and "METHOD TARGET". Exits 0 after a clean shutdown, 1
// when it cannot start, 2 when serving failed. A first argument, a number
// of milliseconds, makes every pause in accepting after a shortage that
// long; a second one is the client budget in bytes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/env.h"
#include "http/server.h"

namespace {

void writeLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  // Blocked before any thread starts, so that only sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto listener = http::listenTcp("127.0.0.1:0");
  if (!listener) {
    writeLine(2, "listen: " + listener.error().message());
    return 1;
  }
  http::AcceptPauses pauses;
  if (argc > 1) pauses.first = pauses.longest = std::chrono::milliseconds(std::atol(argv[1]));
  const std::size_t budget = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : http::kClientBudget;
  http::Server server(
      [](std::shared_ptr<http::ResponseWriter> writer, const http::Request& request) {
        writer->send(http::Response{200, {}, request.method + " " + request.target});
      },
      [](std::string_view line) { writeLine(2, std::string(line)); }, common::Env::system(),
      pauses, budget);
  if (common::Status started = server.start(); !started) {
    writeLine(2, "start: " + started.error().message());
    return 1;
  }
  const std::string address = listener->address;
  http::Listener listening = std::move(*listener);
  common::Status served;
  auto serving = common::Env::system().startThread(
      [&server, &served, &listening] { served = server.serve(std::move(listening)); });
  if (!serving) {
    writeLine(2, "serve: " + serving.error().message());
    return 1;
  }
  writeLine(1, "port " + address.substr(address.rfind(':') + 1));

  int signal = 0;
  sigwait(&stopping, &signal);
  common::Status stopped = server.shutdown(std::chrono::seconds(1));
  if (!stopped) writeLine(2, "shutdown: " + stopped.error().message());
  serving->join();
  server.abandon();
  if (!served) {
    writeLine(2, "serve: " + served.error().message());
    return 2;
  }
  return 0;
}
