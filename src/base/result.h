// Result<T>: a value or an Error, in place of std::expected (see the design
// notes). Status is Result<void>.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace zelvane::base {

template <typename T>
class [[nodiscard]] Result {
public:
  Result(const T& v) : value_(v) {}
  Result(T&& v) : value_(std::move(v)) {}
  Result(Error e) : error_(std::move(e)) { assert(error_ && "a failed Result needs an error"); }
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : value_(std::forward<U>(v)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

private:
  std::optional<T> value_;
  Error error_;
};

template <>
class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error e) : error_(std::move(e)) {}
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

private:
  Error error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace zelvane::base

// Returns the error of a failed Result or Status from the enclosing function.
#define ZV_TRY(expr)                                   \
  do {                                                 \
    auto&& zv_try_result_ = (expr);                    \
    if (!zv_try_result_.ok()) return zv_try_result_.error(); \
  } while (0)
