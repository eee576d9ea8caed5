/*
 * Exercises folder manifests against a real catalogue: what a write stores and a read returns,
 * which records are refused, and how the listing orders rows and meets unreadable ones. The cases
 * start from manifest(), a valid record, and change only what they test. Some then alter rows
 * directly through SQL, to reach states that PutFolderRecord would not write.
 */
#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

// Both overloads ask for failure first, so a success gives false and its error is never read.
bool Is(const base::Status& st, const base::Error& target) { return !st.ok() && base::Is(st.error(), target); }
template <typename T>
bool Is(const base::Result<T>& r, const base::Error& target) {
  return !r.ok() && base::Is(r.error(), target);
}

class FolderManifestsTest : public StoreTest {
protected:
  // Builds a valid record with a media entry and a subtitle that names it as parent but has no
  // asset id of its own. Both times stay zero, so the store fills them in. The default id is made
  // anew on each call, so two calls without an id give two manifests.
  FolderRecord manifest(const std::string& rootID, std::string id = NewID()) {
    FolderRecord r;
    r.ID = std::move(id);
    r.StorageRootID = rootID;
    r.MetadataVersion = 1;
    r.State = "Protecting";
    r.Private.Version = 1;
    r.Private.RequestedMode = "secure";
    r.Private.Directories = {"Films", "Films\\Old"};
    FolderEntry e;
    e.AssetID = NewID();
    e.RelativePath = "Films\\Holiday.mkv";
    e.Kind = "playable_media";
    e.ActualMethod = "secure";
    e.Size = 1234;
    e.State = "protected";
    r.Private.Entries.push_back(e);
    FolderEntry s;
    s.RelativePath = "Films\\Holiday.en.srt";
    s.Kind = "subtitle";
    s.ParentAssetID = e.AssetID;
    s.SubtitleLanguage = "en";
    s.SubtitleLabel = "English";
    s.SubtitleLabelIdentity = localisation::Message{"English", "subtitles.english", {}};
    s.SubtitleForced = true;
    s.State = "failed";
    s.ErrorCode = "SOURCE_CHANGED";
    r.Private.Entries.push_back(s);
    r.Private.ProtectionCheckpoint = 1;
    return r;
  }
};

TEST_F(FolderManifestsTest, RoundTripTimesAndLookups) {
  const std::string root = addRoot();
  FolderRecord m = manifest(root);
  ASSERT_TRUE(c->PutFolderRecord(ctx, m).ok());
  // Equals the time of the write only because the test clock stands still until it is advanced.
  const std::int64_t created = nowMS();
  auto got = c->GetFolderRecord(ctx, m.ID);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  FolderRecord want = m;
  want.CreatedUnixMS = want.UpdatedUnixMS = created;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*c->GetFolderRecordByRoot(ctx, root), want);

  // A given updated time is stored as it is; the creation time stays.
  clock.Advance(std::chrono::seconds(5));
  // Differs from the stored creation time on purpose: the update must ignore this 1 but keep the
  // 42 below.
  m.CreatedUnixMS = 1;
  m.UpdatedUnixMS = 42;
  m.State = "FullyProtected";
  ASSERT_TRUE(c->PutFolderRecord(ctx, m).ok());
  got = c->GetFolderRecord(ctx, m.ID);
  EXPECT_EQ(got->CreatedUnixMS, created);
  EXPECT_EQ(got->UpdatedUnixMS, 42);
  EXPECT_EQ(got->State, "FullyProtected");

  EXPECT_TRUE(Is(c->GetFolderRecordByRoot(ctx, addRoot("/media/other")), ErrNotFound));
  EXPECT_TRUE(Is(c->GetFolderRecord(ctx, NewID()), ErrNotFound));

  // A second manifest for the same root is refused by the database.
  auto st = c->PutFolderRecord(ctx, manifest(root));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(StartsWith(st.error(), "catalogue: put folder manifest: "));
  // The refused write changed nothing: the root still leads to the first manifest.
  EXPECT_EQ(c->GetFolderRecordByRoot(ctx, root)->ID, m.ID);
  // And so is one for a root that is not stored.
  EXPECT_TRUE(StartsWith(c->PutFolderRecord(ctx, manifest(NewID())).error(), "catalogue: put folder manifest: "));
}

