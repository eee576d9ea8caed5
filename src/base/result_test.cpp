/*
 * Tests Result, Status and the assigning macro, then the gmock matchers built for them. Small
 * helpers that fail on negative input feed one sentinel error through the macro, so the tests can
 * check both the value path and the early return. The matcher tests go through Explain, which
 * captures the verdict and the text a failing assertion would print.
 */
#include "base/result.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "localisation/localisation.h"
#include "testsupport/matchers.h"

namespace zelvane::base {
namespace {

using ::testing::HasSubstr;

const Error ErrSentinel = NewError("pkg: sentinel");

// A negative v wraps the sentinel with %w, so ErrorIs still finds it beneath the added text:
// Parse(-1) reads "parse -1: pkg: sentinel".
Result<int> Parse(int v) {
  if (v < 0) return Errorf("parse %d: %w", v, ErrSentinel);
  return v;
}

// Counts how often the expression is evaluated, so the macro is seen to
// evaluate it once.
Result<std::unique_ptr<int>> Make(int v, int& calls) {
  ++calls;
  if (v < 0) return ErrSentinel;
  return std::make_unique<int>(v);
}

// Uses the macro three times in one scope, which works because each temporary's name carries its
// line number. The targets are a new variable holding a move-only pointer, an existing int and a
// declared vector.
Result<int> Sum(int a, int b, int& calls) {
  ZV_ASSIGN_OR_RETURN(auto x, Make(a, calls));
  int y = 0;
  ZV_ASSIGN_OR_RETURN(y, Parse(b));
  // The comma inside the braces splits the macro's arguments, but the variadic part joins them
  // again.
  ZV_ASSIGN_OR_RETURN(std::vector<int> both, Result<std::vector<int>>(std::vector<int>{*x, y}));
  return both[0] + both[1];
}

// Here the macro returns the error of a Result holding a pointer from a function that returns
// Status, so only the error has to convert.
Status Check(int a) {
  int calls = 0;
  ZV_ASSIGN_OR_RETURN(auto x, Make(a, calls));
  (void)x;
  return Ok();
}

TEST(AssignOrReturn, MovesTheValueOrReturnsTheErrorOnce) {
  int calls = 0;
  EXPECT_THAT(Sum(2, 3, calls), IsOkAndHolds(5));
  EXPECT_EQ(calls, 1);
  calls = 0;
  // Make counts the call before it fails, so calls is 1 here too; a macro that evaluated its
  // expression again to fetch the error would give 2.
  EXPECT_THAT(Sum(-1, 3, calls), ErrorIs(ErrSentinel));
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(Sum(1, -3, calls), ErrorIs(ErrSentinel));
  EXPECT_THAT(Check(1), IsOk());
  EXPECT_THAT(Check(-1), ErrorIs(ErrSentinel));
}

TEST(ResultDeathTest, MisuseEndsTheProcessWithAMessage) {
  // EXPECT_DEATH runs the statement in a child process and matches its stderr, so the abort does
  // not end the test run.
  EXPECT_DEATH((void)Parse(-1).value(), "fatal: the value of a failed Result was taken: parse -1: pkg: sentinel");
  EXPECT_DEATH((void)*Parse(-2), "value of a failed Result");
  // This one dies while the Result is being built, before the arrow operator is reached.
  EXPECT_DEATH((void)Result<std::string>(Error())->size(), "fatal: a failed Result was built from an empty Error");
  // A Status from an empty Error is success, as a nil error is.
  EXPECT_TRUE(Status(Error()).ok());
}

// The explanation a matcher gives for value, or "" when it matches.
template <typename M, typename V>
std::string Explain(M m, const V& value, bool* matched) {
  ::testing::StringMatchResultListener listener;
  *matched = ::testing::Matcher<const V&>(m).MatchAndExplain(value, &listener);
  return listener.str();
}

TEST(Matchers, FailuresPrintTheErrorTextAndItsKeys) {
  // Two nested wraps give the error two keys, listed outermost first in the texts expected below.
  const Error keyed =
      localisation::Wrapf("outer.key", "outer: %w", localisation::Wrapf("inner.key", "inner: %w", ErrSentinel));
  const Result<int> failed = keyed;
  // Starts as true so that the first EXPECT_FALSE proves Explain has written to it.
  bool matched = true;

  std::string why = Explain(IsOk(), failed, &matched);
  EXPECT_FALSE(matched);
  EXPECT_THAT(why, HasSubstr("\"outer: inner: pkg: sentinel\""));
  EXPECT_THAT(why, HasSubstr("key outer.key, inner.key"));

  why = Explain(IsOkAndHolds(1), failed, &matched);
  EXPECT_FALSE(matched);
  EXPECT_THAT(why, HasSubstr("outer.key"));

  // The Result is ok here, so the mismatch comes from the inner matcher: 3 is not above 5, and the
  // text shows the value instead of an error.
  why = Explain(IsOkAndHolds(::testing::Gt(5)), Result<int>(3), &matched);
  EXPECT_FALSE(matched);
  EXPECT_THAT(why, HasSubstr("holds 3"));
  EXPECT_EQ(::testing::DescribeMatcher<const Result<int>&>(IsOkAndHolds(::testing::Gt(5))),
            "is ok and holds a value that is > 5");

  why = Explain(ErrorIs(ErrExist), Status(keyed), &matched);
  EXPECT_FALSE(matched);
  EXPECT_THAT(why, HasSubstr("inner.key"));
  (void)Explain(ErrorIs(ErrSentinel), Status(keyed), &matched);
  EXPECT_TRUE(matched);
  // An ok value is never an error, even against an empty sentinel.
  (void)Explain(ErrorIs(Error()), Ok(), &matched);
  EXPECT_FALSE(matched);

  // Plain Errors: empty is ok.
  (void)Explain(IsOk(), Error(), &matched);
  EXPECT_TRUE(matched);
  (void)Explain(ErrorIs(ErrSentinel), Errorf("x: %w", ErrSentinel), &matched);
  EXPECT_TRUE(matched);
  EXPECT_EQ(::testing::PrintToString(failed), "error \"outer: inner: pkg: sentinel\" (key outer.key, inner.key)");
  EXPECT_EQ(::testing::PrintToString(Result<int>(7)), "ok with value 7");
}

}  // namespace
}  // namespace zelvane::base
