#include "servermode/auth_limiter.h"

#include <gtest/gtest.h>

namespace zelvane::servermode {
namespace {

using namespace std::chrono_literals;

TEST(AuthLimiter, PerSourceLimitSuccessAndFixedWindows) {
  base::FakeClock clock;
  AuthLimiter l(&clock);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(l.Allow("10.0.0.1"));
    l.Failure("10.0.0.1");
  }
  EXPECT_FALSE(l.Allow("10.0.0.1")) << "the sixth attempt";
  EXPECT_TRUE(l.Allow("10.0.0.2"));

  // Four failures, then a success: five more are needed.
  for (int i = 0; i < 4; ++i) l.Failure("10.0.0.3");
  l.Success("10.0.0.3");
  for (int i = 0; i < 4; ++i) l.Failure("10.0.0.3");
  EXPECT_TRUE(l.Allow("10.0.0.3"));
  l.Failure("10.0.0.3");
  EXPECT_FALSE(l.Allow("10.0.0.3"));

  // Fixed windows: the first source is forgotten 60 s after its first
  // failure, even though it failed again a second before.
  clock.Advance(59s);
  l.Failure("10.0.0.1");
  clock.Advance(1s);
  EXPECT_TRUE(l.Allow("10.0.0.1"));
  l.Reset();
  EXPECT_TRUE(l.Allow("10.0.0.3"));
}

TEST(AuthLimiter, GlobalLimitAndTheSourceTableBound) {
  base::FakeClock clock;
  AuthLimiter l(&clock);
  for (int i = 0; i < 30; ++i) l.Failure("192.168.0." + std::to_string(i));
  EXPECT_FALSE(l.Allow("192.168.0.200")) << "a new address too";
  clock.Advance(59s);
  EXPECT_FALSE(l.Allow("192.168.0.200"));
  clock.Advance(1s);
  EXPECT_TRUE(l.Allow("192.168.0.1"));

  // With 256 sources tracked a further address gets no entry: its
  // failures count only globally. The first source opens the global window
  // 30 s before the others, so that window ends while they stay tracked.
  l.Reset();
  l.Failure("s0");
  clock.Advance(30s);
  for (int i = 1; i < 256; ++i) l.Failure("s" + std::to_string(i));
  for (int i = 0; i < 5; ++i) l.Failure("newcomer");
  EXPECT_FALSE(l.Allow("newcomer")) << "the global limit holds";
  clock.Advance(30s);
  EXPECT_TRUE(l.Allow("newcomer")) << "five failures, none of them kept for the address";
  EXPECT_TRUE(l.Allow("s1")) << "one failure each";
  for (int i = 0; i < 4; ++i) l.Failure("s1");
  EXPECT_FALSE(l.Allow("s1")) << "still tracked from its first failure";
}

}  // namespace
}  // namespace zelvane::servermode
