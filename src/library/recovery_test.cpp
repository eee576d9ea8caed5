// The recovery tools end to end through the Service: removed media found
// and restored, moved media scanned, reconnected and adopted, with the
// refusals that a changed world between proof and write must meet.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>

#include <nlohmann/json.hpp>

#include "library/assets_open.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/sqlite.h"
#include "catalogue/test_util.h"
#include "crypto/crypto.h"
#include "cryptofile/reader.h"
#include "fastconceal/conceal.h"
#include "fastconceal/inspect.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "library/errors.h"
#include "library/lifecycle.h"
#include "library/moved_media.h"
#include "library/recovery.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/test_crash_child.h"
#include "library/test_support.h"
#include "rootid/rootid.h"
#include "testsupport/matchers.h"

namespace zelvane::library {

// Puts the seams into the Service's own member. The pointer is shared and read afresh at each use,
// so a test can set or clear a single seam later through its own copy.
struct recoveryTestAccess {
  static void setSeams(Service& s, std::shared_ptr<recoverySeams> seams) { s.recoveryTestSeams = std::move(seams); }
};

namespace {

namespace fs = std::filesystem;
using base::ErrorIs;
using base::IsOk;

// A small header that validRecoveryHeader accepts, from which the tests spoil one field at a time.
// Only the first byte of the id is set, so its hex form is "ab" followed by thirty zeros.
cryptofile::PrivateHeader header(std::string rel = "Films\\a.mkv") {
  cryptofile::PrivateHeader h;
  h.AssetID[0] = 0xab;
  h.PlaintextSize = 10;
  h.ImportedUnixMS = 5;
  h.OriginalName = "a.mkv";
  h.RelativePath = std::move(rel);
  h.MIMEType = "video/x-matroska";
  return h;
}

// Checks the helpers that need no Service: splitting a path, judging a header, comparing it with a
// record and sniffing a file's first bytes.
TEST(RecoveryHelpers, CandidateLocationsHeadersAndSniff) {
  struct locCase {
    std::string in;
    std::string root, rel;
    base::Error err;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The root is the folder above the store folder, whose name is matched in any case, and blanks
  // around the path are cut. A folder below the store stays in the relative path, which is written
  // with backslashes. A wrong ending is a mismatch, while an empty or relative path counts as not
  // found.
  for (const locCase& c : std::vector<locCase>{
           {"/m/.zelvane/" + id + ".bak", "/m", ".zelvane\\" + id + ".bak", {}},
           {" /m/.ZELVANE/" + id + ".bak ", "/m", ".ZELVANE\\" + id + ".bak", {}},
           {"/m/photo.BAK", "/m", "photo.BAK", {}},
           {"/m/.zelvane/old/x.bak", "/m", ".zelvane\\old\\x.bak", {}},
           {"/m/x.mkv", "", "", ErrProtectedMediaMismatch},
           {"", "", "", ErrMovedMediaNotFound},
           {"relative/.zelvane/x.bak", "", "", ErrMovedMediaNotFound},
       }) {
    auto got = movedCandidateLocation(c.in);
    if (c.err) {
      EXPECT_THAT(got, ErrorIs(c.err)) << c.in;
      continue;
    }
    ASSERT_THAT(got, IsOk()) << c.in;
    EXPECT_EQ(got->root, c.root) << c.in;
    EXPECT_EQ(got->relative, c.rel) << c.in;
  }
  EXPECT_TRUE(protectedStoreRelative(".zelvane\\x.bak"));
  EXPECT_TRUE(protectedStoreRelative(".Zelvane\\x.bak"));
  EXPECT_FALSE(protectedStoreRelative(".zelvane\\old\\x.bak"));
  EXPECT_FALSE(protectedStoreRelative("x.bak"));

  // The unspoilt header passes, so each refusal below is owed to the one field changed: an id of
  // zeros, a blank name, an absolute path and a path that climbs out of the root.
  EXPECT_TRUE(validRecoveryHeader("/r", header()));
  cryptofile::PrivateHeader zero = header();
  zero.AssetID = {};
  EXPECT_FALSE(validRecoveryHeader("/r", zero));
  cryptofile::PrivateHeader blank = header();
  blank.OriginalName = " ";
  EXPECT_FALSE(validRecoveryHeader("/r", blank));
  EXPECT_FALSE(validRecoveryHeader("/r", header("/etc/a.mkv")));
  EXPECT_FALSE(validRecoveryHeader("/r", header("..\\a.mkv")));

  // The import time is not compared; the name's case is, the relative
  // path's is not.
  catalogue::Asset a = assetFromProtectedRecovery("root", ".zelvane\\x.bak", header(), 99);
  // The record's id is the header's id in hex and its basename follows from that id. The creation
  // time is the header's import time, 5, and not the 99 passed as the present time.
  EXPECT_EQ(a.ID, "ab000000000000000000000000000000");
  EXPECT_EQ(a.OpaqueBasename, a.ID + ".bak");
  EXPECT_EQ(a.CreatedUnixMS, 5);
  a.CreatedUnixMS = 1;
  EXPECT_TRUE(recoveryHeaderMatchesAsset(header(), a));
  EXPECT_TRUE(recoveryHeaderMatchesAsset(header("films\\A.MKV"), a));
  cryptofile::PrivateHeader named = header();
  named.OriginalName = "A.mkv";
  EXPECT_FALSE(recoveryHeaderMatchesAsset(named, a));
  cryptofile::PrivateHeader hashed = header();
  // Only the last of the 32 digest bytes differs, so a comparison that stopped early would miss
  // it.
  hashed.PlaintextSHA256[31] = 1;
  EXPECT_FALSE(recoveryHeaderMatchesAsset(hashed, a));

  // A bare "audio" without its slash and a capitalised "Image/png" both fall back to the general
  // label.
  EXPECT_EQ(recoveryMediaType("video/mp4"), "Video");
  EXPECT_EQ(recoveryMediaType("audio"), "Protected media");
  EXPECT_EQ(recoveryMediaType("Image/png"), "Protected media");

  TempFolder dir;
  struct sniffCase {
    std::string bytes;
    bool fast, unsupported;
  };
  // The lengths are given because both strings hold a zero byte, at which a conversion from a
  // plain literal would stop. They differ in the ninth byte alone, and that decides whether the
  // version is supported.
  const std::string v1("ZLVMBAK1\x01\x00", 10), v2("ZLVMBAK1\x02\x00", 10);
  // Files shorter than the 16 bytes asked for are no error. Three matching bytes are enough to
  // look concealed, while an empty file is neither kind.
  for (const sniffCase& c : std::vector<sniffCase>{{"ZLVNMARKxxxx", true, false},
                                                   {"ZLV", true, false},
                                                   {std::string("\0\0\0\x02zlvn", 8), true, false},
                                                   {"12345678MARK", true, false},
                                                   {v1, false, false},
                                                   {v2, false, true},
                                                   {"plain media", false, false},
                                                   {"", false, false}}) {
    const std::string path = dir.file("s.bak");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    signatureSniff got = classifyProtectedSignature(path);
    EXPECT_FALSE(got.err) << c.bytes;
    EXPECT_EQ(got.fastConcealed, c.fast) << c.bytes;
    EXPECT_EQ(got.unsupportedSecure, c.unsupported) << c.bytes;
  }
  // Nothing opens the FIFO for writing, so a sniff that waited for a writer would hang the test
  // here instead of giving an error.
  ASSERT_EQ(::mkfifo(dir.file("fifo.bak").c_str(), 0600), 0);
  EXPECT_TRUE(classifyProtectedSignature(dir.file("fifo.bak")).err);
}

// Gives each test an unlocked library with an empty set of seams installed and an empty folder to
// import from. The helpers go through the catalogue for ids and basenames, so they need the
// library open.
class RecoveryTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    seams = std::make_shared<recoverySeams>();
    recoveryTestAccess::setSeams(*s, seams);
    rootPath = dir.file("root");
    fs::create_directories(rootPath);
  }

