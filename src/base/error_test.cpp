/*
 * Checks that error identity survives wrapping: chains built with %w, or from nodes that carry an
 * errno, are searched with Is, As, Unwrap and ErrnoOf, while their texts are compared as plain
 * strings.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/format.h"

namespace zelvane::base {
namespace {

const Error ErrSentinel = NewError("pkg: sentinel");

TEST(Error, IsWalksEveryWrapAndComparesByIdentity) {
  Error inner = Errorf("step one: %w", ErrSentinel);
  Error outer = Errorf("step two: %w", inner);
  EXPECT_EQ(outer.Text(), "step two: step one: pkg: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, NewError("pkg: sentinel")));  // same text, other value
  // %v copies only the text and records no cause, so the sentinel can't be found in the chain.
  EXPECT_FALSE(Is(Errorf("no wrap: %v", ErrSentinel), ErrSentinel));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), ErrSentinel));

  Error both = Errorf("%w and %w", ErrSentinel, ErrExist);
  EXPECT_TRUE(Is(both, ErrSentinel));
  EXPECT_TRUE(Is(both, ErrExist));
  // With two causes there is no single one to return, so Unwrap yields the empty error, which
  // converts to false.
  EXPECT_FALSE(Unwrap(both));
  EXPECT_EQ(Unwrap(inner), ErrSentinel);
}

TEST(Error, SystemErrorsMatchTheirSentinels) {
  Error e = Errorf("open profile: %w", PathErr("open", "/x/profile.zlv", ENOENT));
  EXPECT_EQ(e.Text(), "open profile: open /x/profile.zlv: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrExist));
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  ASSERT_NE(As<PathError>(e), nullptr);
  EXPECT_EQ(As<PathError>(e)->path(), "/x/profile.zlv");
  EXPECT_TRUE(Is(SyscallErr("mkdir", EEXIST), ErrExist));
  EXPECT_TRUE(Is(SyscallErr("open", EACCES), ErrPermission));
  EXPECT_EQ(Error().Text(), "<nil>");
}

}  // namespace
}  // namespace zelvane::base
