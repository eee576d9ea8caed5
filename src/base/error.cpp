/*
 * Implements errors that carry a text and a list of causes, and the searches through them. Is and
 * findIf go depth first, testing an error before its causes. Path and system call errors keep
 * their errno, so they can match general errors such as ErrNotExist without wrapping them.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/result.h"
#include "base/text.h"

namespace zelvane::base {

ErrorImpl::ErrorImpl(std::string text, std::vector<Error> wrapped)
    : text_(std::move(text)), wrapped_(std::move(wrapped)) {}
ErrorImpl::~ErrorImpl() = default;
bool ErrorImpl::matches(const Error&) const { return false; }

const std::string& Error::Text() const {
  // Text returns a reference, so the text for a null error needs storage that outlives the call.
  static const std::string nil = "<nil>";
  return impl_ ? impl_->text() : nil;
}

const std::vector<Error>& Error::Wrapped() const {
  static const std::vector<Error> none;
  return impl_ ? impl_->wrapped() : none;
}

Error NewError(std::string text) { return MakeError<ErrorImpl>(std::move(text)); }

bool Is(const Error& err, const Error& target) {
  // A null error matches only a null target.
  if (!err) return !target;
  if (err == target) return true;
  // The type's own rule comes before the causes: a PathError holding ENOENT is ErrNotExist
  // although it wraps nothing.
  if (err.impl()->matches(target)) return true;
  for (const Error& cause : err.Wrapped()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

namespace detail {
const ErrorImpl* findIf(const Error& err, bool (*pred)(const ErrorImpl*)) {
  if (!err) return nullptr;
  if (pred(err.impl())) return err.impl();
  for (const Error& cause : err.Wrapped()) {
    if (const ErrorImpl* found = findIf(cause, pred)) return found;
  }
  return nullptr;
}
}  // namespace detail

Error Unwrap(const Error& err) {
  // With several causes there is no single next one, so the result is null, just as for none.
  if (err && err.Wrapped().size() == 1) return err.Wrapped().front();
  return Error();
}

std::string ErrnoText(int err) {
  // strerrordesc_np is locale-independent, unlike strerror.
  const char* text = strerrordesc_np(err);
  if (text == nullptr) return Sprintf("errno %d", err);
  std::string s(text);
  // Go prints the C library's texts starting with a lower-case letter.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    // "No such file or directory" becomes "no such file or directory", while a text starting with
    // two capitals is left alone.
    s[0] = LowerASCII(s[0]);
  }
  return s;
}

namespace {
bool errnoMatches(int err, const Error& target) {
  if (target == ErrNotExist) return err == ENOENT;
  // ENOTEMPTY counts as well: a folder that still has entries is reported as something that
  // exists.
  if (target == ErrExist) return err == EEXIST || err == ENOTEMPTY;
  if (target == ErrPermission) return err == EACCES || err == EPERM;
  return false;
}
}  // namespace

// The base is initialised before the members, so the text is built from op and path before they
// are moved from.
PathError::PathError(std::string op, std::string path, int err)
    : ErrorImpl(op + " " + path + ": " + ErrnoText(err)), op_(std::move(op)), path_(std::move(path)), errno_(err) {}

bool PathError::matches(const Error& target) const { return errnoMatches(errno_, target); }

SyscallError::SyscallError(std::string op, int err) : ErrorImpl(op + ": " + ErrnoText(err)), errno_(err) {}

bool SyscallError::matches(const Error& target) const { return errnoMatches(errno_, target); }

Error PathErr(std::string op, std::string path, int err) {
  return MakeError<PathError>(std::move(op), std::move(path), err);
}

Error SyscallErr(std::string op, int err) { return MakeError<SyscallError>(std::move(op), err); }

int ErrnoOf(const Error& err) {
  if (const auto* p = As<PathError>(err)) return p->errnum();
  if (const auto* s = As<SyscallError>(err)) return s->errnum();
  // Zero stands for an error that gives no errno, the null error included.
  return 0;
}

}  // namespace zelvane::base

namespace zelvane::base::detail {
// Declared in result.h; lives here because a Result's misuse is about its
// error.
void ResultMisuse(const char* what, const Error& err) {
  if (err) {
    std::fprintf(stderr, "fatal: %s: %s\n", what, err.Text().c_str());
  } else {
    std::fprintf(stderr, "fatal: %s\n", what);
  }
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}
}  // namespace zelvane::base::detail
