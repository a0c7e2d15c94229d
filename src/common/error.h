// Errors as values.
//
// An `Error` is empty on success. A failure carries a message, an optional wrapped
// cause and a kind. The kind survives wrapping, so a caller can ask whether an error
// is (or wraps) cancellation without walking the chain itself. An expired deadline
// is its own kind and is never reported as cancellation.
//
// `Result<T>` holds either a value or a non-empty `Error`.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace common {

enum class ErrorKind {
  kNone,              // success
  kGeneric,           // a failure with a message and nothing else to tell
  kCancelled,         // the operation's context was cancelled
  kDeadlineExceeded,  // the operation's context reached its deadline
  kNotFound,          // the file system (or a peer) reported that nothing is there
  kSystem,            // an operating system error code (see `sysCode`)
};

class Error {
 public:
  Error() = default;  // success

  // A failure with `message`.
  static Error New(std::string message);
  // The cancellation error ("context canceled").
  static Error Cancelled();
  // The deadline error ("context deadline exceeded").
  static Error DeadlineExceeded();
  // An operating system error: `what` followed by ": " and the system's text for
  // `code`. ENOENT and ENOTDIR become kNotFound, everything else kSystem.
  static Error FromErrno(int code, const std::string& what);
  // A new error with `message` that wraps `cause`; it keeps the cause's kind and
  // system code. `cause` must be a failure.
  static Error Wrap(std::string message, Error cause);

  bool ok() const { return kind_ == ErrorKind::kNone; }
  explicit operator bool() const { return !ok(); }  // true for a failure

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int sysCode() const { return sysCode_; }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_ = ErrorKind::kNone;
  std::string message_;
  int sysCode_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Whether `err` is, or wraps, cancellation. A deadline is not cancellation.
inline bool IsCancelled(const Error& err) { return err.kind() == ErrorKind::kCancelled; }
inline bool IsDeadlineExceeded(const Error& err) { return err.kind() == ErrorKind::kDeadlineExceeded; }
inline bool IsNotFound(const Error& err) { return err.kind() == ErrorKind::kNotFound; }

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(!error_.ok() && "a Result built from an Error must carry a failure");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace common
