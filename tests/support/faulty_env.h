#pragma once

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "common/env.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace test_support {

// An Env that refuses chosen requests: `refuse(kind, n, errnum)` makes the
// nth request of that kind (counted from 1) fail with `errnum`, and
// `refuseFrom(kind, n, errnum)` every request from the nth on. Everything
// else goes to the real system. `requests(kind)` counts what was asked, so a
// test can first learn how many requests a run makes, then refuse each in turn;
// `grant(kind)` drops the rules of a kind, as when a limit is raised again.
class FaultyEnv final : public common::Env {
 public:
  enum class Kind { thread, eventFd, pipe, signalFd, socket, accept, libraryDescriptors };

  void refuse(Kind kind, int n, int errnum = EMFILE) {
    common::MutexLock lock(mutex_);
    rules_[kind].only.emplace(n, errnum);
  }
  void refuseFrom(Kind kind, int n, int errnum = EMFILE) {
    common::MutexLock lock(mutex_);
    rules_[kind].from = {n, errnum};
  }
  void grant(Kind kind) {
    common::MutexLock lock(mutex_);
    rules_.erase(kind);
  }
  int requests(Kind kind) const {
    common::MutexLock lock(mutex_);
    auto found = counts_.find(kind);
    return found == counts_.end() ? 0 : found->second;
  }

  common::Result<std::jthread> startThread(std::function<void()> body) override {
    if (int errnum = next(Kind::thread)) return common::Error::fromErrno(errnum, "start thread");
    return Env::startThread(std::move(body));
  }
  common::Result<common::UniqueFd> eventFd(unsigned int initial, int flags) override {
    if (int errnum = next(Kind::eventFd)) return common::Error::fromErrno(errnum, "eventfd");
    return Env::eventFd(initial, flags);
  }
  common::Result<common::Pipe> pipe(int flags) override {
    if (int errnum = next(Kind::pipe)) return common::Error::fromErrno(errnum, "pipe");
    return Env::pipe(flags);
  }
  common::Result<common::UniqueFd> signalFd(const sigset_t& mask, int flags) override {
    if (int errnum = next(Kind::signalFd)) return common::Error::fromErrno(errnum, "signalfd");
    return Env::signalFd(mask, flags);
  }
  common::Result<common::UniqueFd> socket(int domain, int type, int protocol) override {
    if (int errnum = next(Kind::socket)) return common::Error::fromErrno(errnum, "socket");
    return Env::socket(domain, type, protocol);
  }
  common::Result<common::UniqueFd> accept(int listener, int flags) override {
    if (int errnum = next(Kind::accept)) return common::Error::fromErrno(errnum, "accept");
    return Env::accept(listener, flags);
  }
  // A refusal here stands for the library's own: the library is not asked.
  common::Status libraryDescriptors(const std::function<common::Status()>& create) override {
    if (int errnum = next(Kind::libraryDescriptors)) return common::Error::fromErrno(errnum, "library descriptors");
    return Env::libraryDescriptors(create);
  }

 private:
  struct Rule {
    std::map<int, int> only;     // request number -> errno
    std::pair<int, int> from{0, 0};  // from this request number on -> errno
  };

  // Counts the request; the errno to refuse it with, or 0 to grant it.
  int next(Kind kind) {
    common::MutexLock lock(mutex_);
    const int n = ++counts_[kind];
    const Rule& rule = rules_[kind];
    if (auto found = rule.only.find(n); found != rule.only.end()) return found->second;
    if (rule.from.first > 0 && n >= rule.from.first) return rule.from.second;
    return 0;
  }

  mutable common::Mutex mutex_;
  std::map<Kind, Rule> rules_ GUARDED_BY(mutex_);
  std::map<Kind, int> counts_ GUARDED_BY(mutex_);
};

}  // namespace test_support
