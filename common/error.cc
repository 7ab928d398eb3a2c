#include "common/error.h"

#include <cctype>
#include <cstring>

namespace common {

std::string errnoDescription(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string description = text != nullptr ? text : "unknown error";
  // Messages are chained ("write fd/3 pipe: bad file descriptor"), so the
  // system's text is written in lower case like the rest of the chain.
  if (!description.empty() && description[0] >= 'A' && description[0] <= 'Z' &&
      (description.size() < 2 || !std::isupper(static_cast<unsigned char>(description[1])))) {
    description[0] = static_cast<char>(description[0] - 'A' + 'a');
  }
  return description;
}

Error Error::fromErrno(int errnum, const std::string& what) {
  std::string description = errnoDescription(errnum);
  Error error(what.empty() ? description : what + ": " + description);
  error.errno_ = errnum;
  return error;
}

Error Error::withErrno(int errnum, std::string message) {
  Error error(std::move(message));
  error.errno_ = errnum;
  return error;
}

Error Error::childStatus(int waitStatus, std::string message) {
  Error error(std::move(message));
  error.kind_ = Kind::childStatus;
  error.value_ = waitStatus;
  return error;
}

Error Error::exitCode(int code) {
  Error error("exit code: " + std::to_string(code));
  error.kind_ = Kind::exitCode;
  error.value_ = code;
  return error;
}

Error Error::processDone() {
  Error error("process already finished");
  error.kind_ = Kind::processDone;
  return error;
}

Error Error::wrap(std::string prefix, Error cause) {
  Error error(prefix + cause.message());
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

int Error::systemErrno() const noexcept {
  for (const Error* error = this; error != nullptr; error = error->cause()) {
    if (error->errno_ != 0) return error->errno_;
  }
  return 0;
}

}  // namespace common
