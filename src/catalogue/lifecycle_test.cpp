/*
 * Exercises the store's deletion journal, unlisting and recovery against a test database, and
 * reads the outcome back as row counts, decoded records or decrypted payloads. The fixture creates
 * one storage root, and its helpers seed rows tied to a chosen asset. A deletion test builds a
 * journal and hands it to a helper that stores it, raises its checkpoint file by file and then
 * completes it, so the order of those writes is part of what is tested. Steps inside a test build
 * on the rows and clock left by earlier ones, so moving a block changes what later checks see. The
 * checkpoint arithmetic and the path splitting are also checked directly with small tables of
 * cases.
 */
#include <algorithm>

#include "catalogue/job_store.h"
#include "catalogue/store_test_util.h"
#include "jobs/engine.h"
#include "operations/operation.h"
#include "workspace/record.h"

namespace zelvane::catalogue {
namespace {

// Both overloads look at the error only once the call is known to have failed, so an unexpected
// success makes the check false instead of reading an error that is not there.
bool Is(const base::Status& st, const base::Error& target) { return !st.ok() && base::Is(st.error(), target); }
template <typename T>
bool Is(const base::Result<T>& r, const base::Error& target) {
  return !r.ok() && base::Is(r.error(), target);
}

// Helpers that return a value use EXPECT, because googletest's ASSERT needs a void function. An
// ASSERT in a void helper ends that helper, not the test that called it.
class LifecycleTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    root = addRoot();
  }
  // The default condition "1" is true for each row, so leaving it out counts the whole table.
  // Table and condition are pasted into the SQL, so pass literals here and use countID for ids,
  // which it binds.
  std::int64_t count(const std::string& table, const std::string& where = "1") {
    return CountRows(db(), "SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  std::int64_t countID(const std::string& table, const std::string& column, const std::string& id) {
    auto row = db().QueryRow(ctx, "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?", {id});
    EXPECT_TRUE(row.ok());
    return *row->Int64(0);
  }
  // Decrypts the stored blob so that two rows can be compared by content. Table, id and version go
  // in as associated data, so a blob opens only under the row it was sealed for, and a wrong
  // version fails here instead of returning other text.
  std::string plaintext(const std::string& table, const std::string& column, const std::string& id,
                        std::uint16_t version = 1) {
    auto row = db().QueryRow(ctx, "SELECT protected FROM " + table + " WHERE " + column + " = ?", {id});
    EXPECT_TRUE(row.ok());
    if (!row.ok()) return "";
    auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD(table, id, version)), key);
    EXPECT_TRUE(plain.ok());
    return plain.ok() ? std::string(base::AsString(plain->view())) : "";
  }
  // The one-byte blob is no readable record; CompletionRefusals uses the same value to break a
  // manifest. Use this for rows that are found by their key, not for those the clean-up has to
  // open.
  void rawRow(const std::string& table, const std::string& id) {
    ASSERT_TRUE(db().Exec(ctx,
                          "INSERT INTO " + table +
                              "(id, metadata_version, protected, created_ms, updated_ms) VALUES(?, 1, x'00', 1, 1)",
                          {id})
                    .ok());
  }
  // Writes the saved-moment row and one row in each of three tables that refer to it by media_id.
  // Those rows get fresh ids of their own, so a clean-up has to find them through media_id.
  void savedMoment(const std::string& mediaID) {
    ASSERT_TRUE(db().Exec(ctx, "INSERT INTO saved_moment_media(media_id, created_ms) VALUES(?, 1)", {mediaID}).ok());
    for (std::string table : {"media_markers", "saved_playback_sessions", "media_skip_ranges"}) {
      const std::string rowID = NewID();
      ASSERT_TRUE(db().Exec(ctx,
                            "INSERT INTO " + table +
                                "(id, media_id, metadata_version, protected, created_ms, updated_ms) "
                                "VALUES(?, ?, 1, x'00', 1, 1)",
                            {rowID, mediaID})
                      .ok());
    }
  }
  // The listing takes the asset's own id as its row id and repeats its root, path and name. Tests
  // that need a listing under another key change the copy they get back.
  IndexedMedia indexItem(const Asset& a) {
    IndexedMedia m;
    m.ID = a.ID;
    m.StorageRootID = a.StorageRootID;
    m.MetadataVersion = 1;
    m.Private.Version = 1;
    m.Private.Kind = "protected";
    m.Private.AssetID = a.ID;
    m.Private.RelativePath = a.Private.RelativePath;
    m.Private.OriginalName = a.Private.OriginalName;
    m.Private.Size = 99;
    return m;
  }
  // Each call makes a new tombstone id, so two tombstones for one asset can coexist. AssetID ties
  // it to a single asset: unlisting or recovering an asset with another one's tombstone is
  // refused. The media identity is passed in because it differs from the asset id and leads to
  // further rows.
  MediaTombstone tombstone(const Asset& a, const std::string& mediaIdentity) {
    MediaTombstone t;
    t.ID = NewID();
    t.Private.Version = 1;
    t.Private.AssetID = a.ID;
    t.Private.StorageRootID = a.StorageRootID;
    t.Private.MediaIdentity = mediaIdentity;
    t.Private.PlaintextSHA256[3] = 3;
    t.Private.Reason = kTombstoneSecureUnlist;
    t.Private.OriginalName = a.Private.OriginalName;
    return t;
  }
  // The asset is named inside the plan, so after a deletion the test must read an operation back
  // to learn which asset it belongs to.
  void operation(const std::string& assetID) {
    operations::Plan p;
    p.Version = 1;
    p.AssetID = assetID;
    p.StorageRootID = root;
    p.OriginalRelative = "Films\\x.mkv";
    p.ProtectedRelative = ".zelvane\\" + assetID + ".bak";
    p.OriginalName = "x.mkv";
    auto r = operations::NewRecord("secure", "protect", p, &clock);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(c->CreateOperation(ctx, *r).ok());
  }
  // The plan filled in here has no asset id. The file name at the end of finalRelative is what
  // links the job to an asset, so the caller decides through it whether the clean-up should match.
  std::string job(const std::string& finalRelative) {
    CatalogueJobStore store(*c);
    jobs::Engine e(store, clock);
    jobs::Plan p;
    p.Version = 1;
    p.StorageRootID = root;
    p.SourceRelative = "Films\\x.mkv";
    p.FinalRelative = finalRelative;
    p.OriginalName = "x.mkv";
    auto r = e.Create(ctx, p);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->ID : "";
  }
  // The state is a parameter because it decides the outcome: a queued task naming a deleted asset
  // is removed, while completed and cancelled ones stay.
  std::string task(std::string_view state, std::vector<std::string> assetIDs) {
    OperationTaskRecord t;
    t.ID = NewID();
    t.Kind = "protect_items";
    t.State = std::string(state);
    t.Private.Version = 1;
    t.Private.AssetIDs = std::move(assetIDs);
    EXPECT_TRUE(c->PutOperationTask(ctx, t).ok());
    return t.ID;
  }
  // The number n keeps paths distinct even when one asset id is repeated within a manifest, as the
  // checkpoint test does.
  FolderEntry folderEntry(const std::string& assetID, int n) {
    FolderEntry e;
    e.AssetID = assetID;
    e.RelativePath = "Films\\f" + std::to_string(n) + ".mkv";
    e.Kind = "playable_media";
    e.State = "protected";
    return e;
  }
  // Both checkpoints count leading entries of assetIDs already handled, so the position of an id
  // in the list decides whether dropping it lowers them.
  FolderRecord folder(const std::string& rootID, std::vector<std::string> assetIDs, std::int64_t protection = 0,
                      std::int64_t restore = 0) {
    FolderRecord r;
    r.ID = NewID();
    r.StorageRootID = rootID;
    r.MetadataVersion = 1;
    r.State = "PartiallyProtected";
    r.Private.Version = 1;
    r.Private.RequestedMode = "fast";
    for (std::size_t i = 0; i < assetIDs.size(); ++i) r.Private.Entries.push_back(folderEntry(assetIDs[i], int(i)));
    r.Private.ProtectionCheckpoint = protection;
    r.Private.RestoreCheckpoint = restore;
    EXPECT_TRUE(c->PutFolderRecord(ctx, r).ok());
    return r;
  }
  // Returns the record as it was built, so a test can later compare the entries that stayed with
  // the originals. Entries follow the order of assetIDs.
  workspace::Record workspaceWith(std::vector<std::string> assetIDs) {
    workspace::Record r;
    r.ID = NewID();
    r.Sequence = 1;
    r.State = "releasing";
    r.CreatedUnixMS = r.UpdatedUnixMS = nowMS();
    r.Manifest.Version = 1;
    r.Manifest.RootPath = "/home/u/Workspace";
    r.Manifest.DefaultStorageRootID = root;
    for (const auto& a : assetIDs) {
      workspace::Entry e;
      e.ID = NewID();
      e.AssetID = a;
      e.RelativePath = a.substr(0, 4) + ".mkv";
      e.OriginalName = "x.mkv";
      e.ExpectedSHA256[1] = 1;
      e.DestinationStorageRootID = root;
      e.Complete = true;
      r.Manifest.Entries.push_back(e);
    }
    EXPECT_TRUE(c->CreateWorkspace(ctx, r).ok());
    return r;
  }
  // Builds a journal in its first stage with checkpoint 0. The representations all belong to the
  // first asset, so assetIDs must not be empty when reps is above 0.
  LifecycleOperation journal(std::vector<std::string> assetIDs, std::vector<std::string> tombstoneIDs, int reps) {
    LifecycleOperation op;
    op.ID = NewID();
    op.MetadataVersion = 1;
    op.Stage = "planned";
    op.Private.Version = 1;
    op.Private.AssetIDs = std::move(assetIDs);
    op.Private.TombstoneIDs = std::move(tombstoneIDs);
    for (int i = 0; i < reps; ++i) {
      ManagedRepresentation m;
      m.AssetID = op.Private.AssetIDs[0];
      m.StorageRootID = root;
      m.RelativePath = ".zelvane\\" + m.AssetID + ".bak";
      m.Kind = std::string(kAuthoritativeProtectedObject);
      m.ExpectedSize = 1000;
      m.Fingerprint[0] = 9;
      op.Private.Representations.push_back(m);
    }
    return op;
  }
  // The library's order: store, raise the checkpoint per file, complete.
  base::Status runToCompletion(LifecycleOperation op) {
    // The journal is stored before anything else, since completion needs an open journal row to
    // match.
    ZV_TRY(c->PutLifecycleOperation(ctx, op));
    // With two files the stored checkpoint goes 0, 1, 2, the last two writes in stage "mutating".
    // With none the loop is skipped and the journal goes straight from "planned" to completion.
    for (std::size_t i = 0; i < op.Private.Representations.size(); ++i) {
      op.Stage = "mutating";
      op.Private.Checkpoint++;
      ZV_TRY(c->PutLifecycleOperation(ctx, op));
    }
    // The final stage is set only on the local copy. The completion call itself stores it along
    // with the deletions, so a failure leaves the journal open and the call can be repeated.
    op.Stage = "complete";
    return c->CompleteLifecycleDeletion(ctx, op);
  }
  std::string root;
};

