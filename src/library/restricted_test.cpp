/*
 * Checks the connected-device policy by changing it through an unlocked service and reading it
 * back as a remoteVisibilityPolicy or as catalogue records. The fixture puts roots and folder
 * records straight into the catalogue, so the tests need no media files. Time comes from a fake
 * clock that a test advances itself, which lets policy generations be compared for equality. The
 * lock or the Family scope is applied only after the records are in place.
 */
#include <functional>

#include "base/error.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "library/restricted.h"
#include "library/root_paths.h"
#include "library/test_support.h"
#include "library/vault_rekey_test_access.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

class RestrictedPolicyTest : public ServiceFixture {
protected:
  const base::Clock* clockForService() override { return &clock; }
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
  }
  // Stores the root record directly, without adding a folder through the service. The first six
  // characters of the new ID go into the path, so several roots in one test get different paths.
  std::string addRoot(bool unavailable = false) {
    catalogue::StorageRoot r;
    r.ID = catalogue::NewID();
    r.Path = dir.file("root-" + r.ID.substr(0, 6));
    r.Unavailable = unavailable;
    r.AvailabilityReason = unavailable ? "missing" : "";
    EXPECT_THAT(cat().AddStorageRoot(ctx, r), base::IsOk());
    return r.ID;
  }
  // Gives the root the folder record that SetProtectedFolderHidden looks up by root ID; without it
  // that call answers ErrInvalidRecord. It returns void because ASSERT_THAT can only leave a void
  // function.
  void addManifest(const std::string& rootID) {
    catalogue::FolderRecord r;
    r.ID = catalogue::NewID();
    r.StorageRootID = rootID;
    r.MetadataVersion = 1;
    r.State = std::string(catalogue::kFolderFullyProtected);
    r.Private.Version = 1;
    r.Private.RequestedMode = "secure";
    ASSERT_THAT(cat().PutFolderRecord(ctx, r), base::IsOk());
  }
  // A failed read is reported but does not stop the test: the caller then gets an empty policy
  // instead of reading the value of a failed result.
  remoteVisibilityPolicy policy() {
    auto p = rekeyTestAccess::policy(*s, ctx);
    EXPECT_THAT(p, base::IsOk());
    return p.ok() ? *p : remoteVisibilityPolicy{};
  }
  std::int64_t nowMS() const { return clock.NowUnixMilli(); }

  base::FakeClock clock;
};

TEST_F(RestrictedPolicyTest, EveryOperationNeedsAnOpenCatalogue) {
  const std::string root = addRoot();
  s->Lock();
  // The operations return different result types, so each is reduced to its error to fit one
  // table. The arguments are ones a full session may use, which leaves the closed catalogue as the
  // reason for the refusal.
  const std::vector<std::pair<std::string, std::function<base::Error()>>> ops = {
      {"read", [&] { return s->ConnectedDeviceContentSettings(ctx).error(); }},
      {"allow", [&] { return s->SetAllowRestrictedContentOnConnectedDevices(ctx, false).error(); }},
      {"classify", [&] { return s->SetStorageRootRestricted(ctx, root, true).error(); }},
      {"hide", [&] { return s->SetProtectedFolderHidden(ctx, root, true).error(); }},
  };
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), ErrProfileLocked) << name;
}

TEST_F(RestrictedPolicyTest, TheSettingMovesTheGenerationOnEveryWriteAndPersists) {
  EXPECT_THAT(s->ConnectedDeviceContentSettings(ctx),
              base::IsOkAndHolds(library::ConnectedDeviceContentSettings{false}));
  EXPECT_EQ(policy().generation, 0u);

  // The second pass writes the same value again and must still move the generation. The clock has
  // to advance first: the generation is the plain time of the write, so two writes in one
  // millisecond would look alike.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(std::chrono::milliseconds(5));
    EXPECT_THAT(s->SetAllowRestrictedContentOnConnectedDevices(ctx, true),
                base::IsOkAndHolds(library::ConnectedDeviceContentSettings{true}));
    EXPECT_EQ(policy().generation, static_cast<std::uint64_t>(nowMS())) << "write " << i;
  }
  // Closing and reopening the catalogue shows that the setting was stored, not just held by the
  // open session.
  s->Lock();
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  EXPECT_THAT(s->ConnectedDeviceContentSettings(ctx),
              base::IsOkAndHolds(library::ConnectedDeviceContentSettings{true}));
  EXPECT_TRUE(policy().allowRestricted);
}

