// Go-style formatting for the verbs the system's messages use: %v %s %d %q %w
// %x %X %f %t %c and %%, with the flags "-+# 0", width and precision.
// Locale-independent. Errorf wraps the causes printed by %w.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvane::base {

// One argument of a format. Constructed implicitly from the value types the
// system formats.
class FmtArg {
public:
  enum class Kind { Nil, Err, Str, Int, Uint, Float, Bool, Bytes };

  FmtArg(const Error& e) : kind_(Kind::Err), err_(e) {}
  FmtArg(std::string_view s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), str_(s ? s : "") {}
  FmtArg(const std::filesystem::path& p) : kind_(Kind::Str), str_(p.native()) {}
  FmtArg(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}
  FmtArg(std::nullptr_t) : kind_(Kind::Nil) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<std::uint64_t>(v)) {}
  FmtArg(char c) : kind_(Kind::Int), i_(static_cast<unsigned char>(c)) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::Float), f_(static_cast<double>(v)) {}
  FmtArg(std::span<const std::uint8_t> b) : kind_(Kind::Bytes), bytes_(b) {}
  FmtArg(const std::vector<std::uint8_t>& b) : kind_(Kind::Bytes), bytes_(b) {}

  Kind kind() const { return kind_; }
  const Error& err() const { return err_; }
  std::string_view str() const { return str_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
  Kind kind_;
  Error err_;
  std::string_view str_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::span<const std::uint8_t> bytes_;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return SprintfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// fmt.Errorf: the text is the formatted message, and every non-nil error
// printed with %w becomes a wrapped cause.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return ErrorfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// strconv.Quote: a double-quoted Go string literal.
std::string Quote(std::string_view s);

// strconv.FormatFloat(f, 'g', -1, 64) as %v prints it (exponent form when the
// exponent is below -4 or at least 21).
std::string FormatFloatV(double f);

// strconv.FormatFloat(f, 'f', -1, 64): the shortest text in fixed notation
// that reads back as the same number (60 gives "60", 29.97 gives "29.97";
// never an exponent).
std::string FormatFloatFixed(double f);

}  // namespace zelvane::base