// Seeds matching rows for a deleted and a kept asset, so that a clean-up that removes too much
// shows up as clearly as one that removes too little.
TEST_F(LifecycleTest, ADeletionRemovesEveryTraceButTheDocumentedSurvivors) {
  Asset gone = asset(root);
  Asset kept = asset(root);
  kept.Private.RelativePath = "Films\\Kept.mkv";
  ASSERT_TRUE(c->PutAsset(ctx, gone).ok());
  ASSERT_TRUE(c->PutAsset(ctx, kept).ok());
  auto identity = c->MediaIdentity(root, gone.Private.RelativePath);
  ASSERT_TRUE(identity.ok());
  // The identity is derived from root and path and is a different key from the asset id. The
  // listed tombstone carries it, which is how the deletion reaches the saved moments stored under
  // it.
  const std::string M = *identity;
  // Belongs to a tombstone that the journal does not list, so saved moments under this identity
  // must survive.
  const std::string other = NewID();

  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {indexItem(gone), indexItem(kept)}).ok());
  rawRow("media_user_metadata", gone.ID);
  rawRow("media_user_metadata", M);  // keyed by the file's identity: stays
  ThumbnailRecord th;
  th.AssetID = th.Private.AssetID = gone.ID;
  th.Private.Version = 1;
  th.Private.AlgorithmVersion = "a";
  th.Private.MIMEType = "image/png";
  th.Private.Width = th.Private.Height = 1;
  th.Private.Image = {1};
  ASSERT_TRUE(c->PutThumbnail(ctx, th).ok());
  CompatibilityRecord v;
  v.AssetID = v.Private.AssetID = gone.ID;
  v.Private.Version = 1;
  v.Private.EnvironmentFingerprint = "env";
  v.Private.Route = "embedded";
  ASSERT_TRUE(c->PutCompatibilityVerdict(ctx, v).ok());
  MediaTombstone t = tombstone(gone, M);
  ASSERT_TRUE(c->PutMediaTombstone(ctx, t).ok());
  MediaTombstone unlisted = tombstone(kept, other);  // not listed: stays
  ASSERT_TRUE(c->PutMediaTombstone(ctx, unlisted).ok());
  savedMoment(M);
  savedMoment(gone.ID);  // keyed by the asset's own id: stays
  savedMoment(other);
  operation(gone.ID);
  operation(kept.ID);
  // Upper case, a forward slash and another folder check that a job is matched by the last element
  // of its final path, without regard to case or separator.
  std::string upperID = gone.ID;
  std::transform(upperID.begin(), upperID.end(), upperID.begin(), ::toupper);
  const std::string goneJob = job("Films/" + upperID + ".BAK");
  const std::string keptJob = job("Films\\" + kept.ID + ".bak");
  job("");  // an empty final path never matches
  // Also names the kept asset, yet the whole task goes: an unfinished task is removed as soon as
  // one of its assets is deleted, not trimmed like a manifest.
  const std::string goneTask = task("queued", {kept.ID, gone.ID});
  const std::string doneTask = task("completed", {gone.ID});
  const std::string cancelledTask = task("cancelled", {gone.ID});
  const std::string keptTask = task("running", {kept.ID});
  // Dropping the first of three entries lowers the checkpoints from 3 to 2 and from 1 to 0. The
  // entry with an empty asset id matches no deleted asset and has to stay.
  FolderRecord mixed = folder(root, {gone.ID, kept.ID, ""}, 3, 1);
  const std::string otherRoot = addRoot("/media/other");
  // Both entries name the deleted asset, so nothing would be left in the manifest and its row is
  // deleted instead of rewritten.
  FolderRecord onlyGone = folder(otherRoot, {gone.ID, gone.ID});
  workspace::Record pruned = workspaceWith({gone.ID, kept.ID});
  // A finished workspace is pruned too, and keeps its sequence and state.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE workspaces SET state = 'complete', sequence = 7 WHERE id = ?", {pruned.ID}).ok());
  // With its single entry gone this workspace would be empty, so the row is removed, unlike the
  // one above, which keeps an entry.
  workspace::Record emptied = workspaceWith({gone.ID});
  // What a deletion never touches.
  AssetVaultKeyRecord link;
  link.AssetID = gone.ID;
  link.Private.Version = 1;
  link.Private.KeyID = NewID();
  link.Private.Source = "marker";
  ASSERT_TRUE(c->PutAssetVaultKey(ctx, link).ok());
  ASSERT_TRUE(db().Exec(ctx, "INSERT INTO family_visibility(media_id, visible, updated_ms) VALUES(?, 1, 1)",
                        {gone.ID}).ok());
  rawRow("family_media_user_metadata", gone.ID);
  rawRow("playlists", NewID());

  LifecycleOperation op = journal({gone.ID}, {t.ID}, 2);
  // Moves time on after seeding, so that the update time checked on the rewritten manifest can
  // only come from the completion.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(runToCompletion(op).ok());

  // Every trace is gone ...
  EXPECT_EQ(countID("assets", "id", gone.ID), 0);
  EXPECT_EQ(countID("media_index", "id", gone.ID), 0);
  EXPECT_EQ(countID("media_user_metadata", "id", gone.ID), 0);
  EXPECT_EQ(countID("media_thumbnails", "asset_id", gone.ID), 0);
  EXPECT_EQ(countID("compatibility_verdicts", "asset_id", gone.ID), 0);
  EXPECT_EQ(countID("media_tombstones", "id", t.ID), 0);
  EXPECT_EQ(countID("saved_moment_media", "media_id", M), 0);
  for (std::string table : {"media_markers", "saved_playback_sessions", "media_skip_ranges"}) {
    EXPECT_EQ(countID(table, "media_id", M), 0) << table;
    EXPECT_EQ(countID(table, "media_id", gone.ID), 1) << table;
  }
  EXPECT_EQ(count("operations"), 1);
  auto opIDs = CatalogueTestAccess::listIDs(*c, "SELECT id FROM operations");
  ASSERT_TRUE(opIDs.ok());
  EXPECT_EQ(c->GetOperation(ctx, (*opIDs)[0])->Plan.AssetID, kept.ID);
  EXPECT_EQ(countID("jobs", "id", goneJob), 0);
  EXPECT_EQ(countID("jobs", "id", keptJob), 1);
  // The two left are the kept asset's job and the one with an empty final path.
  EXPECT_EQ(count("jobs"), 2);
  EXPECT_EQ(countID("operation_tasks", "id", goneTask), 0);
  EXPECT_EQ(countID("folder_manifests", "id", onlyGone.ID), 0);
  EXPECT_EQ(countID("workspaces", "id", emptied.ID), 0);

  // ... but the survivors.
  EXPECT_EQ(countID("operation_tasks", "id", doneTask), 1);
  EXPECT_EQ(countID("operation_tasks", "id", cancelledTask), 1);
  EXPECT_EQ(countID("operation_tasks", "id", keptTask), 1);
  EXPECT_EQ(countID("assets", "id", kept.ID), 1);
  EXPECT_EQ(countID("media_index", "id", kept.ID), 1);
  EXPECT_EQ(countID("media_user_metadata", "id", M), 1);
  EXPECT_EQ(countID("media_tombstones", "id", unlisted.ID), 1);
  EXPECT_EQ(countID("saved_moment_media", "media_id", gone.ID), 1);
  EXPECT_EQ(countID("saved_moment_media", "media_id", other), 1);
  EXPECT_EQ(countID("asset_vault_keys", "asset_id", gone.ID), 1);
  EXPECT_EQ(countID("family_visibility", "media_id", gone.ID), 1);
  EXPECT_EQ(countID("family_media_user_metadata", "id", gone.ID), 1);
  EXPECT_EQ(count("playlists"), 1);

  // The rewritten manifest keeps its other entries, in order.
  auto m = c->GetFolderRecord(ctx, mixed.ID);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_EQ(m->Private.Entries.size(), 2u);
  EXPECT_EQ(m->Private.Entries[0].AssetID, kept.ID);
  EXPECT_EQ(m->Private.Entries[1].AssetID, "");
  EXPECT_EQ(m->Private.ProtectionCheckpoint, 2);  // one handled entry went
  EXPECT_EQ(m->Private.RestoreCheckpoint, 0);
  EXPECT_EQ(m->UpdatedUnixMS, nowMS());
  auto w = c->GetWorkspace(ctx, pruned.ID);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(w->Sequence, 7u);
  EXPECT_EQ(w->State, "complete");
  ASSERT_EQ(w->Manifest.Entries.size(), 1u);
  // Compares with the second entry as first built, so pruning must leave the remaining entry's
  // fields untouched, not merely keep its asset id.
  EXPECT_EQ(w->Manifest.Entries[0], pruned.Manifest.Entries[1]);
  // The rewrite is byte for byte what the workspace store itself writes.
  workspace::Record twin = *w;
  twin.ID = NewID();
  // Sequence and state live in columns outside the sealed manifest, so giving the twin other
  // values does not disturb the comparison of the plaintexts.
  twin.Sequence = 1;
  twin.State = "releasing";
  ASSERT_TRUE(c->CreateWorkspace(ctx, twin).ok());
  EXPECT_EQ(plaintext("workspaces", "id", pruned.ID), plaintext("workspaces", "id", twin.ID));

  auto stored = c->GetLifecycleOperation(ctx, op.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Stage, "complete");
  EXPECT_EQ(stored->Private.Checkpoint, 2);
  EXPECT_TRUE(c->ListIncompleteLifecycleOperations(ctx)->empty());

  // A second completion matches no open journal and changes nothing.
  ASSERT_TRUE(c->PutThumbnail(ctx, th).ok());
  // The stored copy already has stage "complete" and checkpoint 2 of 2, so neither of those can
  // cause the refusal. The thumbnail written again just before would vanish if any deletion still
  // ran.
  LifecycleOperation again = *stored;
  EXPECT_TRUE(Is(c->CompleteLifecycleDeletion(ctx, again), ErrInvalidRecord));
  EXPECT_EQ(countID("media_thumbnails", "asset_id", gone.ID), 1);
}