TEST_F(RestrictedPolicyTest, AnUnavailableRootCanBeClassifiedAndKeepsItsClassWhenItReturns) {
  const std::string root = addRoot(/*unavailable=*/true);
  clock.Advance(std::chrono::seconds(1));
  auto view = s->SetStorageRootRestricted(ctx, root, true);
  ASSERT_THAT(view, base::IsOk());
  EXPECT_TRUE(view->Restricted);
  EXPECT_EQ(view->ID, root);
  remoteVisibilityPolicy p = policy();
  EXPECT_EQ(p.restrictedRoots, std::set<std::string>{root});
  EXPECT_EQ(p.generation, static_cast<std::uint64_t>(nowMS()));

  // Plays the root's return by changing only its availability. The record is read after the
  // classification, so it carries Restricted along when it is written back whole.
  auto back = *cat().GetStorageRoot(ctx, root);
  back.Unavailable = false;
  back.AvailabilityReason.clear();
  ASSERT_THAT(cat().UpdateStorageRoot(ctx, back), base::IsOk());
  EXPECT_EQ(policy().restrictedRoots, std::set<std::string>{root});

  ASSERT_THAT(s->SetStorageRootRestricted(ctx, root, false), base::IsOk());
  EXPECT_TRUE(policy().restrictedRoots.empty());
  EXPECT_EQ(s->SetStorageRootRestricted(ctx, catalogue::NewID(), true).error(), catalogue::ErrNotFound);
}

TEST_F(RestrictedPolicyTest, HidingNeedsAManifestAndEachChangeMovesTheGenerationEvenInOneMillisecond) {
  const std::string plain = addRoot();
  // The root is looked up before its folder record, so a known root without a manifest and an
  // unknown root give different errors.
  EXPECT_EQ(s->SetProtectedFolderHidden(ctx, plain, true).error(), catalogue::ErrInvalidRecord);
  EXPECT_EQ(s->SetProtectedFolderHidden(ctx, catalogue::NewID(), true).error(), catalogue::ErrNotFound);

  addManifest(plain);
  const std::string& root = plain;
  // Both refused calls above return before HideRequested is logged, so only the two changes below
  // add FolderVisibility events.
  ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), base::IsOk());
  ASSERT_THAT(s->SetProtectedFolderHidden(ctx, root, true), base::IsOk());
  const std::int64_t first = cat().GetFolderRecordByRoot(ctx, root)->UpdatedUnixMS;
  EXPECT_EQ(policy().hiddenFolderRoots, std::set<std::string>{root});
  // The clock stands still: the second change still moves forward.
  ASSERT_THAT(s->SetProtectedFolderHidden(ctx, root, false), base::IsOk());
  const std::int64_t second = cat().GetFolderRecordByRoot(ctx, root)->UpdatedUnixMS;
  // The first change stored the clock's time, say 1000. At the second the record's 1000 is not
  // below now, also 1000, so it becomes 1001.
  EXPECT_EQ(second, first + 1);
  remoteVisibilityPolicy p = policy();
  EXPECT_TRUE(p.hiddenFolderRoots.empty());
  // The policy's generation follows the folder record's time here, as the settings were never
  // written.
  EXPECT_EQ(p.generation, static_cast<std::uint64_t>(second));
  // Hiding leaves the setting's generation alone.
  EXPECT_EQ(cat().GetQUARN7Settings(ctx)->PolicyGeneration, 0u);

  auto events = s->ListDeveloperDiagnosticEvents(ctx, {"FolderVisibility"});
  ASSERT_THAT(events, base::IsOk());
  std::vector<std::string> names;
  for (const auto& e : *events) {
    names.push_back(e.Name);
    EXPECT_EQ(e.Fields.at("rootId"), diagnostics::Value(root));
    // No media was indexed for this root, so the count of affected rows is zero.
    EXPECT_EQ(e.Fields.at("affectedCount"), diagnostics::Value(std::int64_t{0}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"HideRequested", "HideApplied", "HideRequested", "HideApplied"}));
}

TEST_F(RestrictedPolicyTest, AFamilySessionMayTightenButNotLoosen) {
  const std::string root = addRoot();
  addManifest(root);
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_THAT(s->ConnectedDeviceContentSettings(ctx), base::IsOk());
  // Writing false is allowed even though the setting is false already, because the check looks at
  // the argument and not at the stored value.
  EXPECT_THAT(s->SetAllowRestrictedContentOnConnectedDevices(ctx, false), base::IsOk());
  EXPECT_EQ(s->SetAllowRestrictedContentOnConnectedDevices(ctx, true).error(), ErrFullScopeRequired);
  auto view = s->SetStorageRootRestricted(ctx, root, true);
  ASSERT_THAT(view, base::IsOk());
  EXPECT_EQ(view->Path, "Family Library");  // no storage location for Family
  // Refused from the argument alone, even for a root that does not exist.
  EXPECT_EQ(s->SetStorageRootRestricted(ctx, root, false).error(), ErrFullScopeRequired);
  EXPECT_EQ(s->SetStorageRootRestricted(ctx, catalogue::NewID(), false).error(), ErrFullScopeRequired);
  // Hiding needs the full scope in both directions, unlike the restricted class. The manifest
  // added above rules out a missing record as the cause.
  EXPECT_EQ(s->SetProtectedFolderHidden(ctx, root, true).error(), ErrFullScopeRequired);

  // The refused calls left no trace: the root classified by the Family session is still
  // restricted, and nothing is allowed or hidden.
  remoteVisibilityPolicy p = policy();
  EXPECT_FALSE(p.allowRestricted);
  EXPECT_EQ(p.restrictedRoots, std::set<std::string>{root});
  EXPECT_TRUE(p.hiddenFolderRoots.empty());
}

}  // namespace
}  // namespace zelvane::library
