// Failures passed up the call chain as values.
//
// An Error carries one layer's text and, optionally, the Error it wraps. Its
// full text reads as a chain of prefixes ending in the first cause, for example
// "Kimi analysis failed: API error 401: bad key".
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

class Error {
 public:
  // A first cause. `sysErrno` is the errno behind it, 0 when there is none.
  explicit Error(std::string message, int sysErrno = 0);

  // Wraps `cause` under `context`: the text becomes "context: <cause text>".
  Error(std::string_view context, Error cause);

  // The whole chain as one text.
  const std::string& text() const { return text_; }

  // The wrapped error, or nullptr for a first cause.
  const Error* cause() const { return cause_.get(); }

  // The errno of the first cause in the chain, 0 when it was not a system error.
  int sysErrno() const;

  // Marks this first cause as one that may pass by itself (a broken
  // connection, an overloaded service), optionally with the pause its source
  // asked for before the next try.
  Error& MayPass(std::optional<std::chrono::seconds> retryAfter = std::nullopt);

  // Whether the first cause may pass: it was marked so, or it is a system
  // error that may (out of descriptors, memory or disk space, a read-only or
  // forbidden folder, an I/O error).
  bool mayPass() const;

  // The pause the first cause's source asked for, if any.
  std::optional<std::chrono::seconds> retryAfter() const;

 private:
  const Error& firstCause() const;

  std::string text_;
  int sysErrno_ = 0;
  bool mayPass_ = false;
  std::optional<std::chrono::seconds> retryAfter_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning a failure from a function that returns Result or Status.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(std::string_view context, Error cause) {
  return std::unexpected(Error(context, std::move(cause)));
}

// A system call's failure in the form "<op> <path>: <reason>", e.g.
// "open /data/store/x.pdf: no such file or directory". The reason is
// strerror's text with its first letter in lower case.
Error PosixError(std::string_view op, std::string_view path, int err);

// strerror's text for `err` with its first letter in lower case.
std::string ErrnoText(int err);

}  // namespace tessaly