TEST_F(LifecycleTest, CheckpointsFollowTheEntriesThatStay) {
  // dropped marks, checkpoint, expected
  struct Case {
    std::vector<bool> dropped;
    std::int64_t checkpoint, want;
  } cases[] = {
      {{false, false, false, true, true}, 4, 3},  // dropped after the checkpoint, and one at it
      {{false, false, false, true, true}, 2, 2},
      {{true, true, false, false, false}, 4, 2},  // dropped before: the clamp alone would say 3
      {{true, false, true, false, false}, 3, 1},
      {{false, false, true}, 0, 0},
      {{true, false}, 2, 1},
  };
  // In the first case the checkpoint 4 covers indexes 0 to 3; of these only index 3 is dropped,
  // giving 3. Index 4 lies beyond the checkpoint and does not lower it.
  for (const auto& cs : cases) EXPECT_EQ(checkpointAfterDrop(cs.checkpoint, cs.dropped), cs.want);

  Asset a = asset(root);
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  const std::string k = NewID();
  // The same asset id may stand in several entries, and each is kept or dropped on its own. Here
  // the dropped ones are at indexes 3 and 4, so 4 becomes 3 and 2 stays 2.
  FolderRecord after = folder(root, {k, k, k, a.ID, a.ID}, 4, 2);
  // The mirror image: indexes 0 and 1 are dropped and lie before both checkpoints, so 4 becomes 2
  // and 2 becomes 0.
  FolderRecord before = folder(addRoot("/media/b"), {a.ID, a.ID, k, k, k}, 4, 2);
  ASSERT_TRUE(runToCompletion(journal({a.ID}, {}, 0)).ok());
  auto m = c->GetFolderRecord(ctx, after.ID);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Private.Entries.size(), 3u);
  EXPECT_EQ(m->Private.ProtectionCheckpoint, 3);
  EXPECT_EQ(m->Private.RestoreCheckpoint, 2);
  m = c->GetFolderRecord(ctx, before.ID);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Private.Entries.size(), 3u);
  // Of the four handled entries two went; the third kept entry was never
  // handled and must not be skipped.
  EXPECT_EQ(m->Private.ProtectionCheckpoint, 2);
  EXPECT_EQ(m->Private.RestoreCheckpoint, 0);
}

