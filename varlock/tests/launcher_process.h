#pragma once

// Runs the built launcher as a process the way the server does, for the
// process tests: its standard streams on pipes, each read on a thread.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "common/exit_status.h"
#include "common/mutex.h"

#ifndef VARLOCK_BINARY
#error "VARLOCK_BINARY must name the built launcher"
#endif

namespace varlock::testing {

// Collects one pipe to its end on a thread; readable while it runs.
class PipeReader {
 public:
  explicit PipeReader(common::UniqueFd fd) : fd_(std::move(fd)), thread_([this] { run(); }) {}
  ~PipeReader() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Whether the text holds `needle` by `timeout`; false at once when the
  // pipe has ended without it.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) EXCLUDES(mutex_) {
    common::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_ && text_.find(needle) == std::string::npos) {
      if (!changed_.waitUntil(mutex_, deadline)) break;
    }
    return text_.find(needle) != std::string::npos;
  }
  std::string text() EXCLUDES(mutex_) {
    common::MutexLock lock(mutex_);
    return text_;
  }

 private:
  void run() EXCLUDES(mutex_) {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      common::MutexLock lock(mutex_);
      if (n <= 0) {
        done_ = true;
        changed_.notifyAll();
        return;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
      changed_.notifyAll();
    }
  }

  common::UniqueFd fd_;
  common::Mutex mutex_;
  common::CondVar changed_;
  std::string text_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// One varlock process with its three standard streams on pipes (or stdin
// from a given descriptor).
class Launcher {
 public:
  Launcher(std::vector<std::string> args, std::vector<std::string> environment,
           int stdinFd = -1, std::string program = VARLOCK_BINARY) {
    common::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.environment = std::move(environment);
    command.in = stdinFd >= 0 ? common::Stdio::descriptor(stdinFd) : common::Stdio::pipe();
    command.out = common::Stdio::pipe();
    command.err = common::Stdio::pipe();
    auto started = common::start(std::move(command));
    if (!started) throw std::runtime_error(started.error().message());
    child_ = std::move(started.value());
    in_ = child_->takeStdin();
    out_ = std::make_unique<PipeReader>(child_->takeStdout());
    err_ = std::make_unique<PipeReader>(child_->takeStderr());
  }

  // Writes the record and closes standard input. A launcher that has
  // already stopped makes this a broken pipe, which is not our concern.
  void send(const std::string& record) {
    std::size_t written = 0;
    while (written < record.size()) {
      const ssize_t n = ::write(in_.get(), record.data() + written, record.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    in_.reset();
  }

  common::Child& process() { return *child_; }
  PipeReader& out() { return *out_; }
  PipeReader& err() { return *err_; }

  // The launcher's exit status; SIGKILLs it and fails the test if it takes
  // longer than `timeout`.
  int finish(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto waited = std::async(std::launch::async, [this] { return child_->wait(); });
    if (waited.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "varlock did not end within " << timeout.count() << " s";
      (void)child_->signal(SIGKILL);
    }
    const common::Status status = waited.get();
    out_->join();
    err_->join();
    if (status.ok()) return 0;
    if (status.error().kind() != common::Error::Kind::childStatus) return -1;
    return common::exitStatusFromWaitStatus(status.error().value());
  }

 private:
  std::unique_ptr<common::Child> child_;
  common::UniqueFd in_;
  std::unique_ptr<PipeReader> out_, err_;
};

inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::vector<std::string> linesWithPrefix(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// The launcher's own log line: local date and time to the second
// ("2026/01/31 23:59:59 "), the message, one line feed.
inline void expectOneLogLine(const std::string& err, const std::string& message) {
  const std::string form = "dddd/dd/dd dd:dd:dd ";
  bool stamped = err.size() > form.size();
  for (std::size_t i = 0; stamped && i < form.size(); ++i) {
    stamped = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(err[i])) != 0
                             : err[i] == form[i];
  }
  ASSERT_TRUE(stamped) << "stderr: " << err;
  ASSERT_EQ(err.find('\n'), err.size() - 1) << "stderr: " << err;
  EXPECT_EQ(err.substr(form.size(), message.size()), message) << "stderr: " << err;
}
struct Variable {
  std::string name;
  std::string sealed;
};

// The record the server writes: the variables in order and the Stdin text.
inline std::string record(const std::vector<Variable>& variables, const std::string& stdinText) {
  std::string out = "{\"Environment\":[";
  for (std::size_t i = 0; i < variables.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"Name\":" + jsonString(variables[i].name) +
           ",\"Value\":" + jsonString(variables[i].sealed) + "}";
  }
  return out + "],\"Stdin\":" + jsonString(stdinText) + "}";
}

}  // namespace varlock::testing