  // Secure Mode items made from random bytes; ids by file name.
  std::map<std::string, std::string> importFiles(const std::string& folder, const std::vector<std::string>& names) {
    unsigned seed = 7;
    for (const std::string& n : names) {
      if (!fs::exists(folder + "/" + n)) writeBytes(folder + "/" + n, 5000, seed++);
      // Read before the import, so that what is decrypted later is compared with bytes the library
      // has not yet handled.
      originals[n] = readAll(folder + "/" + n);
    }
    // Nothing writes to the folder during the import, so the walks need
    // not stand the product's two seconds apart (set here, as a crash test
    // opens the library afresh).
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(20));
    ImportOutcome run = s->ImportFolder(ctx, folder);
    EXPECT_THAT(run.err, IsOk());
    std::map<std::string, std::string> ids;
    for (const AssetView& v : run.result.Imported) ids[v.Name] = v.ID;
    return ids;
  }

  // A failed lookup fails the test but still returns an empty record, so the caller can go on
  // without reading the value of an error.
  catalogue::Asset asset(const std::string& id) {
    auto a = cat().GetAsset(ctx, id);
    EXPECT_THAT(a, IsOk());
    return a.ok() ? *a : catalogue::Asset{};
  }
  // Built from the record's present basename, so it must be called before a test deletes the
  // record or points it elsewhere.
  std::string object(const std::string& folder, const std::string& id) {
    return folder + "/.zelvane/" + asset(id).OpaqueBasename;
  }
  // Reads the whole item in one call from offset 0, into a buffer of the size that the record
  // gives. A short read fails the test.
  base::Bytes plaintext(const std::string& id) {
    auto opened = ServiceTestAccess::openAsset(*s, ctx, id);
    EXPECT_THAT(opened, IsOk());
    if (!opened.ok()) return {};
    base::Bytes out(asset(id).Private.PlaintextSize);
    base::IOResult r = opened->file->ReadAt(base::MutableByteView(out.data(), out.size()), 0);
    EXPECT_EQ(r.n, out.size());
    return out;
  }
  // Leaves the record in the state "hidden" with a tombstone beside it, and the object where it is
  // on disk. The removed-media tests start from this.
  void unlist(const std::string& id) {
    LifecycleOutcome out = s->UnlistSecureAssets(ctx, {id});
    ASSERT_THAT(out.err, IsOk());
  }
  std::size_t rootCount() { return cat().ListStorageRoots(ctx)->size(); }

  std::shared_ptr<recoverySeams> seams;
  std::string rootPath;
  std::map<std::string, base::Bytes> originals;
};

// Follows one item from import through unlisting and discovery to its restore, and checks that the
// old record is revived and no new one made in its place.
TEST_F(RecoveryTest, UnlistedItemIsFoundAndRestoredAsTheSameRecord) {
  auto ids = importFiles(rootPath, {"a.mkv", "b.mkv"});
  const std::string a = ids["a.mkv"];
  asset(a);
  // A listed item has nothing to restore, and a malformed id is refused as an invalid record
  // before it can count as an item not found.
  EXPECT_THAT(s->RestoreRemovedProtectedMedia(ctx, a), ErrorIs(ErrProtectedMediaPresent));
  EXPECT_THAT(s->RestoreRemovedProtectedMedia(ctx, "short"), ErrorIs(catalogue::ErrInvalidRecord));
  unlist(a);
  // Kept to compare with the restored record, which must have the same root and the same creation
  // time.
  const catalogue::Asset hidden = asset(a);
  ASSERT_EQ(hidden.State, "hidden");

  std::vector<RecoveryProgress> reports;
  auto found = s->DiscoverRemovedProtectedMediaWithProgress(ctx, [&](const RecoveryProgress& p) { reports.push_back(p); });
  ASSERT_THAT(found, IsOk());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].AssetID, a);
  EXPECT_EQ((*found)[0].Status, "recoverable");
  EXPECT_TRUE((*found)[0].CanRestore);
  EXPECT_EQ((*found)[0].Name, "a.mkv");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().Phase, "scanning");
  EXPECT_EQ(reports.back().Phase, "scan_complete");
  // Both objects in the store are checked although one item is unlisted; the listed b.mkv is
  // counted here but is no finding.
  EXPECT_EQ(reports.back().Detail, "Checked 2 protected media file(s)");

  auto restored = s->RestoreRemovedProtectedMedia(ctx, a);
  ASSERT_THAT(restored, IsOk());
  EXPECT_EQ(restored->ID, a);
  EXPECT_TRUE(restored->Available);
  catalogue::Asset back = asset(a);
  EXPECT_EQ(back.State, "encrypted");
  EXPECT_EQ(back.StorageRootID, hidden.StorageRootID);
  EXPECT_EQ(back.CreatedUnixMS, hidden.CreatedUnixMS);
  // The tombstone has to go with the restore, or the catalogue would call the item removed and
  // present at once.
  EXPECT_TRUE(cat().ListMediaTombstones(ctx)->empty());
  EXPECT_EQ(plaintext(a), originals["a.mkv"]);
  EXPECT_TRUE(s->DiscoverRemovedProtectedMedia(ctx)->empty());
}

// Takes one hidden record through three situations in which discovery has something to report but
// nothing to offer: two copies, a store that is a link, and a drive that is not there.
TEST_F(RecoveryTest, DuplicatesMissingStoresAndAbsentDrivesAreReportedNotRestored) {
  auto ids = importFiles(rootPath, {"a.mkv"});
  const std::string a = ids["a.mkv"];
  const std::string second = dir.file("second");
  fs::create_directories(second);
  // The import makes the second folder a configured root with a store of its own, so discovery
  // looks there as well.
  importFiles(second, {"other.mkv"});
  unlist(a);
  // The same object now lies in two stores. Nothing tells which one the record should take, so
  // both are reported, neither can be restored, and a restore by id is refused too.
  fs::copy_file(object(rootPath, a), second + "/.zelvane/" + asset(a).OpaqueBasename);
  auto found = s->DiscoverRemovedProtectedMedia(ctx);
  ASSERT_THAT(found, IsOk());
  ASSERT_EQ(found->size(), 2u);
  for (const RemovedProtectedMediaView& v : *found) {
    EXPECT_EQ(v.Status, "duplicate_identity");
    EXPECT_FALSE(v.CanRestore);
  }
  EXPECT_THAT(s->RestoreRemovedProtectedMedia(ctx, a), ErrorIs(ErrDuplicateAssetIdentity));

  // The store a link: the hidden record's file is reported missing.
  fs::remove(second + "/.zelvane/" + asset(a).OpaqueBasename);
  // The object can still be reached through the link, but the store folder must be a real folder,
  // so its content does not count as found.
  fs::rename(rootPath + "/.zelvane", dir.file("elsewhere"));
  fs::create_directory_symlink(dir.file("elsewhere"), rootPath + "/.zelvane");
  found = s->DiscoverRemovedProtectedMedia(ctx);
  ASSERT_THAT(found, IsOk());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Status, "protected_file_missing");
  EXPECT_EQ((*found)[0].ID, a);

  // A drive whose mount point is only an empty folder: the root's own
  // volume is not there, so its hidden records wait for it.
  catalogue::StorageRoot root = *cat().GetStorageRoot(ctx, asset(a).StorageRootID);
  root.VolumeID = "linux-uuid:gone";
  ASSERT_THAT(cat().UpdateStorageRoot(ctx, root), IsOk());
  // The probe answers with a foreign volume for whatever path it is asked about, so the folder at
  // the root's path is not taken for the root.
  ServiceTestAccess::setRootIdentity(*s, [](const std::string&) -> base::Result<rootid::Identity> {
    rootid::Identity id;
    id.VolumeID = "linux-uuid:other";
    return id;
  });
  found = s->DiscoverRemovedProtectedMedia(ctx);
  ASSERT_THAT(found, IsOk());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Status, "source_unavailable");
  EXPECT_EQ((*found)[0].ProtectedSize, 0);
}