TEST_F(LifecycleTest, CompletionRefusals) {
  Asset a = asset(root);
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  LifecycleOperation op = journal({a.ID}, {}, 2);
  ASSERT_TRUE(c->PutLifecycleOperation(ctx, op).ok());
  // The checkpoint is right and only the stage is wrong; the next case turns this round. Each
  // refusal thus rests on one condition.
  LifecycleOperation mutating = op;
  mutating.Stage = "mutating";
  mutating.Private.Checkpoint = 2;
  EXPECT_TRUE(Is(c->CompleteLifecycleDeletion(ctx, mutating), ErrInvalidRecord));
  // One of two files is still to be removed, so completing now would drop the records while a file
  // they describe remains.
  LifecycleOperation shortOp = op;
  shortOp.Stage = "complete";
  shortOp.Private.Checkpoint = 1;
  EXPECT_TRUE(Is(c->CompleteLifecycleDeletion(ctx, shortOp), ErrInvalidRecord));
  EXPECT_EQ(countID("assets", "id", a.ID), 1);

  // An unreadable manifest fails the completion: nothing is deleted.
  FolderRecord f = folder(root, {a.ID, NewID()});
  ASSERT_TRUE(db().Exec(ctx, "UPDATE folder_manifests SET protected = x'00'").ok());
  // Correct in itself, so the failure that follows comes from the manifest, and the same value can
  // be used again once the manifest is out of the way.
  LifecycleOperation done = op;
  done.Stage = "complete";
  done.Private.Checkpoint = 2;
  EXPECT_FALSE(c->CompleteLifecycleDeletion(ctx, done).ok());
  EXPECT_EQ(countID("assets", "id", a.ID), 1);
  // The journal is still listed as open, which is what lets the deletion be tried again.
  ASSERT_EQ(c->ListIncompleteLifecycleOperations(ctx)->size(), 1u);
  ASSERT_TRUE(db().Exec(ctx, "DELETE FROM folder_manifests").ok());

  // A failing statement inside the transaction rolls everything back.
  db().FailNthStatement(10, base::NewError("injected"));
  EXPECT_FALSE(c->CompleteLifecycleDeletion(ctx, done).ok());
  // The hook must be cleared before the checks below, which run statements on the same database.
  db().SetFaultHook(nullptr);
  EXPECT_EQ(countID("assets", "id", a.ID), 1);
  // The stage is still the one first stored, so the journal's move to "complete" was undone
  // together with the deletions. The retry that follows succeeds with the same record.
  EXPECT_EQ(c->GetLifecycleOperation(ctx, op.ID)->Stage, "planned");
  ASSERT_TRUE(c->CompleteLifecycleDeletion(ctx, done).ok());
  EXPECT_EQ(countID("assets", "id", a.ID), 0);

  // A journal with nothing on disk completes at once.
  EXPECT_TRUE(runToCompletion(journal({NewID()}, {}, 0)).ok());

  // Journal validity, on writing and on reading.
  for (auto mutate : std::initializer_list<void (*)(LifecycleOperation&)>{
           [](LifecycleOperation& o) { o.Private.AssetIDs.clear(); },
           [](LifecycleOperation& o) { o.Private.AssetIDs.push_back("x"); },
           [](LifecycleOperation& o) { o.Private.Checkpoint = 3; },
           [](LifecycleOperation& o) { o.Private.Checkpoint = -1; },
           [](LifecycleOperation& o) { o.Stage = "done"; },
           [](LifecycleOperation& o) { o.MetadataVersion = 2; },
           [](LifecycleOperation& o) { o.Private.Representations[0].RelativePath.clear(); },
           [](LifecycleOperation& o) { o.Private.Representations[0].ExpectedSize = -1; },
           [](LifecycleOperation& o) { o.Private.Representations[1].StorageRootID = "r"; },
           [](LifecycleOperation& o) { o.Private.TombstoneIDs = {"t"}; },
       }) {
    // Starts from a fresh valid journal with two representations, so a single change explains each
    // refusal: checkpoint 3 exceeds the two files, and representation 1 exists to be altered.
    LifecycleOperation bad = journal({NewID()}, {}, 2);
    mutate(bad);
    EXPECT_TRUE(Is(c->PutLifecycleOperation(ctx, bad), ErrInvalidRecord));
  }
  LifecycleOperation failed = journal({NewID()}, {}, 1);
  // A failed journal is stored without complaint but does not count as incomplete, so the list
  // below holds just the planned one.
  failed.Stage = "failed";
  ASSERT_TRUE(c->PutLifecycleOperation(ctx, failed).ok());
  LifecycleOperation open = journal({NewID()}, {}, 1);
  ASSERT_TRUE(c->PutLifecycleOperation(ctx, open).ok());
  auto incomplete = c->ListIncompleteLifecycleOperations(ctx);
  ASSERT_TRUE(incomplete.ok());
  ASSERT_EQ(incomplete->size(), 1u);
  EXPECT_EQ((*incomplete)[0].ID, open.ID);
  EXPECT_TRUE(Is(c->GetLifecycleOperation(ctx, NewID()), ErrNotFound));
  // A malformed id is refused as invalid, whereas the well-formed unknown id above is reported as
  // not found.
  EXPECT_TRUE(Is(c->GetLifecycleOperation(ctx, "x"), ErrInvalidRecord));
  // Written straight to the column, because storing such a stage through the journal call is
  // refused. One bad row fails the whole listing instead of being left out.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE media_lifecycle_operations SET stage = 'odd' WHERE id = ?", {open.ID}).ok());
  EXPECT_TRUE(Is(c->ListIncompleteLifecycleOperations(ctx), ErrInvalidRecord));
}

