#include "varlock/cmd/varlock/unsealer.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "varlock/decrypt.h"
#include "varlock/unseal_frame.h"

namespace varlock {

common::Result<bool> KeyUnsealer::open(std::string_view sealed, std::string& out) {
  return decryptAppend(*key_, sealed, out);
}

common::Status KeyUnsealer::finish() {
  key_->wipe();
  return {};
}

HelperUnsealer::HelperUnsealer(std::string path, std::unique_ptr<common::Child> helper)
    : path_(std::move(path)),
      helper_(std::move(helper)),
      requests_(helper_->takeStdin()),
      answers_(helper_->takeStdout()) {}

HelperUnsealer::~HelperUnsealer() {
  if (!helper_) return;
  requests_.reset();
  answers_.reset();
  (void)helper_->wait();
}

common::Error HelperUnsealer::broken(const std::string& what) {
  // Both pipes closed first: a helper blocked on either ends at once.
  requests_.reset();
  answers_.reset();
  std::string ended;
  if (helper_) {
    const common::Status waited = helper_->wait();
    ended = waited.ok() ? " (exit status 0)" : " (" + waited.error().message() + ")";
    helper_.reset();
  }
  return common::Error(path_ + ": " + what + ended);
}

common::Result<std::unique_ptr<HelperUnsealer>> HelperUnsealer::start(
    const std::string& path, common::UniqueFd program, common::Launcher& launcher) {
  common::Command command;
  command.program = path;
  // What was checked is what runs, whatever the path names by now.
  command.programDescriptor = program.get();
  // The helper reads no variable; none of ours needs to reach a privileged
  // program.
  command.environment = std::vector<std::string>();
  command.in = common::Stdio::pipe();
  command.out = common::Stdio::pipe();
  auto started = launcher.start(std::move(command));
  if (!started) return std::move(started).error();
  std::unique_ptr<HelperUnsealer> unsealer(new HelperUnsealer(path, std::move(started.value())));
  // Our end only: the helper's end is another open file and blocks.
  const int flags = ::fcntl(unsealer->requests_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(unsealer->requests_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return unsealer->broken(common::Error::fromErrno(errno, "fcntl").message());
  }

  auto header = readFrameHeader(unsealer->answers_.get());
  if (!header) return unsealer->broken("reading its answer: " + header.error().message());
  if (!header.value()) return unsealer->broken("ended without an answer");
  const FrameHeader frame = *header.value();
  if (frame.kind == FrameKind::keyLoaded && frame.length == 0) return unsealer;
  if (frame.kind == FrameKind::failed && frame.length <= kMaxMessage) {
    // The helper's own reason is the whole message, as if we had read the
    // key ourselves; the helper is reaped on the way out.
    std::string reason(frame.length, '\0');
    if (common::Status read = readExactly(unsealer->answers_.get(), reason.data(), reason.size());
        !read) {
      return unsealer->broken("reading its answer: " + read.error().message());
    }
    return common::Error(std::move(reason));
  }
  return unsealer->broken("answered out of turn");
}

void HelperUnsealer::expect(std::vector<std::string_view> sealed) {
  values_.insert(values_.end(), sealed.begin(), sealed.end());
}

common::Status HelperUnsealer::sendAhead() {
  while (sent_ < values_.size()) {
    const std::string_view value = values_[sent_];
    // The helper would refuse it unread; `open` refuses it without asking.
    if (value.size() > kMaxSealedText) {
      ++sent_;
      continue;
    }
    const auto length = static_cast<std::uint32_t>(value.size());
    const unsigned char header[5] = {static_cast<unsigned char>(FrameKind::sealed),
                                     static_cast<unsigned char>(length >> 24),
                                     static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length)};
    iovec parts[2];
    int count = 0;
    if (sentOfNext_ < sizeof header) {
      parts[count++] = {const_cast<unsigned char*>(header) + sentOfNext_, sizeof header - sentOfNext_};
    }
    const std::size_t payloadSent = sentOfNext_ > sizeof header ? sentOfNext_ - sizeof header : 0;
    if (payloadSent < value.size()) {
      parts[count++] = {const_cast<char*>(value.data()) + payloadSent, value.size() - payloadSent};
    }
    const ssize_t n = ::writev(requests_.get(), parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return {};
    if (n < 0) return common::Error::fromErrno(errno, "write");
    sentOfNext_ += static_cast<std::size_t>(n);
    if (sentOfNext_ == sizeof header + value.size()) {
      ++sent_;
      sentOfNext_ = 0;
    }
  }
  return {};
}

common::Status HelperUnsealer::awaitAnswer() {
  for (;;) {
    if (common::Status sent = sendAhead(); !sent) return sent;
    pollfd fds[2] = {{answers_.get(), POLLIN, 0}, {requests_.get(), POLLOUT, 0}};
    const nfds_t count = sent_ < values_.size() ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return common::Error::fromErrno(errno, "poll");
    }
    // Readable, or its end of input: either way the read tells.
    if (fds[0].revents != 0) return {};
  }
}

common::Result<bool> HelperUnsealer::open(std::string_view sealed, std::string& out) {
  if (!helper_) return common::Error(path_ + ": no longer running");
  // A value that was not announced is the next one to send.
  if (opened_ == values_.size()) values_.push_back(sealed);
  ++opened_;
  if (sealed.size() > kMaxSealedText) return false;
  if (common::Status waited = awaitAnswer(); !waited) {
    return broken("sending a sealed value: " + waited.error().message());
  }
  auto header = readFrameHeader(answers_.get());
  if (!header) return broken("reading its answer: " + header.error().message());
  if (!header.value()) return broken("ended without an answer");
  const FrameHeader frame = *header.value();
  switch (frame.kind) {
    case FrameKind::refused:
      if (frame.length != 0) break;
      return false;
    case FrameKind::plaintext: {
      // Never more than the caller reserved: a longer answer would move
      // the buffer and leave a copy behind.
      if (frame.length > plaintextSizeBound(sealed)) break;
      const std::size_t before = out.size();
      out.resize(before + frame.length);
      if (common::Status read = readExactly(answers_.get(), out.data() + before, frame.length);
          !read) {
        sodium_memzero(out.data() + before, frame.length);
        out.resize(before);
        return broken("reading its answer: " + read.error().message());
      }
      return true;
    }
    case FrameKind::failed: {
      if (frame.length > kMaxMessage) break;
      std::string reason(frame.length, '\0');
      if (common::Status read = readExactly(answers_.get(), reason.data(), reason.size()); !read) {
        return broken("reading its answer: " + read.error().message());
      }
      return broken(reason);
    }
    default:
      break;
  }
  return broken("answered out of turn");
}

common::Status HelperUnsealer::finish() {
  if (!helper_) return common::Error(path_ + ": no longer running");
  // The end of its input ends the helper, which has nothing more to say.
  requests_.reset();
  auto header = readFrameHeader(answers_.get());
  if (!header) return broken("reading its answer: " + header.error().message());
  if (header.value()) return broken("answered out of turn");
  answers_.reset();
  const common::Status waited = helper_->wait();
  helper_.reset();
  if (!waited) return common::Error(path_ + ": " + waited.error().message());
  return {};
}

}  // namespace varlock
