/*
 * Checks how the catalogue turns a root id and a path into a fixed identity and path token, and
 * how it stores, replaces, rewrites and clears the index rows that carry them. The identity tests
 * call the hashing directly. The row tests write through the catalogue, then compare what it reads
 * back with the raw columns taken from the database. Times are compared exactly, which works
 * because the fixture's clock moves only when a test advances it. Fault hooks on the database make
 * one chosen statement fail, to show that a broken write leaves the earlier rows in place.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <random>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/bytes.h"
#include "catalogue/media_identity.h"
#include "catalogue/store_test_util.h"
#include "paths/paths.h"

namespace zelvane::catalogue {
namespace {

// Builds on the store fixture, whose catalogue, database, clock, context and sealing key the tests
// share. The helpers stay below the catalogue where they can: counting and unsealing go straight
// to the tables, so an error in the catalogue's own reads can't hide one in its writes.
class MediaIndexTest : public StoreTest {
protected:
  // Leaves the id, root id, metadata version and times at their defaults, because the replacement
  // fills them in. Version 1, a known kind, a path and a name are what a row needs to be accepted;
  // the refusal tests start from this item and break one of them at a time.
  IndexedMedia item(const std::string& path, const std::string& name = "A.mkv") {
    IndexedMedia m;
    m.Private.Version = 1;
    m.Private.Kind = "unprotected";
    m.Private.RelativePath = path;
    m.Private.OriginalName = name;
    m.Private.Size = 100;
    return m;
  }
  // Dereferences the result unchecked, so it is meant for a valid root id and a path that isn't
  // refused. Any spelling of the path will do: "films\\holiday.mkv" finds the row written as
  // "Films/Holiday.mkv".
  std::string id(const std::string& root, const std::string& path) { return *c->MediaIdentity(root, path); }
  std::int64_t count(const std::string& root) {
    return CountRows(db(), "SELECT count(*) FROM media_index WHERE storage_root_id = '" + root + "'");
  }
  // Opens the sealed column with the fixture's key. The associated data is built from the table
  // name, the row id and version 1, so the record opens only if it was sealed for that very row. A
  // missing row or a failed open isn't handled here, so the row must exist.
  std::string plainJSON(std::string_view table, const std::string& rowID) {
    auto row = db().QueryRow(ctx, std::string("SELECT protected FROM ") + std::string(table) + " WHERE id = ?",
                             {rowID});
    auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD(table, rowID, 1)), key);
    return std::string(base::AsString(plain->view()));
  }
};

// A constant root id of 32 hex digits. The known answers hash the root id, so they can't be
// checked under a random one from NewID.
constexpr const char* kFixedRoot = "0123456789abcdef0123456789abcdef";

// Covers both directions: spellings that must meet in one identity, and inputs that must stay
// apart or be refused outright.
TEST_F(MediaIndexTest, IdentitiesAreEqualExactlyForOnePathUnderOneRoot) {
  const std::string r1 = NewID(), r2 = NewID();
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Videos/A.mkv", "videos\\a.mkv", true},
      {"/a", "a", true},
      {"\\a", "a", true},
      {"//a", "a", false},  // a volume form: refused below, so compared apart
      {"a//b/./c/", "a\\b\\c", true},
      {"a/b/../c", "a\\c", true},
      {"\xc3\x9c" "ber/\xc3\x89t\xc3\xa9.mkv", "\xc3\xbc" "ber\\\xc3\xa9t\xc3\xa9.mkv", true},  // Über/Été vs über/été
      {"\xe2\x84\xaa.mkv", "k.mkv", true},  // the Kelvin sign lower-cases to "k"
      {" a.mkv", "a.mkv", false},           // not trimmed
      {"a.mkv", "b.mkv", false},
  };
  // When the first path is refused there is no identity to compare, so such a case must be listed
  // as not the same. "//a" takes this way out, and its partner "a" is then not examined. In the
  // other cases both paths must be accepted.
  for (const Case& tc : cases) {
    auto a = c->MediaIdentity(r1, tc.a);
    auto b = c->MediaIdentity(r1, tc.b);
    if (!a.ok()) {
      EXPECT_FALSE(tc.same) << tc.a;
      continue;
    }
    ASSERT_TRUE(b.ok()) << tc.b;
    EXPECT_EQ(*a == *b, tc.same) << tc.a << " / " << tc.b;
  }
  EXPECT_NE(id(r1, "Videos/A.mkv"), id(r2, "Videos/A.mkv"));
  EXPECT_NE(*c->MediaIdentity(r1, "a"), *c->FolderIdentity(r1, "a"));
  // Upper-case root ids are valid ids, hashed as given.
  std::string upper = r1;
  // The cast to unsigned char is required: std::toupper has undefined behaviour for a negative
  // value other than EOF, and char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An id made of digits alone has no different upper-case form, and then the two identities would
  // rightly be equal.
  if (upper != r1) {
    EXPECT_NE(id(upper, "a"), id(r1, "a"));
  }

  // Blank paths, drive and share forms, climbs above the root and malformed UTF-8 have no
  // identity. In "a/../../x" the first ".." cancels "a" and the second leaves the root, whereas
  // "a/b/../c" above stays inside and is accepted. The byte 0xC0 can't occur in valid UTF-8.
  for (const char* refused : {"", "   ", "\t\n", "C:\\x", "C:x", "c:", "\\\\srv\\share\\x", "//srv/share/x", "..",
                              "../x", "a/../../x", "bad\xc0.mkv"}) {
    EXPECT_EQ(c->MediaIdentity(r1, refused).error(), ErrInvalidRecord) << refused;
  }
  // Dropping one digit leaves 31 characters, so the length of the root id is checked as well as
  // its presence.
  EXPECT_EQ(c->MediaIdentity(r1.substr(1), "a").error(), ErrInvalidRecord);
  EXPECT_EQ(c->MediaIdentity("", "a").error(), ErrInvalidRecord);
}

// Folder paths follow looser rules than media paths. A blank path is the top folder here but an
// error for a media file, and outer spaces are dropped, so " films\\summer " equals
// "Films/Summer/", while " a.mkv" and "a.mkv" stay two media files.
TEST_F(MediaIndexTest, FolderIdentityNamesTheTopFolderForEveryEmptyForm) {
  const std::string r = NewID();
  const std::string top = *c->FolderIdentity(r, "");
  for (const char* p : {".", "   ", "\\", "/", "./", " \\ "}) EXPECT_EQ(*c->FolderIdentity(r, p), top) << p;
  EXPECT_EQ(*c->FolderIdentity(r, "Films/Summer/"), *c->FolderIdentity(r, " films\\summer "));
  EXPECT_NE(*c->FolderIdentity(r, "films"), top);
  EXPECT_NE(*c->FolderIdentity(NewID(), ""), top);
  for (const char* refused : {"C:\\x", "C:x", "\\\\srv\\share", "..", "a/../.."}) {
    EXPECT_EQ(c->FolderIdentity(r, refused).error(), ErrInvalidRecord) << refused;
  }
  EXPECT_EQ(c->FolderIdentity("x", "").error(), ErrInvalidRecord);
}

// One hasher asked for identity after identity, refused paths among them,
// gives each answer and error of MediaIdentity, the known answers included.
TEST_F(MediaIndexTest, IdentityHasherAnswersAsMediaIdentityItemAfterItem) {
  const std::string r = NewID();
  MediaIdentityHasher identities = c->MediaIdentities();
  EXPECT_EQ(*identities.MediaIdentity(kFixedRoot, "/Films/Holiday.mkv"), "1ce63ad896a5fccf6d76b8f1082e4ea6");
  // The second round asks for the same paths again after the refused ones, so state left in the
  // hasher by a refusal or by a longer path would show as a different answer.
  for (int round = 0; round < 2; ++round) {
    for (const char* path : {"Videos/A.mkv", "..", "videos\\a.mkv", "", " a.mkv", "C:x", "a/b/../c", "bad\xc0.mkv",
                             "\xc3\x9c" "ber/x.mkv"}) {
      // Changing the root on every call catches a hasher that carries the previous root over. The
      // root "x" is no valid id, so a refused root is also followed by good ones.
      for (const std::string& root : {r, std::string(kFixedRoot), std::string("x")}) {
        auto want = c->MediaIdentity(root, path);
        auto got = identities.MediaIdentity(root, path);
        ASSERT_EQ(got.ok(), want.ok()) << root << " " << path;
        if (want.ok()) {
          EXPECT_EQ(*got, *want) << root << " " << path;
        } else {
          EXPECT_EQ(got.error(), want.error()) << root << " " << path;
        }
      }
    }
  }
  // The same known answer as at the start: the hasher is still sound after the whole mix of
  // accepted and refused input.
  EXPECT_EQ(*identities.MediaIdentity(kFixedRoot, "/Films/Holiday.mkv"), "1ce63ad896a5fccf6d76b8f1082e4ea6");
}

// Spread over blocks of items, every item is asked exactly once and each
// block's hasher answers as the catalogue does; the path token's first
// half is the identity.
TEST_F(MediaIndexTest, IdentitiesOverManyItemsAnswerAsOneByOne) {
  // Zero must not call the function at all, and 255, 256 and 257 lie just below, on and just above
  // a power of two, where a wrong block boundary would skip or repeat an item. 1500 is no multiple
  // of 256: it is five times 256 with 220 left over.
  for (std::size_t n : {0u, 1u, 255u, 256u, 257u, 1500u}) {
    std::vector<std::string> got(n);
    // Atomic counters keep the count right even if the callback runs on several threads. The plain
    // strings in "got" need no lock as long as no index is handed out twice, which is what these
    // counters check.
    std::vector<std::atomic<int>> asked(n);
    ForEachWithIdentities(*c, n, [&](std::size_t i, MediaIdentityHasher& ids) {
      asked[i].fetch_add(1);
      got[i] = *ids.MediaIdentity(kFixedRoot, "Films/" + std::to_string(i) + ".mkv");
      auto token = ids.PathToken(kFixedRoot, "Films/" + std::to_string(i) + ".mkv");
      // The token has 32 bytes and the identity is the first 16 of them in hex, which gives the 32
      // characters of a row id.
      EXPECT_EQ(base::HexEncode(base::ByteView(token->data(), 16)), got[i]);
    });
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(asked[i].load(), 1) << n << " " << i;
      EXPECT_EQ(got[i], *c->MediaIdentity(kFixedRoot, "Films/" + std::to_string(i) + ".mkv")) << n << " " << i;
    }
  }
}

// The path token is OpenSSL's HMAC-SHA-256 under the catalogue key of the
// label (its zero byte included), the root id, a zero byte and the path's
// identity form, for messages short enough to be hashed in one piece and
// for longer ones alike.
TEST_F(MediaIndexTest, PathTokenIsOpenSSLHmacOfTheMessage) {
  // The constant seed makes the generator draw the same numbers on each run. The roots that come
  // from NewID are not covered by it.
  std::mt19937 random(7);
  MediaIdentityHasher identities = c->MediaIdentities();
  // The text has 34 characters. The explicit length of 35 takes in the literal's closing zero
  // byte, which belongs to the message; built without a length, the string would stop before it
  // and every token would differ.
  const std::string label("zelvane.catalogue.media-path-token", 35);
  for (int round = 0; round < 300; ++round) {
    const std::string root = round % 3 == 0 ? std::string(kFixedRoot) : NewID();
    std::string path;
    // Gives a target of 1 to 400 bytes. The loop adds whole pieces, and "\xc3\x9c" is two bytes
    // long, so a path at 399 of 400 may end at 401 without a character being cut in half.
    const std::size_t length = 1 + random() % 400;
    while (path.size() < length) {
      const char pieces[] = "abcXYZ019 _-.";
      // Takes a slash about once in nine draws, otherwise a two-byte letter once in seventeen,
      // otherwise one of the 13 plain characters. The modulus of 13 keeps the array's closing zero
      // out of the path.
      path += random() % 9 == 0 ? std::string("/") : random() % 17 == 0 ? std::string("\xc3\x9c") : std::string(1, pieces[random() % 13]);
    }
    auto form = paths::IdentityForm(path);
    auto token = identities.PathToken(root, path);
    // Random pieces can form a path that is refused, such as one that starts with two slashes. The
    // token must then be refused exactly when the identity form is, and there is nothing further
    // to compare.
    ASSERT_EQ(token.ok(), form.ok()) << path;
    if (!form.ok()) continue;
    // With a root id of 32 characters the fixed part is 35 + 32 + 1 = 68 bytes, and the path's
    // form follows. The zero byte marks where the root id ends, so root and path can't run into
    // each other.
    const std::string message = label + root + std::string(1, '\0') + *form;
    std::array<std::uint8_t, 32> want{};
    unsigned int wantLength = 0;
    // HMAC returns a null pointer on failure. Asserting on it here stops a failed call from
    // leaving the zeroed array as the expected value.
    ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), want.data(), &wantLength),
              nullptr);
    ASSERT_EQ(wantLength, 32u);
    EXPECT_EQ(*token, want) << path.size() << " " << path;
    EXPECT_EQ(*identities.MediaIdentity(root, path), base::HexEncode(base::ByteView(want.data(), 16)));
  }
}

// Known answers under the fixed test key: the labels and the hashed form
// are stored for good, so these values must never change.
TEST_F(MediaIndexTest, GoldenIdentitiesAndPathToken) {
  EXPECT_EQ(*c->MediaIdentity(kFixedRoot, "/Films/Holiday.mkv"), "1ce63ad896a5fccf6d76b8f1082e4ea6");
  EXPECT_EQ(*c->MediaIdentity(kFixedRoot, "\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc\xd1\x8b/\xd0\x81\xd0\xbb\xd0\xba\xd0\xb0.mkv"),
            "737ddfd43bcda5e1f438151cf65e1290");  // Фильмы/Ёлка.mkv
  EXPECT_EQ(*c->FolderIdentity(kFixedRoot, "Films/Summer/"), "fe39380de50cb1205cec0c67636e6974");
  EXPECT_EQ(*c->FolderIdentity(kFixedRoot, ""), "3624da481757eccf2da28a3ee593b932");

  StorageRoot root;
  root.ID = kFixedRoot;
  root.Path = "/media/films";
  ASSERT_TRUE(c->AddStorageRoot(ctx, root).ok());
  // The stored path has no leading slash and uses a backslash, yet the row must get the identity
  // of "/Films/Holiday.mkv" checked above, since both have one identity form.
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, kFixedRoot, {item("Films\\Holiday.mkv")}).ok());
  auto row = db().QueryRow(ctx, "SELECT id, path_token FROM media_index");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(*row->Text(0), "1ce63ad896a5fccf6d76b8f1082e4ea6");
  // The token column holds all 32 bytes, 64 hex digits, and its first half is the row id checked
  // just before.
  EXPECT_EQ(base::HexEncode(*row->Blob(1)), "1ce63ad896a5fccf6d76b8f1082e4ea67a709899e3fb3024357097e899fcb12c");
}

// Follows two kinds of row through a write, a rescan and an empty replacement. The row in the
// other root is there to show that a replacement touches its own root alone.
TEST_F(MediaIndexTest, ReplacementRoundTripAndCreationTimes) {
  const std::string root = addRoot(), other = addRoot("/media/other");
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, other, {item("keep.mkv")}).ok());

  IndexedMedia full = item("Films/Holiday.mkv", "Holiday.mkv");
  MediaIndexPrivate& p = full.Private;
  fillMediaFacts(p);
  p.Size = 1 << 20;
  p.ModifiedUnixNano = 1'700'000'000'123'456'789;
  p.Unavailable = true;
  p.AvailabilityReason = "file_missing";
  p.PendingReview = true;
  p.ReviewDismissed = true;
  p.DetectedUnixMS = 1234;
  Asset a = asset(root);
  IndexedMedia prot = item("Films/Other.mkv", "Other.mkv");
  prot.ID = a.ID;
  prot.Private.Kind = "protected";
  prot.Private.AssetID = a.ID;
  prot.CreatedUnixMS = 77;  // brought by the caller: kept

  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {full, prot}).ok());
  // Read after the write, yet equal to the time the rows were given, because the clock has not
  // been advanced in between.
  const std::int64_t first = nowMS();
  auto list = c->ListIndexedMedia(ctx);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  // The expected row is the item handed in plus what the store fills in: id, root id, metadata
  // version and both times. Comparing whole rows means that a private field lost in the record's
  // encoding fails the test.
  IndexedMedia want = full;
  want.ID = id(root, "films\\holiday.mkv");
  want.StorageRootID = root;
  want.MetadataVersion = 1;
  want.CreatedUnixMS = want.UpdatedUnixMS = first;
  EXPECT_EQ(*c->GetIndexedMedia(ctx, want.ID), want);
  auto gotProt = c->GetIndexedMedia(ctx, a.ID);
  ASSERT_TRUE(gotProt.ok());
  EXPECT_EQ(gotProt->CreatedUnixMS, 77);
  // The creation time of 77 lies far before the clock's, so the protected row leads the list
  // although it was given last.
  EXPECT_EQ((*list)[0].ID, a.ID);  // oldest first

  // A rescan that finds the same file again keeps its first creation time.
  clock.Advance(std::chrono::seconds(5));
  // These items carry neither id nor creation time. The path, spelled differently, hashes to the
  // id of the stored row, and through that id the first creation time is found and kept.
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {item("FILMS\\holiday.mkv"), item("new.mkv")}).ok());
  auto again = c->GetIndexedMedia(ctx, want.ID);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CreatedUnixMS, first);
  EXPECT_EQ(again->UpdatedUnixMS, nowMS());
  EXPECT_EQ(again->Private.RelativePath, "FILMS\\holiday.mkv");  // as the scan reported it
  EXPECT_EQ(c->GetIndexedMedia(ctx, id(root, "new.mkv"))->CreatedUnixMS, nowMS());
  EXPECT_EQ(c->GetIndexedMedia(ctx, a.ID).error(), ErrNotFound);  // left out: gone

  // An empty list is a valid replacement and removes the root's rows; it isn't taken as nothing to
  // do.
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {}).ok());
  EXPECT_EQ(count(root), 0);
  EXPECT_EQ(count(other), 1);
}

// A replacement given the rows read before it leaves an unchanged row's
// stored bytes as they were (only its update time moves), rewrites a
// changed one, drops one left out, and trusts no previous row that was
// written again since it was read.
TEST_F(MediaIndexTest, AReplacementFromThePreviousRowsKeepsTheUnchangedBytes) {
  const std::string root = addRoot(), other = addRoot("/media/other");
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, other, {item("keep.mkv")}).ok());
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {item("same.mkv"), item("changed.mkv"), item("gone.mkv"),
                                                      item("stale.mkv")})
                  .ok());
  const std::int64_t first = nowMS();
  // Reads the sealed bytes without opening them. Sealing the same content again gives other bytes,
  // so equal bytes prove that the record was not rewritten. A missing row yields empty bytes.
  auto sealedOf = [&](const std::string& rowID) {
    auto row = db().QueryRow(ctx, "SELECT protected FROM media_index WHERE id = ?", {rowID});
    return row.ok() ? *row->Blob(0) : base::Bytes{};
  };
  const std::string same = id(root, "same.mkv"), changed = id(root, "changed.mkv"), stale = id(root, "stale.mkv");
  const base::Bytes sameBytes = sealedOf(same), changedBytes = sealedOf(changed), staleBytes = sealedOf(stale);
  auto previous = c->ListIndexedMediaOfRoot(ctx, root);
  ASSERT_TRUE(previous.ok());
  // Written again after the read: the previous row no longer tells what
  // is stored.
  clock.Advance(std::chrono::seconds(1));
  // Puts the row back with its content unchanged. What goes stale is the sealed record and the
  // update time, and that alone must stop the replacement from relying on the row read earlier.
  IndexedMedia rewritten = *c->GetIndexedMedia(ctx, stale);
  ASSERT_TRUE(c->PutIndexedMedia(ctx, rewritten).ok());

  clock.Advance(std::chrono::seconds(5));
  std::vector<IndexedMedia> next;
  // Three of the four rows go into the new list: "same" and "stale" as they were read, and
  // "changed" with its size raised from 100 to 200. The row left out must be deleted.
  for (const IndexedMedia& row : *previous) {
    if (row.Private.RelativePath == "gone.mkv") continue;
    next.push_back(row);
    if (row.Private.RelativePath == "changed.mkv") next.back().Private.Size = 200;
  }
  next.push_back(item("new.mkv"));
  // Takes the new rows by reference and completes them in place, while the previous rows serve as
  // a record of what was stored when they were read. The checks on "next" below depend on this.
  ASSERT_TRUE(c->ReplaceMediaIndexForRootInPlace(ctx, root, next, &*previous).ok());

  EXPECT_EQ(sealedOf(same), sameBytes);
  EXPECT_NE(sealedOf(changed), changedBytes);
  EXPECT_NE(sealedOf(stale), staleBytes);
  EXPECT_EQ(c->GetIndexedMedia(ctx, id(root, "gone.mkv")).error(), ErrNotFound);
  auto after = c->ListIndexedMediaOfRoot(ctx, root);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 4u);
  for (const IndexedMedia& row : *after) {
    EXPECT_EQ(row.UpdatedUnixMS, nowMS()) << row.Private.RelativePath;
    // Rows carried over keep their first creation time even when their record was sealed again;
    // just the new path starts at the present time.
    EXPECT_EQ(row.CreatedUnixMS, row.Private.RelativePath == "new.mkv" ? nowMS() : first) << row.Private.RelativePath;
  }
  EXPECT_EQ(c->GetIndexedMedia(ctx, changed)->Private.Size, 200u);
  // The rows are left as written, ids and times filled in.
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next.back().ID, id(root, "new.mkv"));
  EXPECT_EQ(next.front(), *c->GetIndexedMedia(ctx, next.front().ID));
  EXPECT_EQ(count(other), 1);

  // Two items with one id still meet the key, and nothing is written.
  std::vector<IndexedMedia> twice = {*c->GetIndexedMedia(ctx, same), *c->GetIndexedMedia(ctx, same)};
  auto before = c->ListIndexedMediaOfRoot(ctx, root);
  EXPECT_FALSE(c->ReplaceMediaIndexForRootInPlace(ctx, root, twice, &*before).ok());
  EXPECT_EQ(count(root), 4);
}

// Runs the same replacement after four different things have happened to the root since the read.
// The outcome for the caller must be the same rows each time; what differs is whether b's stored
// bytes could be kept.
TEST_F(MediaIndexTest, PreviousRowsAnswerForTheStoreOnlyWhileNothingWroteTheRootSinceTheRead) {
  // What happened to the root's rows between the caller's read and the
  // replacement: nothing, one rewritten, one deleted, one added.
  enum class after { nothing, rewritten, deleted, added };
  for (after what : {after::nothing, after::rewritten, after::deleted, after::added}) {
    SCOPED_TRACE(static_cast<int>(what));
    // A root of its own for each round, so rows left by an earlier round can't affect the next
    // one.
    const std::string root = addRoot("/media/r" + std::to_string(static_cast<int>(what)));
    ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {item("a.mkv"), item("b.mkv"), item("c.mkv")}).ok());
    const std::int64_t first = nowMS();
    auto sealedOf = [&](const std::string& path) {
      const std::string rowID = id(root, path);
      auto row = db().QueryRow(ctx, "SELECT protected FROM media_index WHERE id = ?", {rowID});
      return row.ok() ? *row->Blob(0) : base::Bytes{};
    };
    const base::Bytes aBytes = sealedOf("a.mkv"), bBytes = sealedOf("b.mkv");
    auto previous = c->ListIndexedMediaOfRoot(ctx, root);
    ASSERT_TRUE(previous.ok());
    clock.Advance(std::chrono::seconds(1));
    if (what == after::rewritten) {
      ASSERT_TRUE(c->PutIndexedMedia(ctx, *c->GetIndexedMedia(ctx, id(root, "b.mkv"))).ok());
    } else if (what == after::deleted) {
      const std::string b = id(root, "b.mkv");
      ASSERT_TRUE(db().Exec(ctx, "DELETE FROM media_index WHERE id = ?", {b}).ok());
    } else if (what == after::added) {
      // Another row of the root, the others as they were.
      const std::string f(32, 'f'), a = id(root, "a.mkv");
      const base::Bytes token(32, 7);
      ASSERT_TRUE(db().Exec(ctx,
                            "INSERT INTO media_index SELECT ?, storage_root_id, metadata_version, ?, protected, "
                            "created_ms, updated_ms FROM media_index WHERE id = ?",
                            {f, token, a})
                      .ok());
    }
    // Taken after the interference and before the replacement. For a rewritten b these are the
    // newer bytes, for a deleted b they are empty, and in the other two rounds they equal the
    // bytes read at the start.
    const base::Bytes bNow = sealedOf("b.mkv");

    // a and b come back unchanged, c is left out, d is new.
    clock.Advance(std::chrono::seconds(5));
    std::vector<IndexedMedia> next;
    for (const IndexedMedia& row : *previous) {
      if (row.Private.RelativePath != "c.mkv") next.push_back(row);
    }
    next.push_back(item("d.mkv"));
    ASSERT_TRUE(c->ReplaceMediaIndexForRootInPlace(ctx, root, next, &*previous).ok());

    // a was never touched and keeps its bytes whatever happened beside it.
    EXPECT_EQ(sealedOf("a.mkv"), aBytes);
    // b keeps its bytes only when they are still the ones read; a row
    // deleted after the read comes back from the item, sealed anew.
    if (what == after::rewritten || what == after::deleted) {
      EXPECT_NE(sealedOf("b.mkv"), bNow);
      EXPECT_FALSE(sealedOf("b.mkv").empty());
    } else {
      EXPECT_EQ(sealedOf("b.mkv"), bBytes);
    }
    auto rows = c->ListIndexedMediaOfRoot(ctx, root);
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> paths;
    for (const IndexedMedia& row : *rows) {
      paths.push_back(row.Private.RelativePath);
      EXPECT_EQ(row.UpdatedUnixMS, nowMS()) << row.Private.RelativePath;
      // A row that was deleted after the read keeps the creation time it
      // brings; every other one keeps the stored one or is new.
      EXPECT_EQ(row.CreatedUnixMS, row.Private.RelativePath == "d.mkv" ? nowMS() : first) << row.Private.RelativePath;
      EXPECT_EQ(row, *c->GetIndexedMedia(ctx, row.ID));
    }
    // a and b share a creation time, so the test compares the set of paths and doesn't depend on
    // the order of the list.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"a.mkv", "b.mkv", "d.mkv"}));
  }
}

// Stores one set of facts in an asset and in an index row, then compares the unsealed JSON as
// text. A field that is renamed, reordered or left out in just one of the two encodings breaks the
// match.
TEST_F(MediaIndexTest, TheMediaFactsKeepTheAssetRecordsEncoding) {
  const std::string root = addRoot();
  Asset a = asset(root);
  a.Private.Facts.MIMEType = "audio/flac";
  a.Private.Facts.CapabilityNoteIdentity = localisation::Message{"n", "k", {{"p", "v"}}};
  a.Private.Facts.ImageOrientation = 6;
  a.Private.AudioMetadata = AudioMetadata{"T", "A", "", "", "G", 1999, 3, 0, 0, 0, "image/png", {1, 2, 3}};
  a.Private.BookMetadata = BookMetadata{"B", "", 7, "", {9}};
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  IndexedMedia m = item("x.flac");
  m.ID = a.ID;
  m.Private.Kind = "protected";
  m.Private.AssetID = a.ID;
  m.Private.Facts = a.Private.Facts;
  m.Private.AudioMetadata = a.Private.AudioMetadata;
  m.Private.BookMetadata = a.Private.BookMetadata;
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {m}).ok());
  // Cuts out the text from the MIME type up to the first key after the shared facts, which is
  // named differently in the two records. The opening quote in "\"size\"" matters: without it the
  // search could stop inside a longer key that ends in the same word.
  auto facts = [](const std::string& json, std::string_view end) {
    auto from = json.find("\"mime_type\"");
    return json.substr(from, json.find(end) - from);
  };
  const std::string assetJSON = plainJSON("assets", a.ID), indexJSON = plainJSON("media_index", a.ID);
  EXPECT_EQ(facts(assetJSON, "\"plaintext_size\""), facts(indexJSON, "\"size\"")) << assetJSON << "\n" << indexJSON;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // fixes the order of the first three keys.
  EXPECT_EQ(indexJSON.rfind(R"({"version":1,"kind":"protected","asset_id":")", 0), 0u) << indexJSON;
}

// Tries refusals before, during and at the end of the write. The single old row checked near the
// end has to outlive them all.
TEST_F(MediaIndexTest, ARefusedReplacementKeepsTheOldRows) {
  const std::string root = addRoot();
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {item("old.mkv")}).ok());
  // The broken item comes second, after a good one, so a replacement that wrote items as it went
  // without undoing them would leave "ok.mkv" behind.
  auto refused = [&](auto change) {
    IndexedMedia m = item("fresh.mkv");
    change(m);
    return c->ReplaceMediaIndexForRoot(ctx, root, {item("ok.mkv"), m}).error();
  };
  EXPECT_EQ(refused([&](IndexedMedia& m) { m.StorageRootID = NewID(); }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia& m) { m.Private.Kind = "plain"; }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia& m) { m.Private.Version = 2; }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia& m) { m.MetadataVersion = 2; }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia& m) { m.Private.OriginalName.clear(); }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia& m) { m.Private.RelativePath.clear(); }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia& m) { m.Private.RelativePath = "C:\\x.mkv"; }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia& m) { m.Private.RelativePath = "../x.mkv"; }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia& m) { m.ID = "xyz"; }), ErrInvalidRecord);
  // The list is empty, so the error can come from the root id alone: it is checked even when there
  // is nothing to insert.
  EXPECT_EQ(c->ReplaceMediaIndexForRoot(ctx, "short", {}).error(), ErrInvalidRecord);

  // Paths that differ only in letter case or separators collide on the token.
  auto collided = c->ReplaceMediaIndexForRoot(ctx, root, {item("Films/A.mkv"), item("films\\a.MKV")});
  EXPECT_TRUE(StartsWith(collided.error(), "catalogue: insert media index: ")) << collided.error().Text();
  EXPECT_EQ(sql::SqliteCodeOf(collided.error()), 19);  // SQLITE_CONSTRAINT, kept in the chain

  // A failing commit rolls back as well.
  db().SetFaultHook([](std::string_view s) { return s == "COMMIT" ? base::NewError("disk gone") : base::Error(); });
  EXPECT_TRUE(StartsWith(c->ReplaceMediaIndexForRoot(ctx, root, {item("x.mkv")}).error(),
                         "catalogue: commit media-index replacement: "));
  db().SetFaultHook(nullptr);

  auto rows = c->ListIndexedMedia(ctx);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Private.RelativePath, "old.mkv");
  // A root that does not exist is refused by its reference.
  EXPECT_TRUE(StartsWith(c->ReplaceMediaIndexForRoot(ctx, NewID(), {item("a")}).error(),
                         "catalogue: insert media index: "));
}

// The update time serves as the witness: it moves when a row is written and stands still when the
// availability and reason already match. The clock is advanced before each step, or a needless
// write would go unseen.
TEST_F(MediaIndexTest, AvailabilityWritesOnlyTheRowsThatChange) {
  const std::string root = addRoot(), other = addRoot("/media/other");
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {item("a.mkv"), item("b.mkv")}).ok());
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, other, {item("c.mkv")}).ok());
  const std::string a = id(root, "a.mkv"), b = id(root, "b.mkv"), o = id(other, "c.mkv");
  const std::int64_t start = nowMS();

  // One row: the same pair writes nothing.
  clock.Advance(std::chrono::seconds(1));
  // A new item is available with an empty reason, so this pair is already stored and the update
  // time stays at the start.
  ASSERT_TRUE(c->SetIndexedMediaAvailability(ctx, a, false, "").ok());
  EXPECT_EQ(c->GetIndexedMedia(ctx, a)->UpdatedUnixMS, start);
  ASSERT_TRUE(c->SetIndexedMediaAvailability(ctx, a, true, "file_missing").ok());
  auto gotA = *c->GetIndexedMedia(ctx, a);
  EXPECT_TRUE(gotA.Private.Unavailable);
  EXPECT_EQ(gotA.Private.AvailabilityReason, "file_missing");
  EXPECT_EQ(gotA.UpdatedUnixMS, nowMS());
  EXPECT_EQ(c->SetIndexedMediaAvailability(ctx, NewID(), true, "x").error(), ErrNotFound);
  EXPECT_EQ(c->SetIndexedMediaAvailability(ctx, "x", true, "x").error(), ErrInvalidRecord);

  // The whole root: a already has the pair, b changes, the other root stays.
  const std::int64_t aWritten = nowMS();
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->SetMediaIndexAvailabilityForRoot(ctx, root, true, "file_missing").ok());
  EXPECT_EQ(c->GetIndexedMedia(ctx, a)->UpdatedUnixMS, aWritten);
  auto gotB = *c->GetIndexedMedia(ctx, b);
  EXPECT_TRUE(gotB.Private.Unavailable);
  EXPECT_EQ(gotB.UpdatedUnixMS, nowMS());
  EXPECT_FALSE(c->GetIndexedMedia(ctx, o)->Private.Unavailable);

  // Nothing to change, or no rows: no transaction at all.
  int begins = 0;
  // Counts the transactions opened and lets every statement pass, since an empty error means no
  // fault.
  db().SetFaultHook([&](std::string_view s) {
    if (s == "BEGIN IMMEDIATE") ++begins;
    return base::Error();
  });
  ASSERT_TRUE(c->SetMediaIndexAvailabilityForRoot(ctx, root, true, "file_missing").ok());
  // A well-formed root id without rows succeeds. That differs from the call for a single row,
  // which answers ErrNotFound for an unknown id.
  ASSERT_TRUE(c->SetMediaIndexAvailabilityForRoot(ctx, NewID(), true, "drive_missing").ok());
  EXPECT_EQ(begins, 0);
  // Both rows are already unavailable, but for the reason "file_missing". This call sets
  // "drive_missing", so the pair differs and both rows are written in one transaction. Making the
  // root available again clears the reason too.
  ASSERT_TRUE(c->SetMediaIndexUnavailableForRoot(ctx, root, true).ok());
  EXPECT_EQ(begins, 1);
  db().SetFaultHook(nullptr);
  EXPECT_EQ(c->GetIndexedMedia(ctx, b)->Private.AvailabilityReason, "drive_missing");
  ASSERT_TRUE(c->SetMediaIndexUnavailableForRoot(ctx, root, false).ok());
  EXPECT_FALSE(c->GetIndexedMedia(ctx, b)->Private.Unavailable);
  EXPECT_EQ(c->GetIndexedMedia(ctx, b)->Private.AvailabilityReason, "");
  EXPECT_EQ(c->SetMediaIndexAvailabilityForRoot(ctx, "bad", true, "").error(), ErrInvalidRecord);

  // A failed update inside the transaction leaves every row as it was.
  db().SetFaultHook([](std::string_view s) {
    return s.starts_with("UPDATE media_index") ? base::NewError("io") : base::Error();
  });
  EXPECT_TRUE(StartsWith(c->SetMediaIndexUnavailableForRoot(ctx, root, true).error(),
                         "catalogue: update media availability: "));
  db().SetFaultHook(nullptr);
  EXPECT_FALSE(c->GetIndexedMedia(ctx, a)->Private.Unavailable);
}

// Rewriting a row replaces its sealed record and update time. Root, creation time and path token
// stay as stored, whatever the caller's row says.
TEST_F(MediaIndexTest, RewritingRowsAndAssets) {
  const std::string root = addRoot();
  Asset a = asset(root);
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  IndexedMedia m = item("Films/Holiday.mkv");
  m.ID = a.ID;
  m.Private.Kind = "protected";
  m.Private.AssetID = a.ID;
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {m}).ok());
  const std::int64_t created = nowMS();
  auto tokenOf = [&] {
    return *db().QueryRow(ctx, "SELECT path_token FROM media_index WHERE id = ?", {a.ID})->Blob(0);
  };
  const base::Bytes token = tokenOf();

  clock.Advance(std::chrono::seconds(2));
  IndexedMedia changed = *c->GetIndexedMedia(ctx, a.ID);
  changed.Private.RelativePath = "Elsewhere/New.mkv";  // the token stays as stored
  changed.Private.Facts.DurationMS = 5000;
  // This creation time and the new root id below are wrong on purpose. The write must ignore both
  // without failing, as the checks after it show.
  changed.CreatedUnixMS = 1;
  changed.StorageRootID = NewID();
  ASSERT_TRUE(c->PutIndexedMedia(ctx, changed).ok());
  auto got = *c->GetIndexedMedia(ctx, a.ID);
  EXPECT_EQ(got.Private.Facts.DurationMS, 5000u);
  EXPECT_EQ(got.CreatedUnixMS, created);
  EXPECT_EQ(got.UpdatedUnixMS, nowMS());
  EXPECT_EQ(got.StorageRootID, root);
  EXPECT_EQ(tokenOf(), token);

  IndexedMedia missing = item("z.mkv");
  missing.ID = NewID();
  missing.StorageRootID = root;
  // A well-formed id that has no row gives ErrNotFound: this call never inserts. A malformed id is
  // refused as an invalid record instead.
  EXPECT_EQ(c->PutIndexedMedia(ctx, missing).error(), ErrNotFound);
  missing.ID = "nope";
  EXPECT_EQ(c->PutIndexedMedia(ctx, missing).error(), ErrInvalidRecord);

  // Media revalidation: both rows, one time.
  clock.Advance(std::chrono::seconds(2));
  got.Private.Facts.VideoCodec = "hevc";
  a.Private.Facts.VideoCodec = "hevc";
  a.State = "restored";  // plain columns are not touched
  ASSERT_TRUE(c->PutIndexedMediaAndAsset(ctx, got, a).ok());
  auto gotAsset = *c->GetAsset(ctx, a.ID);
  EXPECT_EQ(gotAsset.Private.Facts.VideoCodec, "hevc");
  EXPECT_EQ(gotAsset.State, "encrypted");
  EXPECT_EQ(gotAsset.UpdatedUnixMS, nowMS());
  EXPECT_EQ(c->GetIndexedMedia(ctx, a.ID)->Private.Facts.VideoCodec, "hevc");
  EXPECT_EQ(c->GetIndexedMedia(ctx, a.ID)->UpdatedUnixMS, nowMS());

  // Starts from a pair that was just accepted and spoils one field, so the error can be traced to
  // that field. The two records must name the same asset, and the index row must be of the
  // protected kind.
  auto refused = [&](auto change) {
    IndexedMedia im = got;
    Asset as = a;
    change(im, as);
    return c->PutIndexedMediaAndAsset(ctx, im, as).error();
  };
  EXPECT_EQ(refused([](IndexedMedia& im, Asset&) { im.Private.Kind = "unprotected"; }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia& im, Asset&) { im.Private.AssetID = NewID(); }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia&, Asset& as) { as.ID = NewID(); }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia&, Asset& as) { as.OpaqueBasename = "x"; }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia&, Asset& as) { as.State = "lost"; }), ErrInvalidRecord);
  EXPECT_EQ(refused([](IndexedMedia&, Asset& as) { as.Private.OriginalName.clear(); }), ErrInvalidRecord);

  // An asset row that is missing rolls the index rewrite back.
  Asset ghost = asset(root);
  IndexedMedia ghostItem = got;
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {[&] {
                                            IndexedMedia g = item("ghost.mkv");
                                            g.ID = ghost.ID;
                                            g.Private.Kind = "protected";
                                            g.Private.AssetID = ghost.ID;
                                            return g;
                                          }()})
                  .ok());
  // Read back after the replacement so that the id, root and times are the stored ones. The copy
  // in "before" can then be compared as a whole row, update time included.
  ghostItem = *c->GetIndexedMedia(ctx, ghost.ID);
  IndexedMedia before = ghostItem;
  ghostItem.Private.Facts.VideoCodec = "av1";
  EXPECT_EQ(c->PutIndexedMediaAndAsset(ctx, ghostItem, ghost).error(), ErrNotFound);
  EXPECT_EQ(*c->GetIndexedMedia(ctx, ghost.ID), before);
}

// Shows how far one unreadable record reaches: reads that open it fail, while deleting rows needs
// no record to be opened.
TEST_F(MediaIndexTest, ReadsListsAndClears) {
  const std::string root = addRoot(), other = addRoot("/media/other");
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {item("a"), item("b")}).ok());
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, other, {item("c")}).ok());
  EXPECT_EQ(c->GetIndexedMedia(ctx, NewID()).error(), ErrNotFound);
  EXPECT_EQ(c->GetIndexedMedia(ctx, std::string(31, 'a')).error(), ErrInvalidRecord);

  // One row that does not open fails the list and every root's update.
  const std::string a = id(root, "a");
  ASSERT_TRUE(db().Exec(ctx, "UPDATE media_index SET protected = x'00' WHERE id = ?", {a}).ok());
  EXPECT_TRUE(StartsWith(c->GetIndexedMedia(ctx, a).error(), "catalogue: open private record: "));
  EXPECT_FALSE(c->ListIndexedMedia(ctx).ok());
  // The broken row belongs to the first root, yet the update of the other root fails as well and
  // leaves its row unchanged.
  EXPECT_FALSE(c->SetMediaIndexUnavailableForRoot(ctx, other, true).ok());
  EXPECT_FALSE(c->GetIndexedMedia(ctx, id(other, "c"))->Private.Unavailable);

  // A record sealed for another row reads as an open failure too.
  const std::string b = id(root, "b");
  // These bytes are whole and sealed with the right key, but for b's id. They fail under a because
  // the row id is part of what the seal binds.
  auto sealed = *db().QueryRow(ctx, "SELECT protected FROM media_index WHERE id = ?", {b})->Blob(0);
  ASSERT_TRUE(db().Exec(ctx, "UPDATE media_index SET protected = ? WHERE id = ?", {sealed, a}).ok());
  EXPECT_TRUE(StartsWith(c->GetIndexedMedia(ctx, a).error(), "catalogue: open private record: "));

  // A read failure other than a missing row is localised.
  db().SetFaultHook([](std::string_view s) {
    return s.starts_with("SELECT storage_root_id") ? base::NewError("busy") : base::Error();
  });
  auto failed = c->GetIndexedMedia(ctx, a);
  EXPECT_EQ(failed.error().Text(), "catalogue: get indexed media: busy");
  EXPECT_EQ(localisation::Describe(failed.error())->Key, "errors.internal_backend.catalogue_get_indexed_media_w");
  db().SetFaultHook(nullptr);

  // The root still holds the record that doesn't open, and clearing it succeeds all the same. This
  // remains a way to get rid of such a row.
  ASSERT_TRUE(c->ClearMediaIndexForRoot(ctx, root).ok());
  EXPECT_EQ(count(root), 0);
  EXPECT_EQ(count(other), 1);
  EXPECT_EQ(c->ClearMediaIndexForRoot(ctx, "x").error(), ErrInvalidRecord);
  ASSERT_TRUE(c->ClearMediaIndex(ctx).ok());
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM media_index"), 0);
  EXPECT_TRUE(c->ListIndexedMedia(ctx)->empty());
}

}  // namespace
}  // namespace zelvane::catalogue
