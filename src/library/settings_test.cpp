/*
 * Checks the order in which the settings calls refuse, and that each setter leaves the rest of the
 * shared record alone. The second test also reads and writes the record directly in the catalogue,
 * so the setters are judged by what is stored and not only by what they return.
 */
#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "library/test_support.h"

namespace zelvane::library {
namespace {

class SettingsTest : public ServiceFixture {};

TEST_F(SettingsTest, RangeFirstThenLockThenScope) {
  // 0 and 1000 lie just outside the accepted 1 to 999. The profile is still locked here, so
  // getting the range error proves that the range is tested first.
  for (std::int64_t bad : {0, 1000, -1}) {
    EXPECT_TRUE(base::Is(s->SetAutomaticLockMinutes(ctx, bad).error(), ErrAutomaticLockRange)) << bad;
  }
  EXPECT_TRUE(base::Is(s->SetAutomaticLockMinutes(ctx, 5).error(), ErrProfileLocked));
  EXPECT_TRUE(base::Is(s->SetAutomaticallyUseCustomPlayback(ctx, true).error(), ErrProfileLocked));
  EXPECT_TRUE(base::Is(s->CustomPlaybackSettings(ctx).error(), ErrProfileLocked));
  unlocked();
  ServiceTestAccess::setScope(*s, "FAMILY");
  EXPECT_TRUE(base::Is(s->SetAutomaticLockMinutes(ctx, 1000).error(), ErrAutomaticLockRange));
  EXPECT_TRUE(base::Is(s->SetAutomaticLockMinutes(ctx, 5).error(), ErrFullScopeRequired));
  EXPECT_TRUE(base::Is(s->SetAutomaticallyUseCustomPlayback(ctx, true).error(), ErrFullScopeRequired));
  // The idle monitor of a Family session still reads its minutes.
  EXPECT_EQ(s->AutomaticLockSettings(ctx)->minutes, 30);
  EXPECT_FALSE(s->CustomPlaybackSettings(ctx)->automaticallyUseCustomPlayback);
}

TEST_F(SettingsTest, EachSetterChangesOnlyItsField) {
  unlocked();
  EXPECT_EQ(s->AutomaticLockSettings(ctx)->minutes, 30);
  EXPECT_FALSE(s->CustomPlaybackSettings(ctx)->automaticallyUseCustomPlayback);
  auto stored = cat().GetQUARN7Settings(ctx);
  ASSERT_TRUE(stored.ok());
  // These fields belong to neither setter. A setter that wrote a fresh record instead of the
  // changed one would lose them and fail the last comparison.
  stored->ProviderConsentByExecutableFingerprint["abc"] = true;
  stored->FolderDisplayNames["f1"] = "Holidays";
  stored->UpdateReminderVersion = "0.39.0";
  stored->UpdateReminderNextDueMS = 1234;
  ASSERT_TRUE(cat().PutQUARN7Settings(ctx, *stored).ok());

  for (std::int64_t m : {1, 999}) {
    auto set = s->SetAutomaticLockMinutes(ctx, m);
    ASSERT_TRUE(set.ok()) << set.error().Text();
    EXPECT_EQ(set->minutes, m);
    EXPECT_EQ(s->AutomaticLockSettings(ctx)->minutes, m);
  }
  auto on = s->SetAutomaticallyUseCustomPlayback(ctx, true);
  ASSERT_TRUE(on.ok());
  nlohmann::ordered_json j = *on;
  EXPECT_EQ(j.dump(), R"({"automaticallyUseCustomPlayback":true})");
  j = *s->AutomaticLockSettings(ctx);
  EXPECT_EQ(j.dump(), R"({"minutes":999})");

  auto after = cat().GetQUARN7Settings(ctx);
  ASSERT_TRUE(after.ok());
  // The local copy still holds the record from before the setters ran. The last minutes set, 999,
  // and the switch are the only differences allowed.
  stored->IdleLockMinutes = 999;
  stored->AutomaticCustomPlaybackWithSkipScenes = true;
  EXPECT_EQ(*after, *stored);
}

}  // namespace
}  // namespace zelvane::library