// Each change is made in the afterProof seam, when the object has been authenticated but the
// catalogue not yet written. The restore has to notice it and leave the record hidden.
TEST_F(RecoveryTest, RestoreRefusesWhatChangedBetweenProofAndWrite) {
  auto ids = importFiles(rootPath, {"a.mkv"});
  const std::string a = ids["a.mkv"];
  unlist(a);
  struct change {
    const char* name;
    std::function<void()> apply;
    base::Error want;
  };
  // The record and the object's bytes are kept, so that each turn can put both back and the next
  // change starts from the same state.
  const catalogue::Asset hidden = asset(a);
  const std::string path = object(rootPath, a);
  const base::Bytes bytes = readAll(path);
  std::vector<change> changes = {
      {"record renamed", [&] {
         catalogue::Asset c = hidden;
         // The object is untouched; what has changed is the record on which the decision to
         // restore rested.
         c.Private.OriginalName = "renamed.mkv";
         ASSERT_THAT(cat().PutAsset(ctx, c), IsOk());
       }, ErrRecoverableMediaNotFound},
      {"file swapped for a copy", [&] {
         // The copy has the same bytes and size, so the inode has to give it away. The proved
         // descriptor is still open and keeps the old inode in use, so the new file gets another
         // one.
         fs::remove(path);
         writeAll(path, bytes);
       }, ErrMovedMediaNotFound},
      {"file swapped for a FIFO", [&] {
         // The check after the proof must get past a FIFO without waiting for a writer, and refuse
         // it by its type.
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }, ErrMovedMediaNotFound},
      {"library locked", [&] { s->Lock(); }, ErrProfileLocked},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    seams->afterProof = [&](std::string_view) { c.apply(); };
    EXPECT_THAT(s->RestoreRemovedProtectedMedia(ctx, a), ErrorIs(c.want));
    seams->afterProof = nullptr;
    // Locking closes the catalogue, so there is no record left to look at or put back. The case
    // has to stay last for that reason.
    if (!ServiceTestAccess::catalogue(*s)) break;
    EXPECT_EQ(asset(a).State, "hidden");
    // Undoes the change: the record as it was, then a fresh file with the original bytes.
    ASSERT_THAT(cat().PutAsset(ctx, hidden), IsOk());
    fs::remove(path);
    writeAll(path, bytes);
  }
}

// Renames a whole root, finds its two items in the new place and reconnects them one after the
// other, then checks that they play and keep what belonged to them.
TEST_F(RecoveryTest, MovedRootIsScannedReconnectedAndPlays) {
  auto ids = importFiles(rootPath, {"a.mkv", "b.mkv"});
  const std::string a = ids["a.mkv"];
  // Set before the move, so that the end of the test can show that the mark follows the item to
  // its new root.
  ASSERT_THAT(s->SetAssetFamilyVisible(ctx, a, true), IsOk());
  const std::string moved = dir.file("moved");
  fs::rename(rootPath, moved);

  std::vector<RecoveryProgress> reports;
  // Three spellings of one folder. The trailing slash and the leading blank are taken off, which
  // leaves a single root, so the two objects are not met three times over.
  MovedMediaScanOutcome scan =
      s->DiscoverMovedProtectedMedia(ctx, {moved, moved + "/", " " + moved}, [&](const RecoveryProgress& p) {
        reports.push_back(p);
      });
  ASSERT_THAT(scan.err, IsOk());
  const MovedMediaScanResult& r = scan.result;
  EXPECT_EQ(r.SelectedRoots, std::vector<std::string>{moved});
  ASSERT_EQ(r.Candidates.size(), 2u);
  EXPECT_EQ(r.Candidates[0].Name, "a.mkv");
  EXPECT_EQ(r.Candidates[0].AssetID, a);
  // The previous root comes from the catalogue, which still has the old path, and the found root
  // from the walk. The page can show both.
  EXPECT_EQ(r.Candidates[0].PreviousRoot, rootPath);
  EXPECT_EQ(r.Candidates[0].FoundRoot, moved);
  EXPECT_EQ(r.Candidates[0].Status, "ready");
  EXPECT_EQ(r.Candidates[0].ProtectionMode, "secure");
  EXPECT_EQ(r.Candidates[0].DiagnosticCandidateID.substr(0, 3), "PM-");
  EXPECT_EQ(r.FullyProtectedRecognised, 2);
  EXPECT_EQ(r.DatabaseOperations, 2);
  EXPECT_FALSE(r.Cancelled);
  EXPECT_EQ(reports.front().Operation, "reconnect_scan");
  EXPECT_EQ(reports.back().Phase, "scan_complete");
  const nlohmann::ordered_json j = r;
  // The list must be written as an array even when no file was turned away, and not as null.
  EXPECT_TRUE(j["cannotAdd"].is_array());

  auto view = s->ReconnectMovedProtectedMedia(ctx, a, r.Candidates[0].CandidatePath, nullptr);
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->ID, a);
  const catalogue::Asset after = asset(a);
  // The record now belongs to a root with the new path; the object itself has not been moved or
  // copied by the reconnection.
  EXPECT_EQ(cat().GetStorageRoot(ctx, after.StorageRootID)->Path, moved);
  EXPECT_EQ(plaintext(a), originals["a.mkv"]);
  // The second item reuses the root the first one made.
  const std::size_t roots = rootCount();
  ASSERT_THAT(s->ReconnectMovedProtectedMedia(ctx, ids["b.mkv"], r.Candidates[1].CandidatePath, nullptr), IsOk());
  EXPECT_EQ(rootCount(), roots);
  EXPECT_EQ(plaintext(ids["b.mkv"]), originals["b.mkv"]);
  // In place now: a copy is never relinked.
  EXPECT_THAT(s->ReconnectMovedProtectedMedia(ctx, a, r.Candidates[0].CandidatePath, nullptr),
              ErrorIs(ErrProtectedMediaStillAvailable));
  // A Family-visible item stays so at its new place.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  auto family = s->ListAssets(ctx, "");
  ASSERT_THAT(family, IsOk());
  // Only a.mkv was made visible to Family, so b.mkv must not appear although it was reconnected in
  // the same way.
  ASSERT_EQ(family->size(), 1u);
  EXPECT_EQ((*family)[0].ID, a);
  EXPECT_TRUE((*family)[0].Available);
}

// The scan's result is only an offer: the reconnection reads the file again, so whatever is put at
// the path in the meantime must be caught then.
TEST_F(RecoveryTest, ReconnectRefusesAFileSwappedAfterTheScan) {
  auto ids = importFiles(rootPath, {"a.mkv"});
  const std::string a = ids["a.mkv"];
  const std::string moved = dir.file("moved");
  fs::rename(rootPath, moved);
  MovedMediaScanOutcome scan = s->DiscoverMovedProtectedMedia(ctx, {moved}, nullptr);
  ASSERT_EQ(scan.result.Candidates.size(), 1u);
  const std::string path = scan.result.Candidates[0].CandidatePath;
  const base::Bytes bytes = readAll(path);
  fs::remove(path);
  // The path still exists, so a special file there is a mismatch and not a missing file.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_THAT(s->ReconnectMovedProtectedMedia(ctx, a, path, nullptr), ErrorIs(ErrProtectedMediaMismatch));
  fs::remove(path);
  // The link leads nowhere, yet the answer is again a mismatch, because the link itself is refused
  // without looking for its target.
  fs::create_symlink(dir.file("nowhere"), path);
  EXPECT_THAT(s->ReconnectMovedProtectedMedia(ctx, a, path, nullptr), ErrorIs(ErrProtectedMediaMismatch));
  fs::remove(path);
  writeAll(path, bytes);
  // Hidden meanwhile, as an unlist leaves it.
  seams->afterProof = [&](std::string_view) {
    catalogue::Asset hidden = asset(a);
    hidden.State = std::string(catalogue::kAssetHidden);
    ASSERT_THAT(cat().PutAsset(ctx, hidden), IsOk());
  };
  // The right bytes are back this time, so the refusal is owed to the changed record alone.
  EXPECT_THAT(s->ReconnectMovedProtectedMedia(ctx, a, path, nullptr), ErrorIs(ErrProtectedMediaMismatch));
  seams->afterProof = nullptr;
}

