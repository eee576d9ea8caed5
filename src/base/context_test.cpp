/*
 * Exercises derived contexts (which ones end together, how values are found, how waits finish) and
 * then the text form of wall times and the fake clock. The context tests run on real steady time,
 * so their limits are generous: waits allowed 10 seconds should end within milliseconds. The clock
 * test compares exact nanosecond counts, up to both ends of the signed 64-bit range.
 */
#include "base/context.h"
#include "base/context_value.h"

#include <thread>

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/clock.h"

namespace zelvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellationReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // An hour will not pass during the test, so only the cancellation of the child can end this
  // context.
  auto [grandchild, cancelGrand] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Err());
  cancelChild();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  cancelParent();
  EXPECT_TRUE(parent.Done());
  // There is no later event to wait for: deriving copies the parent's error, so this context has
  // ended from the start.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());  // derived from an ended context
  EXPECT_FALSE(WithoutCancel(parent).Err());
}

TEST(Context, ValuesAreFoundUpTheChainAndEndWithTheParent) {
  // Keys are compared by address, so two objects that both hold 0 still count as different keys.
  static const int keyA = 0, keyB = 0;
  auto [parent, cancel] = WithCancel(Context::Background());
  Context a = WithValue(parent, &keyA, std::make_shared<const std::string>("a"));
  Context b = WithValue(a, &keyB, std::make_shared<const std::string>("b"));
  Context shadow = WithValue(b, &keyA, std::make_shared<const std::string>("a2"));
  EXPECT_EQ(*std::static_pointer_cast<const std::string>(ContextValue(b, &keyA)), "a");
  EXPECT_EQ(*std::static_pointer_cast<const std::string>(ContextValue(shadow, &keyA)), "a2");
  // Lookup goes only towards the ancestors, so a value set on b is not visible from a.
  EXPECT_EQ(ContextValue(a, &keyB), nullptr);
  EXPECT_EQ(ContextValue(Context::Background(), &keyA), nullptr);
  // A stored null pointer cannot be told apart from a missing value.
  EXPECT_EQ(ContextValue(WithValue(Context::Background(), &keyA, nullptr), &keyA), nullptr);
  cancel();
  EXPECT_TRUE(shadow.Done());
}

TEST(Context, DeadlineEndsAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = std::chrono::steady_clock::now();
  // The wait is capped at the 30 ms deadline, not the 10 seconds asked for, and returns true
  // because the context ended.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));

  auto pair = WithCancel(Context::Background());
  Context c2 = pair.first;
  CancelFunc cancel2 = pair.second;
  // This context has no deadline, so only the cancel from the other thread can make the wait below
  // return true.
  std::thread t([cancel2] {
    std::this_thread::sleep_for(20ms);
    cancel2();
  });
  EXPECT_TRUE(c2.WaitFor(10s));
  t.join();
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(Clock, Rfc3339NanoForm) {
  using std::chrono::nanoseconds;
  // 14 March 2025, 09:15:02.0482137 UTC
  WallTime t{nanoseconds(1741943702048213700LL)};
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-03-14T09:15:02.0482137Z");
  EXPECT_EQ(FormatRFC3339Nano(WallTime{nanoseconds(1741943702000000000LL)}), "2025-03-14T09:15:02Z");
  // A time before 1970 with a fraction: -1.5 s splits into -2 s and 500000000 ns, hence second 58
  // and ".5".
  EXPECT_EQ(FormatRFC3339Nano(WallTime{nanoseconds(-1500000000LL)}), "1969-12-31T23:59:58.5Z");
  WallTime back;
  ASSERT_TRUE(ParseRFC3339("2025-03-14T09:15:02.0482137Z", back));
  EXPECT_EQ(back, t);
  ASSERT_TRUE(ParseRFC3339("2025-03-14T10:15:02.0482137+01:00", back));
  EXPECT_EQ(back, t);
  EXPECT_FALSE(ParseRFC3339("2025-03-14 09:15:02Z", back));
  FakeClock fake(t);
  // The edges of what a time point holds, and times past them refused.
  struct Edge {
    const char* text;
    bool ok;
    std::int64_t ns;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The largest count is 9223372036.854775807 s after 1970, so a final digit of 8 instead of 7
  // must fail. The zoned rows show that the limit applies to the UTC instant, not to the local
  // fields.
  for (const Edge& e : {
           Edge{"2262-04-11T23:47:16.854775807Z", true, kMax},
           Edge{"2262-04-12T00:47:16.854775807+01:00", true, kMax},
           Edge{"1677-09-21T00:12:43.145224192Z", true, kMin},
           Edge{"1677-09-20T23:12:43.145224192-01:00", true, kMin},
           Edge{"1969-12-31T23:59:59.999999999Z", true, -1},
           Edge{"2262-04-11T23:47:16.854775808Z", false, 0},
           Edge{"2262-04-11T23:47:17Z", false, 0},
           Edge{"2262-04-11T23:47:16.854775807-00:01", false, 0},
           Edge{"4052-03-01T10:15:30.5Z", false, 0},
           Edge{"9999-12-31T23:59:59.999999999Z", false, 0},
           Edge{"1677-09-21T00:12:43.145224191Z", false, 0},
           Edge{"1677-09-21T00:12:43Z", false, 0},
           Edge{"0000-01-01T00:00:00Z", false, 0},
       }) {
    // No row expects 42, so a parse that reported success without writing its result would be
    // caught.
    WallTime got{nanoseconds(42)};
    EXPECT_EQ(ParseRFC3339(e.text, got), e.ok) << e.text;
    if (e.ok) EXPECT_EQ(got.time_since_epoch().count(), e.ns) << e.text;
  }
  auto s0 = fake.SteadyNow();
  fake.Advance(250ms);
  EXPECT_EQ(fake.SteadyNow() - s0, 250ms);
  EXPECT_EQ(fake.WallNow() - t, 250ms);
}

}  // namespace
}  // namespace zelvane::base