TEST_F(FolderManifestsTest, TheWriteRules) {
  const std::string root = addRoot();
  for (std::string_view s : {"Unprotected", "Protecting", "FullyProtected", "PartiallyProtected", "ProtectionFailed",
                             "Restoring", "Restored", "RestoreIncomplete", "InterruptedRecoverable", "Unavailable"}) {
    // The same id each round makes every put after the first an update; a fresh id would clash
    // with the manifest the root already has.
    FolderRecord m = manifest(root, std::string(32, 'a'));
    m.State = std::string(s);
    EXPECT_TRUE(c->PutFolderRecord(ctx, m).ok()) << s;
  }
  FolderRecord empty = manifest(root, std::string(32, 'a'));
  empty.Private.Entries.clear();
  empty.Private.Directories.clear();
  // The mode has no fixed list of values, so any non-empty text is stored.
  empty.Private.RequestedMode = "anything";
  ASSERT_TRUE(c->PutFolderRecord(ctx, empty).ok());
  auto got = c->GetFolderRecord(ctx, empty.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->Private.Entries.empty());
  EXPECT_TRUE(got->Private.Directories.empty());
  EXPECT_EQ(got->Private.RequestedMode, "anything");

  // Each change breaks a single rule, so a refusal can have only that cause. Entry 0 is the media
  // file and entry 1 the subtitle; pop_back leaves an id one character short.
  for (auto mutate : std::initializer_list<void (*)(FolderRecord&)>{
           [](FolderRecord& r) { r.State = "protecting"; },
           [](FolderRecord& r) { r.State = "Lost"; },
           [](FolderRecord& r) { r.MetadataVersion = 0; },
           [](FolderRecord& r) { r.Private.Version = 2; },
           [](FolderRecord& r) { r.Private.RequestedMode.clear(); },
           [](FolderRecord& r) { r.ID.pop_back(); },
           [](FolderRecord& r) { r.Private.Entries[0].Kind = "poster"; },
           [](FolderRecord& r) { r.Private.Entries[0].State = "done"; },
           [](FolderRecord& r) { r.Private.Entries[0].RelativePath.clear(); },
           [](FolderRecord& r) { r.Private.Entries[0].AssetID.pop_back(); },
           [](FolderRecord& r) { r.Private.Entries[1].ParentAssetID = "x"; },
       }) {
    // Uses the id of the stored manifest, so a bad record that got through would overwrite it.
    FolderRecord bad = manifest(root, empty.ID);
    mutate(bad);
    EXPECT_TRUE(Is(c->PutFolderRecord(ctx, bad), ErrInvalidRecord));
  }
  // The stored mode is still "anything", not the "secure" of the bad records, so none of them was
  // written.
  EXPECT_EQ(c->GetFolderRecord(ctx, empty.ID)->Private.RequestedMode, "anything");
}

TEST_F(FolderManifestsTest, ListOrderAndUnreadableRows) {
  // Replacing the first character fixes the order of the ids: the manifest written second starts
  // with 0 and must be listed first.
  const std::string late = "0" + NewID().substr(1);
  const std::string early = "f" + NewID().substr(1);
  ASSERT_TRUE(c->PutFolderRecord(ctx, manifest(addRoot("/a"), early)).ok());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->PutFolderRecord(ctx, manifest(addRoot("/b"), late)).ok());
  auto list = c->ListFolderRecords(ctx);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, late);  // by id, whatever the creation times
  EXPECT_EQ((*list)[1].ID, early);

  // A sealed part copied from another row is the localised open error.
  ASSERT_TRUE(db().Exec(ctx,
                        "UPDATE folder_manifests SET protected = (SELECT protected FROM folder_manifests "
                        "WHERE id = ?) WHERE id = ?",
                        {early, late})
                  .ok());
  // This row now holds the sealed part of the other one, and its own id does not open it.
  auto got = c->GetFolderRecord(ctx, late);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(base::Is(got.error(), ErrInvalidRecord));
  EXPECT_TRUE(StartsWith(got.error(), "catalogue: open private record: "));
  // One row that does not open is enough to fail the whole list.
  EXPECT_FALSE(c->ListFolderRecords(ctx).ok());
  // An unknown state in the column is an invalid record.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE folder_manifests SET state = 'Odd' WHERE id = ?", {early}).ok());
  // This row's sealed part is untouched, so the refusal comes from the state column alone, which
  // is checked before the blob is opened.
  EXPECT_TRUE(Is(c->GetFolderRecord(ctx, early), ErrInvalidRecord));
}

}  // namespace
}  // namespace zelvane::catalogue
