// Result<T>: a value or an Error, in place of std::expected. Status is
// Result<void>. Misuse is caught in every build, not only where assert is on:
// taking the value of a failed Result, or building a failed Result<T> from an
// empty Error, ends the process with a message on stderr.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace zelvane::base {

namespace detail {
// Writes "fatal: <what>" (and the error's text when there is one) to stderr
// and aborts.
[[noreturn]] void ResultMisuse(const char* what, const Error& err);
}  // namespace detail

template <typename T>
class [[nodiscard]] Result {
public:
  using value_type = T;

  Result(const T& v) : value_(v) {}
  Result(T&& v) : value_(std::move(v)) {}
  Result(Error e) : error_(std::move(e)) {
    if (!error_) detail::ResultMisuse("a failed Result was built from an empty Error", error_);
  }
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : value_(std::forward<U>(v)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & {
    check();
    return *value_;
  }
  const T& value() const& {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

private:
  void check() const {
    if (error_) detail::ResultMisuse("the value of a failed Result was taken", error_);
  }

  std::optional<T> value_;
  Error error_;
};

template <>
class [[nodiscard]] Result<void> {
public:
  Result() = default;
  // An empty Error is success here, as a nil error is: there is no value to
  // be missing.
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

// Evaluates a Result once; on failure returns its error from the enclosing
// function, otherwise moves the value into lhs, which is a declaration or an
// existing lvalue:
//
//   ZV_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, sql));
//   ZV_ASSIGN_OR_RETURN(record.Key, DecodeKey(bytes));
//
// lhs must not contain an unbracketed comma (declare a structured binding
// from a named value instead); the expression may.
#define ZV_ASSIGN_OR_RETURN(lhs, ...) \
  ZV_ASSIGN_OR_RETURN_IMPL_(ZV_RESULT_CONCAT_(zv_assign_result_, __LINE__), lhs, __VA_ARGS__)
#define ZV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                      \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
#define ZV_RESULT_CONCAT_(a, b) ZV_RESULT_CONCAT_INNER_(a, b)
#define ZV_RESULT_CONCAT_INNER_(a, b) a##b