// Adopts a copied object whose record is hidden. The refusals come first, each with one thing
// wrong, and the adoption that succeeds comes last with everything put right.
TEST_F(RecoveryTest, CopiedObjectIsAdoptedAndARefusalAddsNoRoot) {
  auto ids = importFiles(rootPath, {"a.mkv"});
  const std::string a = ids["a.mkv"];
  unlist(a);
  const std::string other = dir.file("other");
  fs::create_directories(other + "/.zelvane");
  const std::string copy = other + "/.zelvane/" + asset(a).OpaqueBasename;
  // The copy becomes the only object left once the original is removed on the next line, so there
  // is no second one to compete with it.
  fs::copy_file(object(rootPath, a), copy);
  fs::remove(object(rootPath, a));

  MovedMediaScanOutcome scan = s->DiscoverMovedProtectedMedia(ctx, {other}, nullptr);
  ASSERT_THAT(scan.err, IsOk());
  ASSERT_EQ(scan.result.AdoptionCandidates.size(), 1u);
  // A hidden record makes the file an adoption candidate and not one for reconnection. The id is
  // the old one because it is read from the object's header.
  EXPECT_EQ(scan.result.AdoptionCandidates[0].AssetID, a);
  EXPECT_EQ(scan.result.AdoptionCandidates[0].Name, "a.mkv");

  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are compared in lower case as they are written. The upper-case form passes as an id but
  // does not match the object, while "zz" is no id at all and gets a different error.
  EXPECT_THAT(s->AdoptDiscoveredProtectedMedia(ctx, upper, copy, nullptr), ErrorIs(ErrProtectedMediaMismatch));
  EXPECT_THAT(s->AdoptDiscoveredProtectedMedia(ctx, "zz", copy, nullptr), ErrorIs(catalogue::ErrInvalidRecord));
  // An authentic object that does not lie directly in a store folder is refused, whatever its
  // content.
  fs::copy_file(copy, other + "/loose.bak");
  EXPECT_THAT(s->AdoptDiscoveredProtectedMedia(ctx, a, other + "/loose.bak", nullptr),
              ErrorIs(ErrProtectedMediaMismatch));

  // A hidden record whose facts differ: refused before any root is made.
  const catalogue::Asset hidden = asset(a);
  catalogue::Asset changed = hidden;
  changed.Private.OriginalName = "changed.mkv";
  ASSERT_THAT(cat().PutAsset(ctx, changed), IsOk());
  const std::size_t roots = rootCount();
  EXPECT_THAT(s->AdoptDiscoveredProtectedMedia(ctx, a, copy, nullptr), ErrorIs(ErrProtectedMediaMismatch));
  EXPECT_EQ(rootCount(), roots);
  // The record must agree with the object's header again before the adoption that is meant to
  // succeed.
  ASSERT_THAT(cat().PutAsset(ctx, hidden), IsOk());

  auto view = s->AdoptDiscoveredProtectedMedia(ctx, a, copy, nullptr);
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->ID, a);
  EXPECT_EQ(asset(a).State, "encrypted");
  EXPECT_EQ(cat().GetStorageRoot(ctx, asset(a).StorageRootID)->Path, other);
  EXPECT_EQ(plaintext(a), originals["a.mkv"]);
  // A repeat finds the record live and its object in place, and says so instead of adopting it a
  // second time.
  EXPECT_THAT(s->AdoptDiscoveredProtectedMedia(ctx, a, copy, nullptr), ErrorIs(ErrProtectedMediaPresent));
}

// A byte inside the sealed private header of a container.
constexpr std::size_t kDamagedHeaderByte = 100;

