// Failures passed up the call chain as values.
//
// An Error carries one layer's text and, optionally, the Error it wraps. Its
// full text reads as a chain of prefixes ending in the first cause, for example
// "Kimi analysis failed: API error 401: bad key".
#pragma once

#include <chrono>
#include <version>

#if __has_include(<expected>)
#include <expected>
#endif

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The service's result types: std::expected and std::unexpected where the
// standard library has them, else a stand-in with the same meaning. Clang
// with GCC 12's standard library (the fuzzing build) leaves <expected> empty,
// as it asks for a newer concepts feature than Clang claims. Code names them
// tessaly::expected and tessaly::unexpected, so it reads the same either way.
#ifdef __cpp_lib_expected
namespace tessaly {
using std::expected;
using std::unexpected;
}  // namespace tessaly
#else
#include <optional>
#include <type_traits>
#include <utility>

namespace tessaly {

template <class E>
class unexpected {
 public:
  template <class G = E>
  requires(!std::is_same_v<std::remove_cvref_t<G>, unexpected> &&
           std::is_constructible_v<E, G>) constexpr explicit unexpected(G&& e)
      : err(std::forward<G>(e)) {}

  constexpr const E& error() const& noexcept { return err; }
  constexpr E& error() & noexcept { return err; }
  constexpr E&& error() && noexcept { return std::move(err); }

 private:
  E err;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // A template, so that T's traits are looked at only when it is used: T may
  // be a type that holds containers of itself.
  template <class U = T>
  constexpr expected() : val(std::in_place) {}
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           std::is_constructible_v<T, U>) constexpr expected(U&& value)
      : val(std::in_place, std::forward<U>(value)) {}
  template <class G>
  constexpr expected(const unexpected<G>& e) : err(std::in_place, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : err(std::in_place, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return val.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& operator*() & noexcept { return *val; }
  constexpr const T& operator*() const& noexcept { return *val; }
  constexpr T&& operator*() && noexcept { return std::move(*val); }
  constexpr T* operator->() noexcept { return &*val; }
  constexpr const T* operator->() const noexcept { return &*val; }
  constexpr T& value() & { return val.value(); }
  constexpr const T& value() const& { return val.value(); }
  constexpr T&& value() && { return std::move(val.value()); }
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? *val : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(*val) : static_cast<T>(std::forward<U>(other));
  }

  constexpr E& error() & noexcept { return *err; }
  constexpr const E& error() const& noexcept { return *err; }
  constexpr E&& error() && noexcept { return std::move(*err); }

 private:
  std::optional<T> val;  // exactly one of the two is set
  std::optional<E> err;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& e) : err(e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : err(std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return !err.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {}

  constexpr E& error() & noexcept { return *err; }
  constexpr const E& error() const& noexcept { return *err; }
  constexpr E&& error() && noexcept { return std::move(*err); }

 private:
  std::optional<E> err;
};

}  // namespace tessaly
#endif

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

  // Marks this first cause as its source asking every caller, not only this
  // one, to hold back for a while (a rate limit, or a pause it named).
  Error& Throttle();

  // Whether the first cause was marked so.
  bool throttled() const;

 private:
  const Error& firstCause() const;

  std::string text_;
  int sysErrno_ = 0;
  bool mayPass_ = false;
  bool throttled_ = false;
  std::optional<std::chrono::seconds> retryAfter_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tessaly::expected<T, Error>;
using Status = tessaly::expected<void, Error>;

// Shorthands for returning a failure from a function that returns Result or Status.
inline tessaly::unexpected<Error> Fail(std::string message) {
  return tessaly::unexpected(Error(std::move(message)));
}
inline tessaly::unexpected<Error> Fail(std::string_view context, Error cause) {
  return tessaly::unexpected(Error(context, std::move(cause)));
}

// A system call's failure in the form "<op> <path>: <reason>", e.g.
// "open /data/store/x.pdf: no such file or directory". The reason is
// strerror's text with its first letter in lower case.
Error PosixError(std::string_view op, std::string_view path, int err);

// strerror's text for `err` with its first letter in lower case.
std::string ErrnoText(int err);

}  // namespace tessaly