TEST_F(LifecycleTest, UnlistingAndRecovery) {
  Asset a = asset(root);
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  // Kept for comparison: the clock moves on before later writes, so an overwritten creation time
  // would show.
  const std::int64_t firstCreated = nowMS();
  const std::string M = *c->MediaIdentity(root, "Films\\Other.mkv");
  // A second listing for the same tombstone, keyed by its media identity and naming no asset.
  // Unlisting must remove this row as well as the one under the asset id.
  IndexedMedia byIdentity = indexItem(a);
  byIdentity.ID = M;
  byIdentity.Private.Kind = "unprotected";
  byIdentity.Private.AssetID.clear();
  byIdentity.Private.RelativePath = "Films\\Other.mkv";
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {indexItem(a), byIdentity}).ok());

  Asset hidden = a;
  hidden.State = "hidden";
  MediaTombstone t = tombstone(a, M);
  // Refusals first: nothing is written.
  EXPECT_TRUE(Is(c->UnlistAssetWithTombstone(ctx, a, t), ErrInvalidRecord));  // not "hidden"
  MediaTombstone foreign = tombstone(asset(root), M);
  EXPECT_TRUE(Is(c->UnlistAssetWithTombstone(ctx, hidden, foreign), ErrInvalidRecord));
  // Never stored, so there is no row to hide; its tombstone does match it, which leaves the
  // absence as the cause.
  Asset absent = asset(root);
  absent.State = "hidden";
  EXPECT_TRUE(Is(c->UnlistAssetWithTombstone(ctx, absent, tombstone(absent, M)), ErrNotFound));
  EXPECT_EQ(count("media_index"), 2);
  EXPECT_EQ(count("media_tombstones"), 0);

  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->UnlistAssetWithTombstone(ctx, hidden, t).ok());
  EXPECT_EQ(c->GetAsset(ctx, a.ID)->State, "hidden");
  EXPECT_EQ(c->GetAsset(ctx, a.ID)->CreatedUnixMS, firstCreated);
  EXPECT_EQ(count("media_index"), 0);
  auto stones = c->ListMediaTombstones(ctx);
  ASSERT_TRUE(stones.ok());
  ASSERT_EQ(stones->size(), 1u);
  EXPECT_EQ((*stones)[0].Private, t.Private);
  // The tombstone is sealed exactly as the tombstone store seals it.
  MediaTombstone twin = t;
  twin.ID = NewID();
  ASSERT_TRUE(c->PutMediaTombstone(ctx, twin).ok());
  EXPECT_EQ(plaintext("media_tombstones", "id", t.ID), plaintext("media_tombstones", "id", twin.ID));
  ASSERT_TRUE(c->DeleteMediaTombstone(ctx, twin.ID).ok());
  // A tombstone id that exists makes the whole unlisting fail.
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {indexItem(a)}).ok());
  // The index row put back just before must still be there afterwards, which shows that its
  // removal is undone when the tombstone cannot be inserted.
  EXPECT_FALSE(c->UnlistAssetWithTombstone(ctx, hidden, t).ok());
  EXPECT_EQ(count("media_index"), 1);
  ASSERT_TRUE(c->ClearMediaIndex(ctx).ok());

  // Recovery.
  Asset back = a;
  back.State = "concealed";
  EXPECT_TRUE(Is(c->RecoverProtectedAsset(ctx, back, {t.ID}), ErrInvalidRecord));
  back.State = "encrypted";
  // The state now passes, so the error changes to the unknown tombstone. The first id does exist,
  // yet it must not be deleted when the second is missing.
  EXPECT_TRUE(Is(c->RecoverProtectedAsset(ctx, back, {t.ID, NewID()}), ErrNotFound));
  EXPECT_EQ(count("media_tombstones"), 1);
  // This tombstone is stored, so it is found, and the refusal comes from its naming another asset.
  MediaTombstone wrong = tombstone(asset(root), M);
  ASSERT_TRUE(c->PutMediaTombstone(ctx, wrong).ok());
  EXPECT_TRUE(Is(c->RecoverProtectedAsset(ctx, back, {wrong.ID}), ErrInvalidRecord));
  ASSERT_TRUE(c->DeleteMediaTombstone(ctx, wrong.ID).ok());

  IndexedMedia item = indexItem(a);
  IndexedMedia mismatched = item;
  mismatched.ID = NewID();
  EXPECT_TRUE(Is(c->RecoverProtectedAssetAndIndex(ctx, back, mismatched, {t.ID}), ErrInvalidRecord));
  // Recovery together with the index takes the state "concealed", which recovery of the asset
  // alone refused above.
  back.State = "concealed";
  item.CreatedUnixMS = 0;
  // Sets the present apart from firstCreated, so the checks below can tell a kept creation time
  // from one filled in now.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->RecoverProtectedAssetAndIndex(ctx, back, item, {t.ID}).ok());
  EXPECT_EQ(count("media_tombstones"), 0);
  auto got = c->GetAsset(ctx, a.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->State, "concealed");
  EXPECT_EQ(got->CreatedUnixMS, firstCreated);  // an existing row keeps its creation time
  auto indexed = c->GetIndexedMedia(ctx, a.ID);
  ASSERT_TRUE(indexed.ok()) << indexed.error().Text();
  EXPECT_EQ(indexed->Private, item.Private);
  EXPECT_EQ(indexed->CreatedUnixMS, nowMS());  // the given asset's, filled in as now
  // Sealed as the media index seals it.
  const std::string recovered = plaintext("media_index", "id", a.ID);
  // Writes the same item through the index's own call, replacing the recovered row, so the text
  // saved above can be compared with it.
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {item}).ok());
  EXPECT_EQ(recovered, plaintext("media_index", "id", a.ID));

  // Over a row never unlisted: refused.
  back.State = "encrypted";
  // The earlier recovery left the row "concealed", not "hidden". The requested state is one this
  // call accepts and no tombstones are given, so it is the stored row that causes the refusal.
  EXPECT_TRUE(Is(c->RecoverProtectedAsset(ctx, back, {}), ErrInvalidRecord));
  // With no row at all: inserted, created now.
  Asset fresh = asset(root);
  // Zero means no creation time was given, and the insert fills in the current time. With no
  // earlier row there is none to keep.
  fresh.CreatedUnixMS = 0;
  ASSERT_TRUE(c->RecoverProtectedAsset(ctx, fresh, {}).ok());
  EXPECT_EQ(c->GetAsset(ctx, fresh.ID)->CreatedUnixMS, nowMS());
}

}  // namespace
}  // namespace zelvane::catalogue

namespace zelvane::catalogue {
namespace {

// Needs no database, so it runs without the fixture. The less obvious cases are a drive prefix,
// which is cut off so that "C:x.bak" gives "x.bak", and a path made of separators alone, which
// gives a single backslash instead of an empty name.
TEST(LifecycleBaseName, SplitsOnBothSeparators) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {"a\\b.bak", "b.bak"}, {"a/b\\c", "c"}, {"a\\b\\", "b"}, {"\\\\", "\\"}, {"C:x.bak", "x.bak"},
      {"plain", "plain"},
  };
  // Prints the input on failure, since the loop would otherwise not show which case broke.
  for (const auto& cs : cases) EXPECT_EQ(windowsBase(cs.in), cs.want) << cs.in;
}

}  // namespace
}  // namespace zelvane::catalogue