// A scan's result with what differs from run to run masked: the scan id,
// the times, the measured milliseconds and the task counts (each checked
// for its form first), then the fixture's paths and ids by name.
std::string maskedScanResult(const MovedMediaScanResult& r, const std::map<std::string, std::string>& names) {
  // The conversion to JSON gives the form that the page receives, so the golden file also fixes
  // the names and the order of the keys.
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j["scanId"].get<std::string>().substr(0, 5), "scan-");
  // Kept before it is masked, so that the entries of the lists can be checked to carry the same
  // id.
  const std::string scanID = j["scanId"];
  j["scanId"] = "<scan>";
  // The key's ending or beginning picks the mask. A new time or duration field is masked only if
  // its name keeps to these forms; otherwise the golden comparison changes from run to run.
  for (auto& [key, value] : j.items()) {
    if (key.ends_with("Utc")) {
      EXPECT_TRUE(value.get<std::string>().ends_with("Z")) << key;
      value = "<time>";
    } else if (key.ends_with("Ms")) {
      EXPECT_GE(value.get<std::int64_t>(), 0) << key;
      value = 0;
    } else if (key.starts_with("goroutines") || key == "peakGoroutines") {
      EXPECT_GE(value.get<std::int64_t>(), 1) << key;
      value = 1;
    }
  }
  // The entries repeat the scan's id, which would differ in each run. It is checked against the
  // kept one first, so the mask cannot hide a wrong id.
  for (const char* list : {"candidates", "adoptionCandidates", "cannotAdd"}) {
    for (auto& c : j[list]) {
      EXPECT_EQ(c["diagnosticScanId"], scanID);
      c["diagnosticScanId"] = "<scan>";
    }
  }
  // Replaced in the finished text and not field by field, so that paths and ids inside longer
  // strings are caught as well.
  std::string text = j.dump(2);
  for (const auto& [from, to] : names) {
    // The search goes on behind the inserted text, so a replacement that contained the searched
    // text could not keep the loop running for ever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Every verdict of the walk that a Secure Mode library can meet, each
// object in a store of its own (so the walk's order, and with it every
// candidate id, is fixed), beside loose and look-alike files, a FIFO, a
// link loop, nine unreadable folders, two copies of one object and two
// overlapping search roots: the whole result against its golden form.
TEST_F(RecoveryTest, ScanOfAFixtureTreeGivesItsGoldenResult) {
  // The diagnostics events checked at the end are asked for through the developer diagnostics, so
  // these are switched on before the scan.
  ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), IsOk());
  // One item for each verdict, from a.mkv to i.mkv, so that the changes made for one case do not
  // disturb another.
  auto ids = importFiles(rootPath, {"a.mkv", "b.mkv", "c.mkv", "d.mkv", "e.mkv", "f.mkv", "g.mkv", "h.mkv", "i.mkv"});
  const std::string tree = dir.file("tree");
  // Makes the folder's store and returns its path with a slash at the end, ready for a basename.
  auto store = [&](const std::string& folder) {
    fs::create_directories(tree + "/" + folder + "/.zelvane");
    return tree + "/" + folder + "/.zelvane/";
  };
  // This and baseOf ask the catalogue at the time of the call. Each object is therefore moved
  // before its record is deleted or pointed elsewhere; afterwards the old path could no longer be
  // worked out.
  auto objectOf = [&](const char* name) { return object(rootPath, ids[name]); };
  auto baseOf = [&](const char* name) { return asset(ids[name]).OpaqueBasename; };
  // Two copies of an unlisted item's object; its own is gone.
  unlist(ids["a.mkv"]);
  fs::copy_file(objectOf("a.mkv"), store("c1") + baseOf("a.mkv"));
  fs::copy_file(objectOf("a.mkv"), store("c2") + baseOf("a.mkv"));
  fs::remove(objectOf("a.mkv"));
  // Moved away from its root: offered for reconnection.
  fs::rename(objectOf("b.mkv"), store("v-reconnect") + baseOf("b.mkv"));
  // A copy of an item whose own object is in place: only counted.
  fs::copy_file(objectOf("c.mkv"), store("v-present") + baseOf("c.mkv"));
  // Unlisted and moved: offered for adoption as the same record.
  unlist(ids["d.mkv"]);
  fs::rename(objectOf("d.mkv"), store("v-hidden") + baseOf("d.mkv"));
  // No record at all: offered for adoption from its header.
  fs::rename(objectOf("e.mkv"), store("v-unknown") + baseOf("e.mkv"));
  {
    // The index row and the record both go, so that nothing is left under this id and the header
    // alone describes the object.
    auto& db = catalogue::CatalogueTestAccess::db(cat());
    ASSERT_THAT(db.Exec(ctx, "DELETE FROM media_index WHERE id=?", {ids["e.mkv"]}), IsOk());
    ASSERT_THAT(db.Exec(ctx, "DELETE FROM assets WHERE id=?", {ids["e.mkv"]}), IsOk());
  }
  // Its record renamed since: the header no longer matches.
  fs::rename(objectOf("f.mkv"), store("v-mismatch") + baseOf("f.mkv"));
  catalogue::Asset renamed = asset(ids["f.mkv"]);
  renamed.Private.OriginalName = "renamed.mkv";
  ASSERT_THAT(cat().PutAsset(ctx, renamed), IsOk());
  // Two records claim one object.
  fs::rename(objectOf("g.mkv"), store("v-several") + baseOf("g.mkv"));
  // The twin keeps the basename and the protected path and differs in its id alone, so both
  // records point at the same object.
  catalogue::Asset twin = asset(ids["g.mkv"]);
  twin.ID = "99999999999999999999999999999999";
  ASSERT_THAT(cat().PutAsset(ctx, twin), IsOk());
  // The object's id is a record's id, but that record's object is another.
  const std::string other = "88888888888888888888888888888888";
  fs::rename(objectOf("h.mkv"), store("v-conflict") + baseOf("h.mkv"));
  // Only the basename and the protected path change. The record keeps the id that stands in the
  // object's header, and that is the conflict.
  catalogue::Asset repointed = asset(ids["h.mkv"]);
  repointed.OpaqueBasename = other + ".bak";
  repointed.Private.ProtectedPath = ".zelvane\\" + other + ".bak";
  ASSERT_THAT(cat().PutAsset(ctx, repointed), IsOk());
  // A damaged header of the library's own container.
  {
    base::Bytes bytes = readAll(objectOf("i.mkv"));
    // One changed byte is enough for the header to fail authentication. At offset 100 it lies
    // behind the 16 bytes that the sniff reads, so the file still looks like a container.
    bytes[kDamagedHeaderByte] ^= 0x55;
    writeAll(store("v-damaged") + "44444444444444444444444444444444.bak", bytes);
  }
  // A companion that does not open.
  std::ofstream(store("v-companion") + "33333333333333333333333333333333.bak") << "x";
  std::ofstream(store("v-companion") + "33333333333333333333333333333333.bak.zvfast") << "not a companion";
  // Another library's object: no key of this ring opens it.
  {
    // A second library with a profile of its own makes the object, so it is a well-formed
    // container that is merely sealed with foreign keys.
    TempFolder otherDir("-other");
    auto made = New(otherDir.file("data"), testServiceOptions());
    ASSERT_THAT(made, IsOk());
    ASSERT_THAT((*made)->CreateProfile(kTestPassword, otherDir.file("r.zlvrecovery")), IsOk());
    fs::create_directories(otherDir.file("media"));
    writeBytes(otherDir.file("media/z.mkv"), 5000, 99);
    ServiceTestAccess::setStableDelay(**made, std::chrono::milliseconds(20));
    ImportOutcome run = (*made)->ImportFolder(ctx, otherDir.file("media"));
    ASSERT_THAT(run.err, IsOk());
    ASSERT_EQ(run.result.Imported.size(), 1u);
    for (const auto& e : fs::directory_iterator(otherDir.file("media/.zelvane"))) {
      // The object's name is made up by the other library, so it is looked for by its ending and
      // copied to a fixed name, which keeps the golden result the same in each run.
      if (e.path().extension() == ".bak") {
        fs::copy_file(e.path(), store("v-needs-key") + "22222222222222222222222222222222.bak");
      }
    }
    ASSERT_THAT((*made)->Shutdown(ctx), IsOk());
  }
  // Loose and look-alike files, a FIFO and a link back up the tree.
  const std::string id = "0123456789abcdef0123456789abcdef";
  fs::create_directories(tree + "/media/.zelvane/old");
  std::ofstream(tree + "/media/photo.BAK") << "x";
  std::ofstream(tree + "/media/.zelvane/old/" + id + ".bak") << "x";
  std::ofstream(tree + "/media/notes.txt") << "x";
  std::ofstream(tree + "/media/README") << "x";
  std::ofstream(tree + "/media/.zelvane/" + id + ".bak", std::ios::binary) << "ZLVNMARK-concealed";
  // The length of 14 is the sum of eight, two and four bytes. It has to be given because the text
  // holds a zero byte, at which a plain literal would end.
  std::ofstream(tree + "/media/.zelvane/fedcba9876543210fedcba9876543210.bak", std::ios::binary)
      << std::string("ZLVMBAK1\x02\x00rest", 14);
  std::ofstream(tree + "/media/.zelvane/00000000000000000000000000000000.bak") << "not ours at all";
  ASSERT_EQ(::mkfifo((tree + "/media/.zelvane/11111111111111111111111111111111.bak").c_str(), 0600), 0);
  // A walk that followed this link would come back to the top of the tree again and again.
  fs::create_directory_symlink(tree, tree + "/media/loop");
  // Nine folders that cannot be read.
  for (int i = 0; i < 9; ++i) fs::create_directories(tree + "/deep/locked" + std::to_string(i));
  // The error is given by the seam and not by permission bits, because those do not stop a process
  // that runs as root.
  seams->folderOpenFault = [](const std::string& folder) -> base::Error {
    if (folder.find("/locked") != std::string::npos) return base::PathErr("open", folder, EACCES);
    return {};
  };
  // The answer is fixed to a refusal, so that the result does not depend on whether the machine
  // lets the thread lower its priority.
  seams->lowerThreadPriority = [] { return false; };

  // The second root lies inside the first, so the golden result also fixes how files that two
  // roots share are counted.
  MovedMediaScanOutcome scan = s->DiscoverMovedProtectedMedia(ctx, {tree, tree + "/media"}, nullptr);
  ASSERT_THAT(scan.err, IsOk());
  std::map<std::string, std::string> names{{tree, "<tree>"}, {rootPath, "<root>"}};
  // The id of a.mkv becomes <a> and so on, which keeps the golden file readable and free of the
  // ids that each run makes anew.
  for (const auto& [name, assetID] : ids) names[assetID] = "<" + name.substr(0, 1) + ">";
  const base::Bytes golden = readAll(std::string(ZELVANE_TESTDATA) + "/moved-media-scan-golden.json");
  // The dump ends without a line break, which is added here to agree with the golden file.
  EXPECT_EQ(maskedScanResult(scan.result, names) + "\n", std::string(golden.begin(), golden.end()));

  // Eight of the nine unreadable folders are told of, each once.
  auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Recovery"});
  ASSERT_THAT(events, IsOk());
  std::set<std::string> told;
  for (const diagnostics::Event& e : *events) {
    if (e.Name != "MovedMediaPathInaccessible") continue;
    auto field = e.Fields.find("location");
    ASSERT_NE(field, e.Fields.end());
    const std::string location = field->second.text() ? *field->second.text() : "";
    EXPECT_TRUE(location.starts_with(tree + "/deep/locked")) << location;
    // insert reports false for a location that is already in the set, so a folder told of twice
    // fails here.
    EXPECT_TRUE(told.insert(location).second) << location;
  }
  EXPECT_EQ(told.size(), 8u);
}

// Cancels a scan from its own progress callback and checks that the partial result comes back
// together with the error.
TEST_F(RecoveryTest, CancellingMidWalkReturnsWhatWasFound) {
  const std::string tree = dir.file("tree");
  for (int i = 0; i < 20; ++i) fs::create_directories(tree + "/d" + std::to_string(i));
  auto cancelling = base::WithCancel(ctx);
  const base::Context& cancellable = cancelling.first;
  const base::CancelFunc cancel = cancelling.second;
  int folders = 0;
  MovedMediaScanOutcome scan = s->DiscoverMovedProtectedMedia(cancellable, {tree}, [&](const RecoveryProgress& p) {
    // Waits for the first report that names a folder, so that the walk has really begun. The
    // counter keeps later reports from cancelling again.
    if (p.Phase == "scanning" && !p.Location.empty() && ++folders == 1) cancel();
  });
  EXPECT_THAT(scan.err, ErrorIs(base::ErrCanceled));
  EXPECT_TRUE(scan.result.Cancelled);
  // A cancelled scan still has an end time, but the time of the classification stays empty because
  // that stage was not completed.
  EXPECT_FALSE(scan.result.CompletedAtUTC.empty());
  EXPECT_TRUE(scan.result.ClassificationCompleteUTC.empty());
  // The twenty folders and the tree itself make 21, the count of a full walk; fewer shows that the
  // walk was cut short.
  EXPECT_LT(scan.result.DirectoriesExamined, 21);
}

