#include "common/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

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

namespace {

// Built once, at the start of a program (prebuildErrors), while there is
// memory, and only ever copied afterwards. Not built before main: memory
// that runs out there would end the program before it could say why.
const Error& processDoneError() {
  static const Error kError("process already finished");
  return kError;
}

const Error& childEndedUnsuccessfullyError() {
  static const Error kError("child ended unsuccessfully");
  return kError;
}

const std::string kNoMessage;

}  // namespace

void prebuildErrors() {
  processDoneError();
  childEndedUnsuccessfullyError();
}

Error Error::childStatus(int waitStatus) noexcept {
  Error error = childEndedUnsuccessfullyError();
  error.kind_ = Kind::childStatus;
  error.value_ = waitStatus;
  return error;
}

Error Error::processDone() noexcept {
  Error error = processDoneError();
  error.kind_ = Kind::processDone;
  return error;
}

const std::string& Error::message() const noexcept {
  // Only a moved-from error has no message.
  return message_ ? *message_ : kNoMessage;
}

Error Error::wrap(std::string prefix, Error cause) {
  Error error(prefix + cause.message());
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

const char* currentExceptionText() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "cannot allocate memory";
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown exception";
  }
}

Error currentExceptionError(std::string_view prefix, const Error& fallback) noexcept {
  int errnum = 0;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    errnum = ENOMEM;
  } catch (const std::system_error& error) {
    if (error.code().category() == std::generic_category() ||
        error.code().category() == std::system_category()) {
      errnum = error.code().value();
    }
  } catch (...) {
  }
  const char* text = currentExceptionText();
  try {
    std::string message(prefix);
    // The system's own wording for its errors, as every other error says it.
    message += errnum != 0 ? errnoDescription(errnum) : std::string(text);
    return errnum != 0 ? Error::withErrno(errnum, std::move(message)) : Error(std::move(message));
  } catch (...) {
    return fallback;
  }
}

int Error::systemErrno() const noexcept {
  for (const Error* error = this; error != nullptr; error = error->cause()) {
    if (error->errno_ != 0) return error->errno_;
  }
  return 0;
}

}  // namespace common
