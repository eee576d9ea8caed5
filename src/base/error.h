// Error values in the style the whole system is written in: an error is an
// immutable, shareable value with a text and an optional chain of wrapped
// causes; sentinels are built once and recognised by identity anywhere in the
// chain (Is), typed errors are found by their dynamic type (As).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelvane::base {

class ErrorImpl;

class Error {
public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

  // The error's whole text; "<nil>" for no error, as the system prints it.
  const std::string& Text() const;
  // The causes this error wraps (empty when it wraps nothing).
  const std::vector<Error>& Wrapped() const;
  const ErrorImpl* impl() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& shared() const { return impl_; }

private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// The node behind an Error. Typed errors derive from it.
class ErrorImpl {
public:
  explicit ErrorImpl(std::string text, std::vector<Error> wrapped = {});
  virtual ~ErrorImpl();
  const std::string& text() const { return text_; }
  const std::vector<Error>& wrapped() const { return wrapped_; }
  // Lets a typed error claim that it matches a sentinel (an errno-carrying
  // error matching ErrNotExist, say). The default matches nothing.
  virtual bool matches(const Error& target) const;

private:
  std::string text_;
  std::vector<Error> wrapped_;
};


// A plain error with a fixed text (errors.New).
Error NewError(std::string text);

// Builds a typed error node.
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorImpl, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// True when target is err itself or anywhere in its wrap chain (depth first,
// as errors.Is walks it).
bool Is(const Error& err, const Error& target);

// The first node in the chain of dynamic type T, or null.
template <typename T>
const T* As(const Error& err);

namespace detail {
const ErrorImpl* findIf(const Error& err, bool (*pred)(const ErrorImpl*));
}

template <typename T>
const T* As(const Error& err) {
  const ErrorImpl* found =
      detail::findIf(err, [](const ErrorImpl* e) { return dynamic_cast<const T*>(e) != nullptr; });
  return static_cast<const T*>(found);
}

// The direct wrapped cause when there is exactly one (errors.Unwrap).
Error Unwrap(const Error& err);

// A system call failure with the operation, the path and errno, written as
// "op path: strerror". Matches ErrNotExist, ErrExist and ErrPermission as
// errno says.
class PathError : public ErrorImpl {
public:
  PathError(std::string op, std::string path, int err);
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errno_; }
  bool matches(const Error& target) const override;

private:
  std::string op_;
  std::string path_;
  int errno_;
};

// A system call failure without a path ("op: strerror").
class SyscallError : public ErrorImpl {
public:
  SyscallError(std::string op, int err);
  int errnum() const { return errno_; }
  bool matches(const Error& target) const override;

private:
  int errno_;
};

Error PathErr(std::string op, std::string path, int err);
Error SyscallErr(std::string op, int err);
// The errno a system error in the chain carries, or 0.
int ErrnoOf(const Error& err);
// strerror text, independent of the locale.
std::string ErrnoText(int err);

inline const Error ErrNotExist = NewError("file does not exist");
inline const Error ErrExist = NewError("file already exists");
inline const Error ErrPermission = NewError("permission denied");

}  // namespace zelvane::base