TEST_F(RecoveryTest, FamilySessionsAreRefusedAndDrivesListed) {
  // Three volumes that need different treatment: the network drive is left out, "/mnt/b/" loses
  // its slash and gets a general name because it has no label, and the label "  STICK " is
  // trimmed. The order in which they are given is not the order of the list.
  ServiceTestAccess::setMountedVolumes(*s, [&]() -> base::Result<std::vector<rootid::Volume>> {
    rootid::Volume fixed{"/mnt/b/", {}};
    fixed.Identity.DriveKind = "fixed";
    rootid::Volume usb{"/media/A", {}};
    usb.Identity.DriveKind = "removable";
    usb.Identity.VolumeLabel = "  STICK ";
    rootid::Volume net{"/net", {}};
    net.Identity.DriveKind = "network";
    return std::vector<rootid::Volume>{fixed, usb, net};
  });
  auto drives = s->ListProtectedMediaDiscoveryLocations();
  ASSERT_THAT(drives, IsOk());
  ASSERT_EQ(drives->size(), 2u);
  EXPECT_EQ((*drives)[0], (ProtectedMediaDiscoveryLocation{"/media/A", "STICK", "removable", 0}));
  EXPECT_EQ((*drives)[1], (ProtectedMediaDiscoveryLocation{"/mnt/b", "Local drive", "fixed", 0}));
  // A path that is not among the listed drives is refused as not found before any walk.
  EXPECT_THAT(s->DiscoverMovedProtectedMediaOnSelectedDrives(ctx, {"/elsewhere"}, nullptr).err,
              ErrorIs(ErrMovedMediaNotFound));

  // From here on the session is a Family one, and the calls that find or bring back media must
  // refuse it.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_THAT(s->DiscoverRemovedProtectedMedia(ctx), ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->RestoreRemovedProtectedMedia(ctx, id), ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->DiscoverMovedProtectedMedia(ctx, {rootPath}, nullptr).err, ErrorIs(ErrFullScopeRequired));
  // There is no file at this path yet, and the answer is still the scope error, so the scope is
  // checked before the file is looked for.
  EXPECT_THAT(s->ReconnectMovedProtectedMedia(ctx, id, rootPath + "/.zelvane/" + id + ".bak", nullptr),
              ErrorIs(ErrFullScopeRequired));
  // The adoption is given a path at which a file does exist, so its refusal cannot be owed to a
  // missing one.
  std::ofstream(rootPath + "/x.bak") << "x";
  fs::create_directories(rootPath + "/.zelvane");
  std::ofstream(rootPath + "/.zelvane/" + id + ".bak") << "x";
  EXPECT_THAT(s->AdoptDiscoveredProtectedMedia(ctx, id, rootPath + "/.zelvane/" + id + ".bak", nullptr),
              ErrorIs(ErrFullScopeRequired));
  // Listing the drives stays open to a Family session.
  EXPECT_THAT(s->ListProtectedMediaDiscoveryLocations(), IsOk());
}

// A Fast Mode item kept in the "error" state whose store moved: its plan
// proves the object, the scan writes its sidecar and offers it, and the
// reconnection makes it concealed again at the new place.
TEST_F(RecoveryTest, FastModeObjectIsVerifiedByItsPlanAndReconnected) {
  // The clip is made on the spot, so without the program the test is skipped and does not fail.
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  catalogue::StorageRoot root;
  root.ID = catalogue::NewID();
  root.Path = rootPath;
  root.Active = true;
  ASSERT_THAT(cat().AddStorageRoot(ctx, root), IsOk());
  const std::string original = rootPath + "/clip.mp4";
  // One second of a generated picture, 64 by 48 at 10 frames a second: a real MP4 file that is
  // small and needs no stored sample.
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                               "-c:v", "mpeg4", original}),
            0);
  // Read before the file is concealed, because the record's size and digest are those of the
  // original bytes.
  const base::Bytes plain = readAll(original);
  catalogue::Asset a;
  a.ID = catalogue::NewID();
  a.FormatVersion = 1;
  a.MetadataVersion = 1;
  a.State = std::string(catalogue::kAssetError);
  a.StorageRootID = root.ID;
  a.OpaqueBasename = a.ID + ".bak";
  a.Private.Version = 1;
  a.Private.OriginalName = "clip.mp4";
  a.Private.RelativePath = "clip.mp4";
  a.Private.PlaintextSize = plain.size();
  a.Private.ProtectionMode = "fast";
  a.Private.ProtectedPath = ".zelvane\\" + a.OpaqueBasename;
  a.Private.Facts.MIMEType = "video/mp4";
  const crypto::Digest d = crypto::Sha256(plain);
  std::copy(d.begin(), d.end(), a.Private.PlaintextSHA256.begin());
  {
    // Opened for writing too, since Conceal changes the file itself.
    auto file = base::File::Open(original, O_RDWR);
    ASSERT_THAT(file, IsOk());
    auto plan = fastconceal::Inspect(&*file, static_cast<std::int64_t>(plain.size()));
    ASSERT_THAT(plan, IsOk());
    plan->MIMEType = "video/mp4";
    ASSERT_THAT(fastconceal::Conceal(&*file, *plan).err, IsOk());
    (void)file->Close();
    catalogue::FastRecovery r;
    r.Version = 1;
    r.Format = plan->Format;
    r.Fingerprint = plan->Fingerprint;
    // Each region is kept with its offset and both forms of its bytes. With them the record alone
    // can prove a concealed object, which has no sealed header to ask.
    for (const auto& g : plan->Regions) r.Regions.push_back(catalogue::FastRegion{g.Offset, g.Original, g.Concealed});
    a.Private.FastRecovery = r;
  }
  fs::create_directories(rootPath + "/.zelvane");
  fs::rename(original, rootPath + "/.zelvane/" + a.OpaqueBasename);
  ASSERT_THAT(cat().PutAsset(ctx, a), IsOk());
  // The record was put together by hand and not by an import, so its row in the media index has to
  // be written here as well.
  ASSERT_THAT(cat().ReplaceMediaIndexForRoot(ctx, root.ID, {indexedProtected(a)}), IsOk());
  const std::string moved = dir.file("moved");
  fs::rename(rootPath, moved);

  MovedMediaScanOutcome scan = s->DiscoverMovedProtectedMedia(ctx, {moved}, nullptr);
  ASSERT_THAT(scan.err, IsOk());
  ASSERT_EQ(scan.result.Candidates.size(), 1u);
  const MovedMediaCandidate& c = scan.result.Candidates[0];
  EXPECT_EQ(c.AssetID, a.ID);
  EXPECT_EQ(c.ProtectionMode, "fast");
  EXPECT_EQ(c.ReasonCode, "FAST_PROTECT_RECOGNISED");
  // Concealing replaces bytes without adding any, so the object is as long as the original.
  EXPECT_EQ(c.ProtectedSize, static_cast<std::int64_t>(plain.size()));
  EXPECT_EQ(scan.result.FastProtectedRecognised, 1);
  // Nothing above has written this sidecar, so it can only come from the scan.
  EXPECT_TRUE(fs::is_regular_file(c.CandidatePath + ".zvfast"));
  // A renamed copy is refused though its bytes are intact.
  fs::copy_file(c.CandidatePath, moved + "/.zelvane/renamed.bak");
  EXPECT_THAT(s->ReconnectMovedProtectedMedia(ctx, a.ID, moved + "/.zelvane/renamed.bak", nullptr),
              ErrorIs(ErrProtectedMediaMismatch));
  auto view = s->ReconnectMovedProtectedMedia(ctx, a.ID, c.CandidatePath, nullptr);
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(asset(a.ID).State, "concealed");
  EXPECT_EQ(cat().GetStorageRoot(ctx, asset(a.ID).StorageRootID)->Path, moved);
}

