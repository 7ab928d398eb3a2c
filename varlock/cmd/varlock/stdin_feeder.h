#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/unique_fd.h"

namespace varlock {

// Writes a text into the child's standard input pipe on its own thread, so
// that a text larger than the pipe buffer never blocks the launcher, then
// closes the pipe so the child reads end of file. A child that closes its end
// early (a broken pipe) is no error: the rest of the text is dropped.
class StdinFeeder {
 public:
  static common::Result<std::unique_ptr<StdinFeeder>> start(common::UniqueFd pipe,
                                                            std::string text);
  // Stops writing if the text is not through yet (the child has ended and a
  // process it left behind may still hold the pipe), closes the pipe and
  // joins the thread. Idempotent.
  void stop();
  ~StdinFeeder() { stop(); }

  StdinFeeder(const StdinFeeder&) = delete;
  StdinFeeder& operator=(const StdinFeeder&) = delete;

 private:
  StdinFeeder() = default;
  void feed();

  common::UniqueFd pipe_;
  common::UniqueFd stopFd_;
  std::string text_;
  std::thread thread_;
};

}  // namespace varlock
