#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common {

// An error travels up the call chain as a value. It has a message (the whole
// text, including the messages of the causes it wraps), an optional system
// error number, an optional wrapped cause and a kind that callers may test.
//
// Kinds are tested on the error itself (`kind()`), never through wrapping;
// the system error number is found through wrapping (`systemErrno()`), so
// "Unable to start command: " followed by a cause still answers errnoHints.
class Error {
 public:
  enum class Kind {
    plain,
    // A child ended unsuccessfully; `value()` is its raw wait status.
    childStatus,
    // The render driver asks its program to end with exit status `value()`.
    exitCode,
    // The process handle was asked to signal a child that has been reaped.
    processDone,
  };

  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

  // A failed system call: `what` names the failed operation, the message
  // becomes "what: DESCRIPTION" (or only DESCRIPTION when `what` is empty),
  // DESCRIPTION being errnoDescription(errnum).
  static Error fromErrno(int errnum, const std::string& what = {});
  // An error with its own message that still answers `systemErrno()`.
  static Error withErrno(int errnum, std::string message);
  static Error childStatus(int waitStatus, std::string message);
  // A child status whose message could not be built (no memory): the
  // message is "child ended unsuccessfully". Never allocates.
  static Error childStatus(int waitStatus) noexcept;
  static Error exitCode(int code);  // message "exit code: %d"
  // Message "process already finished". Never allocates, so a stopper that
  // finds its child gone needs no memory to say so.
  static Error processDone() noexcept;

  // As in "Unable to start command: <cause>": `prefix` is the text before the cause,
  // joined to the cause's message as given (the caller writes ": " itself).
  static Error wrap(std::string prefix, Error cause);

  const std::string& message() const noexcept;
  Kind kind() const noexcept { return kind_; }
  int value() const noexcept { return value_; }
  // This error's own errno, else the first found down the chain of causes; 0 if none.
  int systemErrno() const noexcept;
  const Error* cause() const noexcept { return cause_.get(); }

 private:
  // Shared and never changed, so that copying an error never allocates and a
  // preallocated error can be handed out when memory has run out.
  std::shared_ptr<const std::string> message_;
  Kind kind_ = Kind::plain;
  int value_ = 0;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an Error. Result<void> is success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// Builds the errors that Error::processDone and Error::childStatus(int) hand
// out without memory. Call at the start of a program, before its first
// thread; it may throw std::bad_alloc.
void prebuildErrors();

// For a catch block: what the exception being handled says, without
// allocating: "cannot allocate memory" for std::bad_alloc, what() for other
// standard exceptions, "unknown exception" otherwise. Call only while an
// exception is being handled.
const char* currentExceptionText() noexcept;

// For a catch block: the exception being handled as an error value,
// `prefix` followed by currentExceptionText(), with ENOMEM for
// std::bad_alloc and the errno of a std::system_error of the system's
// categories. Never throws: when the error cannot be built for want of
// memory, the answer is `fallback`, which the caller prepared while there
// was memory.
Error currentExceptionError(std::string_view prefix, const Error& fallback) noexcept;

// The system's text for `errnum` with its first letter in lower case, as it
// reads inside a chained message: "no such file or directory".
std::string errnoDescription(int errnum);

}  // namespace common