// A bind mount inside the tree, made in a mount namespace of the test's
// own thread (the scan's thread, started from it, shares it): another
// mount, never entered, so the object behind it is not found.
TEST_F(RecoveryTest, TheScanDoesNotEnterABindMount) {
  // The import supplies a real object to place behind the mount, so a count of 0 below means that
  // it was not reached and not that it was unfit.
  auto ids = importFiles(rootPath, {"a.mkv"});
  const std::string a = ids["a.mkv"];
  const std::string tree = dir.file("tree");
  const std::string elsewhere = dir.file("elsewhere");
  fs::create_directories(elsewhere + "/.zelvane");
  fs::create_directories(tree + "/bound");
  fs::copy_file(object(rootPath, a), elsewhere + "/.zelvane/" + asset(a).OpaqueBasename);
  std::string skip;
  MovedMediaScanOutcome scan;
  // unshare changes the calling thread alone, so the work is done in a thread of its own and the
  // test's other threads keep their mounts. It is joined at once, so the locals that it captures
  // by reference outlive it.
  std::thread([&] {
    // The order matters: first a namespace of its own, then all mounts made private so that
    // nothing spreads back to the system, and only then the bind mount. The first step that fails,
    // for want of privileges for example, ends the chain and leaves its errno for the message.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(elsewhere.c_str(), (tree + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      skip = std::string("no bind mount here: ") + std::strerror(errno);
      return;
    }
    scan = s->DiscoverMovedProtectedMedia(ctx, {tree}, nullptr);
    (void)::umount2((tree + "/bound").c_str(), MNT_DETACH);
  }).join();
  // Decided here and not in the thread, because GTEST_SKIP returns only from the function it
  // stands in.
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_THAT(scan.err, IsOk());
  EXPECT_EQ(scan.result.ProtectedExamined, 0);
  // The one mount is counted in both figures, as a mount point and as a place not entered.
  EXPECT_EQ(scan.result.ReparsePointsSkipped, 1);
  EXPECT_EQ(scan.result.InaccessibleSkipped, 1);
  // The same folder scanned as a root of its own is walked.
  EXPECT_EQ(s->DiscoverMovedProtectedMedia(ctx, {elsewhere}, nullptr).result.ProtectedExamined, 1);
}

// Runs the Service on a fake clock that stands still unless a test moves it, so that throttling
// gives the same result in each run.
class RecoveryFrozenClockTest : public RecoveryTest {
protected:
  const base::Clock* clockForService() override { return &clock; }
  base::FakeClock clock;
};

// On a clock that does not move, the walk's own updates all fall inside
// the 500 ms of the last forced one: only the start, the root and the
// completion are delivered; with no callback nothing is.
TEST_F(RecoveryFrozenClockTest, ScanProgressIsThrottledToTheForcedRecords) {
  const std::string tree = dir.file("tree");
  for (int i = 0; i < 20; ++i) fs::create_directories(tree + "/d" + std::to_string(i));
  std::vector<std::string> phases;
  MovedMediaScanOutcome scan =
      s->DiscoverMovedProtectedMedia(ctx, {tree}, [&](const RecoveryProgress& p) { phases.push_back(p.Phase); });
  ASSERT_THAT(scan.err, IsOk());
  // The two equal phases are the start and the root; the twenty folders add none.
  EXPECT_EQ(phases, (std::vector<std::string>{"scanning", "scanning", "scan_complete"}));
  EXPECT_EQ(scan.result.ProgressUpdates, 3);
  EXPECT_EQ(scan.result.PeakPendingUIUpdates, 1);
  EXPECT_EQ(scan.result.DurationMS, 0);
  // With a duration of 0 there is nothing to divide by, so the rate is given as 0.
  EXPECT_EQ(scan.result.ProgressUpdatesPerSecond, 0);
  scan = s->DiscoverMovedProtectedMedia(ctx, {tree}, nullptr);
  EXPECT_EQ(scan.result.ProgressUpdates, 0);
  EXPECT_EQ(scan.result.PeakPendingUIUpdates, 0);
  // The walk does the same work without a callback: twenty folders and the tree itself.
  EXPECT_EQ(scan.result.DirectoriesExamined, 21);
}

// The child of the crash test: one adoption or reconnect on the library in
// ZELVANE_RECOVERY_CRASH_DATA, killed by SIGKILL at the write point named.
TEST(RecoveryCrashChild, RunsOneWriteAndDiesAtItsPoint) {
  // The variable doubles as the switch: an ordinary run of all tests does not have it and passes
  // by.
  const char* data = std::getenv("ZELVANE_RECOVERY_CRASH_DATA");
  if (!data) GTEST_SKIP() << "started by the crash test only";
  // The first variable alone is tested for null, as the parent sets all five together. A
  // std::string cannot be made from a null pointer, so a new caller must pass each of them, empty
  // where it is not used, as the restore does with the path.
  const std::string op = std::getenv("ZELVANE_RECOVERY_CRASH_OP");
  const std::string point = std::getenv("ZELVANE_RECOVERY_CRASH_POINT");
  const std::string id = std::getenv("ZELVANE_RECOVERY_CRASH_ID");
  const std::string path = std::getenv("ZELVANE_RECOVERY_CRASH_PATH");
  auto made = New(data, testServiceOptions());
  ASSERT_THAT(made, IsOk());
  std::unique_ptr<Service> s = std::move(*made);
  ASSERT_THAT(s->Unlock(kTestPassword), IsOk());
  auto seams = std::make_shared<recoverySeams>();
  // Started by runTestChildKilledAt, the child reports the point and waits
  // there for the parent's kill; else it ends itself there.
  const bool reporting = std::getenv(kTestReportEnv) != nullptr;
  seams->writePoint = [point, reporting](std::string_view p) {
    if (p != point) return;
    // SIGKILL cannot be caught, and no destructor or exit handler runs after it, so the library
    // gets no chance to tidy up.
    if (!reporting) ::raise(SIGKILL);
    reportTestPoint();
    // pause returns after a signal has been handled, hence the loop: the write must not go on past
    // this point.
    for (;;) ::pause();
  };
  recoveryTestAccess::setSeams(*s, seams);
  base::Context ctx;
  // Any operation other than the two named is taken as a restore, which needs the id alone.
  auto done = op == "adopt"       ? s->AdoptDiscoveredProtectedMedia(ctx, id, path, nullptr)
              : op == "reconnect" ? s->ReconnectMovedProtectedMedia(ctx, id, path, nullptr)
                                  : s->RestoreRemovedProtectedMedia(ctx, id);
  // Reached only if the call came back without meeting its point. The ordinary exit with code 3
  // then fails the parent's check for a kill, and this text says why.
  std::fprintf(stderr, "the point was not reached: %s\n", done.ok() ? "done" : done.error().Text().c_str());
  ::_exit(3);
}

