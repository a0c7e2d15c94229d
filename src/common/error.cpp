/*
 * Builds Error failures: each factory fixes a kind and a message, and Wrap copies its cause's kind
 * and system code so the kind checks see through wrapping.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace common {

Error Error::New(std::string message) { return Error(ErrorKind::kGeneric, std::move(message)); }

Error Error::Cancelled() { return Error(ErrorKind::kCancelled, "context canceled"); }

Error Error::DeadlineExceeded() { return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded"); }

Error Error::FromErrno(int code, const std::string& what) {
  std::string text = std::strerror(code);
  Error err((code == ENOENT || code == ENOTDIR) ? ErrorKind::kNotFound : ErrorKind::kSystem,
            what.empty() ? text : what + ": " + text);
  err.sysCode_ = code;
  return err;
}

Error Error::Wrap(std::string message, Error cause) {
  assert(!cause.ok());
  Error err(cause.kind_, std::move(message));
  err.sysCode_ = cause.sysCode_;
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

}  // namespace common
