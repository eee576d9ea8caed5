// GoogleMock matchers for Result<T>, Status and Error that say what went
// wrong when they fail: the error's text and the message keys in its chain,
// where a bare EXPECT_TRUE(r.ok()) prints only "false".
//
//   EXPECT_THAT(db.Open(ctx), IsOk());
//   ASSERT_THAT(ReadCount(), IsOkAndHolds(3));
//   EXPECT_THAT(Load(path), ErrorIs(base::ErrNotExist));
//
// An Error on its own is "ok" when it is empty.
#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

#include "base/error.h"
#include "base/result.h"
#include "localisation/localisation.h"

namespace zelvane::base {

namespace testing_detail {

// The keys of every identified error in the chain, outermost first.
inline void collectKeys(const Error& err, std::string& out) {
  if (!err) return;
  if (auto m = localisation::Describe(err); m && !m->Key.empty()) {
    if (!out.empty()) out += ", ";
    out += m->Key;
  }
  for (const Error& cause : err.Wrapped()) collectKeys(cause, out);
}

inline std::string describe(const Error& err) {
  if (!err) return "ok";
  std::string text = "error \"" + err.Text() + "\"";
  std::string keys;
  collectKeys(err, keys);
  if (!keys.empty()) text += " (key " + keys + ")";
  return text;
}

inline const Error& errorOf(const Error& err) { return err; }
template <typename T>
const Error& errorOf(const Result<T>& r) {
  return r.error();
}

}  // namespace testing_detail

// What gtest prints for these values in a failed assertion.
inline void PrintTo(const Error& err, std::ostream* os) { *os << testing_detail::describe(err); }
inline void PrintTo(const Status& s, std::ostream* os) { *os << testing_detail::describe(s.error()); }
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.ok()) {
    *os << testing_detail::describe(r.error());
    return;
  }
  *os << "ok with value " << ::testing::PrintToString(*r);
}

namespace testing_detail {

class IsOkMatcher {
public:
  template <typename R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    const Error& err = errorOf(r);
    if (err) *listener << "which is " << describe(err);
    return !err;
  }
  void DescribeTo(std::ostream* os) const { *os << "is ok"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

// The matcher for one Result type, built from the inner matcher once gmock
// knows the type it is applied to.
template <typename ResultRef>
class IsOkAndHoldsImpl : public ::testing::MatcherInterface<ResultRef> {
public:
  using ValueType = typename std::remove_cvref_t<ResultRef>::value_type;

  template <typename InnerMatcher>
  explicit IsOkAndHoldsImpl(InnerMatcher&& inner)
      : inner_(::testing::SafeMatcherCast<const ValueType&>(std::forward<InnerMatcher>(inner))) {}

  bool MatchAndExplain(ResultRef r, ::testing::MatchResultListener* listener) const override {
    if (!r.ok()) {
      *listener << "which is " << describe(r.error());
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool matched = inner_.MatchAndExplain(*r, &inner);
    *listener << "which holds " << ::testing::PrintToString(*r);
    if (!inner.str().empty()) *listener << ", " << inner.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is ok and holds a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error or holds a value that ";
    inner_.DescribeNegationTo(os);
  }

private:
  ::testing::Matcher<const ValueType&> inner_;
};

template <typename InnerMatcher>
class IsOkAndHoldsMatcher {
public:
  explicit IsOkAndHoldsMatcher(InnerMatcher inner) : inner_(std::move(inner)) {}

  template <typename ResultRef>
  operator ::testing::Matcher<ResultRef>() const {  // NOLINT: gmock converts implicitly
    return ::testing::Matcher<ResultRef>(new IsOkAndHoldsImpl<const std::remove_cvref_t<ResultRef>&>(inner_));
  }

private:
  InnerMatcher inner_;
};

class ErrorIsMatcher {
public:
  explicit ErrorIsMatcher(Error target) : target_(std::move(target)) {}

  template <typename R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    const Error& err = errorOf(r);
    *listener << "which is " << describe(err);
    return err && Is(err, target_);
  }
  void DescribeTo(std::ostream* os) const { *os << "is an error that wraps " << describe(target_); }
  void DescribeNegationTo(std::ostream* os) const { *os << "is ok or an error that does not wrap " << describe(target_); }

private:
  Error target_;
};

}  // namespace testing_detail

// Matches an ok Result or Status, or an empty Error.
inline ::testing::PolymorphicMatcher<testing_detail::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(testing_detail::IsOkMatcher());
}

// Matches an ok Result whose value matches m (a matcher or a value).
template <typename InnerMatcher>
testing_detail::IsOkAndHoldsMatcher<std::decay_t<InnerMatcher>> IsOkAndHolds(InnerMatcher&& m) {
  return testing_detail::IsOkAndHoldsMatcher<std::decay_t<InnerMatcher>>(std::forward<InnerMatcher>(m));
}

// Matches a failed Result, Status or Error whose chain holds target (Is).
inline ::testing::PolymorphicMatcher<testing_detail::ErrorIsMatcher> ErrorIs(Error target) {
  return ::testing::MakePolymorphicMatcher(testing_detail::ErrorIsMatcher(std::move(target)));
}

}  // namespace zelvane::base