// Kills a child process at each listed point of an adoption or a reconnection, then opens the
// library again, checks that its records agree and repeats the call.
TEST_F(RecoveryTest, ACrashAtAnyWritePointLeavesOneConsistentRecord) {
  struct crashCase {
    std::string op, kind, point;
  };
  // The kind says what the catalogue knows of the object: "unknown" has no record, "hidden" has an
  // unlisted one, and "moved" has a live one whose root folder was renamed.
  const std::vector<crashCase> cases = {
      {"adopt", "unknown", "root_written"}, {"adopt", "unknown", "before_commit"}, {"adopt", "unknown", "after_commit"},
      {"adopt", "unknown", "key_linked"},   {"adopt", "hidden", "root_written"},   {"adopt", "hidden", "before_commit"},
      {"adopt", "hidden", "after_commit"},
      {"adopt", "hidden", "key_linked"},    {"reconnect", "moved", "before_commit"}, {"reconnect", "moved", "after_commit"},
  };
  int n = 0;
  for (const crashCase& c : cases) {
    SCOPED_TRACE(c.op + "/" + c.kind + "/" + c.point);
    // One library serves all the cases, so each gets folders of its own. The number goes up on the
    // next line, after its second use, so media0 belongs to other0.
    const std::string folder = dir.file("media" + std::to_string(n));
    const std::string other = dir.file("other" + std::to_string(n++));
    fs::create_directories(folder);
    auto ids = importFiles(folder, {"a.mkv"});
    const std::string a = ids["a.mkv"];
    std::string path;
    if (c.op == "adopt") {
      unlist(a);
      fs::create_directories(other + "/.zelvane");
      // Worked out while the record still exists; in the unknown case it is deleted a few lines
      // below.
      path = other + "/.zelvane/" + asset(a).OpaqueBasename;
      fs::copy_file(object(folder, a), path);
      fs::remove(object(folder, a));
      if (c.kind == "unknown") {
        auto& db = catalogue::CatalogueTestAccess::db(cat());
        ASSERT_THAT(db.Exec(ctx, "DELETE FROM media_index WHERE id=?", {a}), IsOk());
        ASSERT_THAT(db.Exec(ctx, "DELETE FROM assets WHERE id=?", {a}), IsOk());
      }
    } else {
      fs::rename(folder, other);
      path = other + "/.zelvane/" + asset(a).OpaqueBasename;
    }
    // Counts the tombstones that name this item, so those left by the other cases do not matter.
    auto tombstoneCount = [&] {
      auto listed = cat().ListMediaTombstones(ctx);
      EXPECT_THAT(listed, IsOk());
      std::size_t n = 0;
      if (listed.ok()) {
        for (const auto& t : *listed) n += t.Private.AssetID == a ? 1 : 0;
      }
      return n;
    };
    // Measured before the child runs and not assumed, so the comparison after the crash holds for
    // both kinds of adoption.
    const std::size_t tombstonesBefore = tombstoneCount();
    // The library must be closed and let go before the child opens the same data folder.
    ASSERT_THAT(s->Shutdown(ctx), IsOk());
    s.reset();
    const int status = runTestChild("RecoveryCrashChild.RunsOneWriteAndDiesAtItsPoint",
                                    {"ZELVANE_RECOVERY_CRASH_DATA=" + dir.file("data"), "ZELVANE_RECOVERY_CRASH_OP=" + c.op,
                                     "ZELVANE_RECOVERY_CRASH_POINT=" + c.point, "ZELVANE_RECOVERY_CRASH_ID=" + a,
                                     "ZELVANE_RECOVERY_CRASH_PATH=" + path});
    // An ordinary exit fails here, so a point that the child never reached cannot pass for a
    // crash.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    open();
    ASSERT_THAT(s->Unlock(kTestPassword), IsOk());
    // The reopened Service is a new object and needs the seams installed again.
    recoveryTestAccess::setSeams(*s, seams);

    // One record, its tombstone gone only with it revived, its index row
    // agreeing; a repeat finishes or says the work is already done.
    auto record = cat().GetAsset(ctx, a);
    // False both when there is no record and when it is still hidden: in either case the crash
    // came before the commit took effect.
    const bool live = record.ok() && record->State != catalogue::kAssetHidden;
    if (c.op == "adopt") {
      EXPECT_EQ(tombstoneCount(), live ? 0u : tombstonesBefore);
    }
    auto row = cat().GetIndexedMedia(ctx, a);
    if (live) {
      ASSERT_THAT(row, IsOk());
      EXPECT_EQ(row->StorageRootID, record->StorageRootID);
    }
    auto again = c.op == "adopt" ? s->AdoptDiscoveredProtectedMedia(ctx, a, path, nullptr)
                                 : s->ReconnectMovedProtectedMedia(ctx, a, path, nullptr);
    if (!again.ok()) {
      // A repeat may fail for one reason only, that the crash left the work already done, so the
      // record must have been live before it.
      EXPECT_TRUE(live) << again.error().Text();
      EXPECT_TRUE(base::Is(again.error(), ErrProtectedMediaPresent) ||
                  base::Is(again.error(), ErrProtectedMediaStillAvailable))
          << again.error().Text();
    }
    // Whichever side of the commit the crash fell on, the item is listed after the repeat and
    // decrypts to its original bytes.
    EXPECT_EQ(asset(a).State, "encrypted");
    EXPECT_EQ(plaintext(a), originals["a.mkv"]);
  }
}

// A hidden record whose object turns up in another configured root's
// store is restored there: the record takes that root and its user data
// moves with it, in one transaction. Killed at each point of the write, the
// library opens with the item wholly before (hidden in its own root, its
// tombstone and user data where they were) or wholly after; a repeat then
// finishes or finds the item present.
TEST_F(RecoveryTest, ARestoreIntoAnotherRootIsWholeAtEveryCrashPoint) {
  // The point at which the child dies, and whether the restore must then be found wholly done.
  struct crashCase {
    std::string point;
    bool after;
  };
  int n = 0;
  // The empty point is a run without a crash, which has to pass the same checks as a kill after
  // the commit.
  for (const crashCase& c : std::vector<crashCase>{{"before_commit", false}, {"after_commit", true},
                                                   {"key_linked", true}, {"", true}}) {
    SCOPED_TRACE(c.point.empty() ? "no crash" : c.point);
    const std::string own = dir.file("own" + std::to_string(n));
    const std::string found = dir.file("found" + std::to_string(n++));
    fs::create_directories(own);
    fs::create_directories(found);
    const std::string a = importFiles(own, {"a.mkv"})["a.mkv"];
    // The import makes this folder a configured root with a store. The number has already gone up,
    // so the first turn imports other1.mkv.
    importFiles(found, {"other" + std::to_string(n) + ".mkv"});
    unlist(a);
    const catalogue::Asset hidden = asset(a);
    // The root's id is looked up by its path, as the import does not hand it back.
    std::string foundRoot;
    auto roots = cat().ListStorageRoots(ctx);
    ASSERT_THAT(roots, IsOk());
    for (const catalogue::StorageRoot& r : *roots) {
      if (r.Path == found) foundRoot = r.ID;
    }
    ASSERT_FALSE(foundRoot.empty());
    fs::rename(object(own, a), found + "/.zelvane/" + hidden.OpaqueBasename);
    // An identity is worked out from the root and the relative path, so the same item has a
    // different one under each root. User data is filed under it, and that is why a restore into
    // another root has to move the data too.
    const std::string before = *cat().MediaIdentity(hidden.StorageRootID, hidden.Private.RelativePath);
    const std::string after = *cat().MediaIdentity(foundRoot, hidden.Private.RelativePath);
    catalogue::MediaUserRecord user;
    user.ID = before;
    user.MetadataVersion = 1;
    user.Private.Version = 1;
    // The rating serves as the mark by which the user data is followed from one identity to the
    // other.
    user.Private.Rating = 4;
    ASSERT_THAT(cat().PutMediaUser(ctx, user), IsOk());

    if (!c.point.empty()) {
      ASSERT_THAT(s->Shutdown(ctx), IsOk());
      s.reset();
      // The child takes over the data folder, so the library was closed first, and a restore finds
      // its object without being given a path.
      const int status = runTestChildKilledAt(
          "RecoveryCrashChild.RunsOneWriteAndDiesAtItsPoint",
          {"ZELVANE_RECOVERY_CRASH_DATA=" + dir.file("data"), "ZELVANE_RECOVERY_CRASH_OP=restore",
           "ZELVANE_RECOVERY_CRASH_POINT=" + c.point, "ZELVANE_RECOVERY_CRASH_ID=" + a,
           "ZELVANE_RECOVERY_CRASH_PATH="},
          1);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      open();
      ASSERT_THAT(s->Unlock(kTestPassword), IsOk());
      recoveryTestAccess::setSeams(*s, seams);
    } else {
      ASSERT_THAT(s->RestoreRemovedProtectedMedia(ctx, a), IsOk());
    }

    std::size_t tombstones = 0;
    auto listed = cat().ListMediaTombstones(ctx);
    ASSERT_THAT(listed, IsOk());
    for (const auto& t : *listed) tombstones += t.Private.AssetID == a ? 1 : 0;
    const catalogue::Asset now = asset(a);
    // Gives -1 when there is no user record, which keeps a missing record apart from one with a
    // rating of 0.
    auto rating = [&](const std::string& identity) -> int {
      auto u = cat().GetMediaUser(ctx, identity);
      return u.ok() ? u->Private.Rating : -1;
    };
    // The rating must be gone from the old identity as well as present at the new one, so a mere
    // copy would fail.
    if (c.after) {
      EXPECT_EQ(now.State, "encrypted");
      EXPECT_EQ(now.StorageRootID, foundRoot);
      EXPECT_EQ(tombstones, 0u);
      EXPECT_EQ(rating(after), 4);
      EXPECT_EQ(rating(before), -1);
      EXPECT_THAT(s->RestoreRemovedProtectedMedia(ctx, a), ErrorIs(ErrProtectedMediaPresent));
    } else {
      // Compares the whole record and not just its state, so a write that was half done in any
      // compared field shows.
      EXPECT_EQ(now, hidden);
      EXPECT_EQ(tombstones, 1u);
      EXPECT_EQ(rating(before), 4);
      EXPECT_EQ(rating(after), -1);
      // The crash must not stand in the way of a second attempt, which brings the item and its
      // rating to the new root.
      ASSERT_THAT(s->RestoreRemovedProtectedMedia(ctx, a), IsOk());
      EXPECT_EQ(asset(a).StorageRootID, foundRoot);
      EXPECT_EQ(rating(after), 4);
    }
    EXPECT_EQ(plaintext(a), originals["a.mkv"]);
  }
}

}  // namespace
}  // namespace zelvane::library
