/*
 * Exercises the move of protected files from an Older key onto the Main key, against real files in
 * a scratch folder. The usual order is to import files, replace the key ring so that those items
 * depend on an Older key, convert, and then compare the key named in the file, the decrypted
 * content and what is left in the hidden store. A hook called at numbered steps of a conversion
 * lets a test arm an I/O error, lock the profile or kill the process at a chosen point. The crash
 * and short-write tests run the test binary again as a child on the same data folder, so the
 * parent locks its own service first and unlocks it afterwards to look at the result.
 */
#include "library/vault_conversion.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/bytes.h"
#include "base/file.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "cryptofile/test_support.h"
#include "library/asset_view.h"
#include "library/fast_portability_test_access.h"
#include "library/errors.h"
#include "library/leases.h"
#include "library/root_paths.h"
#include "library/scan_import.h"
#include "library/startup.h"
#include "library/test_support.h"
#include "platform/confine.h"
#include "testsupport/matchers.h"

namespace zelvane::library {

// Reaches the service's private conversion state. The step hook receives the number of the step
// about to run, and the tests rely on the order of those numbers: 14 falls before the former
// object is moved aside, 17 is the rename that moves it, 19 the rename that installs the copy, 21
// the second verification and 22 the deletion of the backup. A mark records an item whose
// conversion has begun, so that a later resume knows where to look for a backup.
struct vaultConversionTestAccess {
  static void setStep(Service& s, std::function<void(int)> f) { s.conversionStep = std::move(f); }
  static base::Status mark(Service& s, const std::string& id) { return s.markConversion(id); }
  static std::vector<std::string> marks(Service& s) { return s.conversionMarks(); }
};

namespace {

namespace fs = std::filesystem;
using cryptofile::testing::KeyFromByte;

// Gives the same hex form that wrappingKey reads from a file and that rekey stores as the record's
// ID, so the three can be compared as strings.
std::string idOf(const cryptofile::Key& k) { return base::HexEncode(cryptofile::DeriveKeyID(k)); }

// The id of the key that the envelope of the file names.
std::string wrappingKey(const std::string& path) {
  // Failures come back as words that are not hex, so a comparison for equality with a key id fails
  // and shows the reason. A comparison for inequality holds for a missing file too, so pair it
  // with a check of the content.
  auto f = base::File::Open(path, O_RDONLY);
  if (!f.ok()) return "unreadable";
  auto size = f->Size();
  auto found = cryptofile::InspectKeyID(&*f, *size);
  if (!found.ok() || !found->Found) return "none";
  return base::HexEncode(found->ID);
}

// Replaces the ring as a re-key does: a new Main key, every former one
// kept as an Older key.
cryptofile::Key rekey(Service& s, catalogue::Catalogue& c, std::uint8_t seed) {
  // The new key goes in front with the vault role, and the record that had that role becomes
  // legacy; pending and retired records keep theirs. The id is derived from the key, so a seed
  // must not repeat one already in the ring. Files imported before this call stay wrapped with the
  // former key, which is what gives a conversion something to do.
  const base::Context ctx;
  auto records = c.ListVaultKeys(ctx);
  EXPECT_THAT(records, base::IsOk());
  std::vector<catalogue::VaultKeyRecord> ring;
  catalogue::VaultKeyRecord fresh;
  fresh.Private.Version = 1;
  fresh.Private.Key = KeyFromByte(seed);
  fresh.Private.OriginName = "Desk";
  fresh.ID = idOf(fresh.Private.Key);
  fresh.Role = std::string(catalogue::kVaultRoleVault);
  fresh.CreatedUnixMS = 5000 + seed;
  ring.push_back(std::move(fresh));
  for (catalogue::VaultKeyRecord& r : *records) {
    if (r.Role == catalogue::kVaultRoleVault) r.Role = std::string(catalogue::kVaultRoleLegacy);
    ring.push_back(std::move(r));
  }
  EXPECT_THAT(c.ReplaceVaultKeys(ctx, ring), base::IsOk());
  // The ring is loaded again after the catalogue is written, so that the service works with the
  // new Main key. The service's own media key is passed on unchanged.
  EXPECT_THAT(ServiceTestAccess::loadRing(s, ServiceTestAccess::mediaKey(s)), base::IsOk());
  return KeyFromByte(seed);
}

// Holds the imported files' root and, for each imported item, the plaintext read right after its
// import. That copy is the reference for expectIntact, so a test may damage, move or convert an
// object and still tell whether the content survived.
class VaultConversionTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(30));
    rootPath = dir.file("root");
    fs::create_directories(rootPath);
  }
  // The injected errors are not tied to a service or a test, and a failed ASSERT leaves the test
  // body before its own reset. They are cleared here before the base fixture takes its folder
  // down, so they cannot reach that work or the next test.
  void TearDown() override {
    platform::testhooks::InjectRenameFault(0);
    platform::testhooks::InjectRemoveFault(0);
    ServiceFixture::TearDown();
  }

  // Imports the files as Secure Mode items under the current Main key;
  // their ids in name order.
  std::vector<std::string> importFiles(const std::vector<std::string>& names, std::size_t size = 300000) {
    // The seed sets both the content and the extra length, so files of one batch differ in both.
    // Three names in a first import get seeds 21, 22 and 23 and thus 300021, 300022 and 300023
    // bytes; one name in a second import gets 7 + 1 = 8. Different objects matter where one item's
    // file is put in another's place.
    unsigned seed = static_cast<unsigned>(names.size() * 7 + imported++);
    for (const std::string& n : names) {
      writeBytes(rootPath + "/" + n, size + seed, seed);
      ++seed;
    }
    ImportOutcome run = s->ImportFolder(ctx, rootPath);
    EXPECT_THAT(run.err, base::IsOk());
    // The ids are looked up by name, so the order in which the import reports its items does not
    // matter. A name that was not imported yields an empty id, and reading its plaintext below
    // cannot succeed.
    std::map<std::string, std::string> byName;
    for (const AssetView& v : run.result.Imported) byName[v.Name] = v.ID;
    std::vector<std::string> ids;
    for (const std::string& n : names) ids.push_back(byName[n]);
    for (const std::string& id : ids) plain[id] = readAssetPlaintext(*s, id);
    return ids;
  }
  // Returns an empty record after a failed lookup and only records the failure, because an ASSERT
  // cannot leave a function that returns a value.
  catalogue::Asset asset(const std::string& id) {
    auto a = cat().GetAsset(ctx, id);
    EXPECT_THAT(a, base::IsOk());
    return a.ok() ? *a : catalogue::Asset{};
  }
  // Builds the path from the catalogue record, with its backslashes turned into slashes, and never
  // looks at the disk. It therefore also names where an object belongs while the file is moved
  // aside or gone.
  std::string objectPath(const std::string& id) {
    std::string rel = protectedRelativeForAsset(asset(id));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rootPath + "/" + rel;
  }
  // Backups and temporaries left in the hidden store.
  std::vector<std::string> leftovers() {
    // A backup is known by the middle of its name and a temporary by its ending. The error code
    // form of the iterator gives an empty list when the store cannot be opened, so an empty answer
    // says nothing about whether the objects exist; the tests check those separately.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(rootPath) / ".zelvane", ec)) {
      const std::string n = e.path().filename().string();
      if (n.find(".quarn15-") != std::string::npos || n.ends_with(".bak.tmp")) out.push_back(n);
    }
    return out;
  }
  // The key that the catalogue links to the item, where wrappingKey gives the one the file itself
  // names. A finished conversion has to change both, or the catalogue and the disk would disagree
  // about which key the item needs.
  std::string linkedKey(const std::string& id) {
    auto link = cat().GetAssetVaultKey(ctx, id);
    return link.ok() ? link->Private.KeyID : "";
  }
  // The hook stays in the service until another one replaces it. Hooks that capture locals by
  // reference must therefore be replaced before a conversion that runs after those locals have
  // ended.
  void setStep(std::function<void(int)> f) { vaultConversionTestAccess::setStep(*s, std::move(f)); }
  // The item opens and reads exactly as it was imported.
  void expectIntact(const std::string& id) { EXPECT_EQ(readAssetPlaintext(*s, id), plain[id]) << id; }

  std::string rootPath;
  int imported = 0;
  std::map<std::string, base::Bytes> plain;
};

TEST_F(VaultConversionTest, ConvertsOntoTheMainKeyCopyingThePayloadAndTouchingNothingOnceDone) {
  const std::string id = importFiles({"film.mkv"}).front();
  const std::string oldKey = wrappingKey(objectPath(id));
  const base::Bytes before = readAll(objectPath(id));
  const cryptofile::Key main = rekey(*s, cat(), 40);

  VaultConversionOutcome got = s->ConvertAssetToMain(ctx, id);
  ASSERT_THAT(got.err, base::IsOk());
  EXPECT_TRUE(got.result.Converted);
  EXPECT_EQ(got.result.AssetID, id);
  EXPECT_GT(got.result.CompletedMS, 0);
  // The envelope on disk and the link in the catalogue are checked separately, since a conversion
  // updates them in different places.
  EXPECT_EQ(wrappingKey(objectPath(id)), idOf(main));
  EXPECT_EQ(linkedKey(id), idOf(main));
  // Only the preamble changed: the encrypted chunks are the former ones.
  const base::Bytes after = readAll(objectPath(id));
  // The first check keeps the step back from the end inside the new file. The second takes the
  // same count off both sizes, so it holds only when the files are equally long, which makes the
  // step back valid in the former file as well. The last PayloadBytes bytes of both can then be
  // compared.
  ASSERT_GE(after.size(), got.result.PayloadBytes);
  ASSERT_EQ(before.size() - got.result.PayloadBytes, after.size() - got.result.PayloadBytes);
  EXPECT_TRUE(std::equal(after.end() - static_cast<std::ptrdiff_t>(got.result.PayloadBytes), after.end(),
                         before.end() - static_cast<std::ptrdiff_t>(got.result.PayloadBytes)));
  EXPECT_NE(oldKey, idOf(main));
  EXPECT_TRUE(leftovers().empty());
  expectIntact(id);

  // Again: already on the Main key, and the file stays as it is.
  VaultConversionOutcome again = s->ConvertAssetToMain(ctx, id);
  // The refusal still carries a result: a completion time, but nothing converted and no payload
  // copied. Comparing the whole file below also rules out a rewrite that would only have changed
  // the header.
  EXPECT_THAT(again.err, base::ErrorIs(ErrAlreadyMainKey));
  EXPECT_FALSE(again.result.Converted);
  EXPECT_EQ(again.result.PayloadBytes, 0u);
  EXPECT_GT(again.result.CompletedMS, 0);
  EXPECT_EQ(readAll(objectPath(id)), after);

  nlohmann::ordered_json j = got.result;
  // The whole text is compared, so this fixes the names and the order of the fields that the page
  // receives, not just their values.
  EXPECT_EQ(j.dump(), "{\"assetId\":\"" + id + "\",\"converted\":true,\"payloadBytes\":" +
                          std::to_string(got.result.PayloadBytes) +
                          ",\"completedMs\":" + std::to_string(got.result.CompletedMS) + "}");
}

TEST_F(VaultConversionTest, RefusesWhatCannotBeConvertedAndLeavesTheObjectAsItWas) {
  const std::vector<std::string> ids = importFiles({"a.mkv", "b.mkv", "c.mkv"});
  rekey(*s, cat(), 41);
  // A Fast Mode item is refused before any file is looked at (it has none).
  catalogue::Asset fast = asset(ids[0]);
  // A copy of a Secure record with its own id and object name, so that it passes as a separate
  // item although no such object was ever written. The refusal must come from the protection mode;
  // a conversion that opened the file first would report a missing file instead.
  fast.ID = catalogue::NewID();
  fast.OpaqueBasename = fast.ID + ".bak";
  fast.Private.ProtectionMode = "fast";
  ASSERT_THAT(cat().PutAsset(ctx, fast), base::IsOk());
  // A truncated container.
  fs::resize_file(objectPath(ids[1]), fs::file_size(objectPath(ids[1])) / 2);
  const base::Bytes truncated = readAll(objectPath(ids[1]));
  // An unavailable root holds the third.
  auto rootRecord = cat().GetStorageRoot(ctx, asset(ids[2]).StorageRootID);
  ASSERT_THAT(rootRecord, base::IsOk());

  EXPECT_THAT(s->ConvertAssetToMain(ctx, fast.ID).err, base::ErrorIs(ErrFastModeNotConvertible));
  EXPECT_THAT(s->ConvertAssetToMain(ctx, ids[1]).err, base::ErrorIs(cryptofile::ErrInvalidFormat));
  EXPECT_EQ(readAll(objectPath(ids[1])), truncated);
  // A well-formed id that is not listed and a string that is no id get different errors. The
  // second must be turned down as an id, before any part of it could serve in a path.
  EXPECT_THAT(s->ConvertAssetToMain(ctx, catalogue::NewID()).err, base::ErrorIs(catalogue::ErrNotFound));
  EXPECT_THAT(s->ConvertAssetToMain(ctx, "../../etc").err, base::ErrorIs(catalogue::ErrInvalidRecord));

  // The three items were imported from one folder, so the root is marked away last. Done earlier,
  // the refusals above could answer with the storage error and hide the one they are meant to
  // show.
  catalogue::StorageRoot away = *rootRecord;
  away.Unavailable = true;
  ASSERT_THAT(cat().UpdateStorageRoot(ctx, away), base::IsOk());
  EXPECT_THAT(s->ConvertAssetToMain(ctx, ids[2]).err, base::ErrorIs(ErrConversionStorageUnavailable));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(VaultConversionTest, OpeningKeyAbsentFromTheRingNeedsAnotherComputer) {
  const std::string id = importFiles({"a.mkv"}).front();
  const base::Bytes before = readAll(objectPath(id));
  // The key that wraps the file leaves the ring altogether.
  catalogue::VaultKeyRecord only;
  // Unlike rekey, this keeps no former key as an Older key, so nothing in the ring can open the
  // file. The expected error tells the user that another computer may hold the key, and the object
  // has to remain byte for byte, because that computer can still open it.
  only.Private.Version = 1;
  only.Private.Key = KeyFromByte(42);
  only.ID = idOf(only.Private.Key);
  only.Role = std::string(catalogue::kVaultRoleVault);
  std::vector<catalogue::VaultKeyRecord> ring;
  ring.push_back(std::move(only));
  ASSERT_THAT(cat().ReplaceVaultKeys(ctx, ring), base::IsOk());
  ASSERT_THAT(ServiceTestAccess::loadRing(*s, KeyFromByte(42)), base::IsOk());

  EXPECT_THAT(s->ConvertAssetToMain(ctx, id).err, base::ErrorIs(ErrNeedsKeyFromAnotherComputer));
  EXPECT_EQ(readAll(objectPath(id)), before);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(VaultConversionTest, NeedsTheObjectSizeAndSixteenMebibytesFreeBesideIt) {
  const std::vector<std::string> ids = importFiles({"a.mkv", "b.mkv", "c.mkv"});
  rekey(*s, cat(), 43);
  struct Case {
    std::string name;
    // With an object of S bytes, S + 16777216 free bytes are enough and S + 16777215 are not, so
    // the limit itself is allowed. A query that fails counts as too little room rather than as
    // permission to go on.
    std::int64_t extra;  // free bytes beyond the object's size; -1: the query fails
    bool converts;
  };
  const std::vector<Case> cases = {
      {"exactly the margin", static_cast<std::int64_t>(kConversionMargin), true},
      {"one byte short", static_cast<std::int64_t>(kConversionMargin) - 1, false},
      {"query fails", -1, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = objectPath(ids[i]);
    const std::uint64_t size = fs::file_size(path);
    const std::string folder = fs::path(path).parent_path().string();
    std::string asked;
    // Records which folder was asked about. It must be the one that holds the object, since the
    // converted copy is written on that volume; room elsewhere would not help. The function refers
    // to locals of this pass, so each pass installs its own before it converts.
    ServiceTestAccess::setWorkspaceFreeSpace(*s, [&, size](const std::string& p) -> base::Result<std::uint64_t> {
      asked = p;
      if (cases[i].extra < 0) return base::NewError("statvfs failed");
      return size + static_cast<std::uint64_t>(cases[i].extra);
    });
    VaultConversionOutcome got = s->ConvertAssetToMain(ctx, ids[i]);
    EXPECT_EQ(asked, folder);
    if (cases[i].converts) {
      EXPECT_THAT(got.err, base::IsOk());
    } else {
      EXPECT_THAT(got.err, base::ErrorIs(ErrConversionSpace));
      EXPECT_NE(wrappingKey(path), idOf(KeyFromByte(43)));
    }
    expectIntact(ids[i]);
  }
  EXPECT_TRUE(leftovers().empty());
}

// Breaks a conversion at four points and expects the former bytes back each time. By step 19 the
// original has been moved aside, and by 21 and 22 the converted copy sits under the object's name,
// so putting things back means removing that copy as well as renaming the backup. Even a failure
// to delete the backup, after the copy has been verified, undoes the conversion as long as the
// backup is still there.
TEST_F(VaultConversionTest, AFailedStepPutsTheFormerObjectBackAndLeavesNoFile) {
  struct Case {
    std::string name;
    int step;
    std::function<void(const std::string& objectPath)> fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"backup rename", 17, [](const std::string&) { platform::testhooks::InjectRenameFault(EIO); },
       "library: preserve original before conversion: "},
      {"install rename", 19, [](const std::string&) { platform::testhooks::InjectRenameFault(EIO); },
       "library: install converted object: "},
      {"second verification", 21,
       [](const std::string& path) {
         // One payload byte of the installed copy changes.
         base::Bytes b = readAll(path);
         // One flipped bit is enough, since the payload is authenticated. The copy was sound when
         // it was first verified, so only a second check of the installed file can notice this
         // change.
         b[b.size() - 40] ^= 0x01;
         writeAll(path, b);
       },
       "cryptofile: authentication failed"},
      {"backup deletion", 22, [](const std::string&) { platform::testhooks::InjectRemoveFault(EIO); },
       "library: retire verified conversion backup: "},
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cases.size(); ++i) names.push_back("f" + std::to_string(i) + ".mkv");
  const std::vector<std::string> ids = importFiles(names);
  // The four files were imported under the same Main key, so the key read from the first one
  // serves for them all.
  const std::string formerKey = wrappingKey(objectPath(ids[0]));
  rekey(*s, cat(), 44);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = objectPath(ids[i]);
    const base::Bytes before = readAll(path);
    setStep([&, i](int step) {
      // The error is armed when its step is announced, so the operations before that step run
      // normally. On step 0 both errors are cleared, so that later work, such as putting the
      // former object back, meets a working file system. The resets after the conversion cover a
      // run in which step 0 was not announced.
      if (step == cases[i].step) cases[i].fault(path);
      if (step == 0) {
        platform::testhooks::InjectRenameFault(0);
        platform::testhooks::InjectRemoveFault(0);
      }
    });
    VaultConversionOutcome got = s->ConvertAssetToMain(ctx, ids[i]);
    platform::testhooks::InjectRenameFault(0);
    platform::testhooks::InjectRemoveFault(0);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(got.err.Text().starts_with(cases[i].message)) << got.err.Text();
    EXPECT_FALSE(got.result.Converted);
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(wrappingKey(path), formerKey);
    EXPECT_TRUE(leftovers().empty());
    // A mark left behind would send a later resume looking for a backup that no longer exists.
    EXPECT_TRUE(vaultConversionTestAccess::marks(*s).empty());
    expectIntact(ids[i]);
  }
}

// The deletion of the backup fails as in the last case above, but here there is no backup to go
// back to. Undoing the conversion would then remove the only copy of the item, so the call reports
// an error while the converted object stays in place and readable.
TEST_F(VaultConversionTest, RollbackNeverDeletesTheObjectOnceItsBackupIsGone) {
  const std::string id = importFiles({"a.mkv"}).front();
  const cryptofile::Key main = rekey(*s, cat(), 45);
  const std::string path = objectPath(id);
  const std::string folder = fs::path(path).parent_path().string();
  setStep([&](int step) {
    if (step != 22) return;
    // The backup vanishes (deleted elsewhere) and its deletion here fails.
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().find(".quarn15-") != std::string::npos) fs::remove(e.path());
    }
    platform::testhooks::InjectRemoveFault(EIO);
  });
  VaultConversionOutcome got = s->ConvertAssetToMain(ctx, id);
  platform::testhooks::InjectRemoveFault(0);
  EXPECT_TRUE(got.err);
  // The verified converted object stays where it is.
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(wrappingKey(path), idOf(main));
  expectIntact(id);
}

// The swap decides whether a lock still stops a conversion. At step 14 the original is under its
// own name, so the conversion can give up with nothing lost. At step 19 it has already been moved
// aside, and stopping there would leave the item without an object. Lock is called from inside the
// conversion, so it must return without waiting for the conversion to end.
TEST_F(VaultConversionTest, LockBeforeTheSwapStopsItAndLockAfterLetsItFinish) {
  const std::vector<std::string> ids = importFiles({"a.mkv", "b.mkv"});
  const std::string formerKey = wrappingKey(objectPath(ids[0]));
  const cryptofile::Key main = rekey(*s, cat(), 46);
  const std::string first = objectPath(ids[0]), second = objectPath(ids[1]);

  setStep([&](int step) {
    if (step == 14) s->Lock();
  });
  EXPECT_THAT(s->ConvertAssetToMain(ctx, ids[0]).err, base::ErrorIs(ErrProfileLocked));
  EXPECT_EQ(wrappingKey(first), formerKey);
  // The first conversion left the profile locked, and the second needs an open session to start.
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());

  setStep([&](int step) {
    if (step == 19) s->Lock();
  });
  EXPECT_THAT(s->ConvertAssetToMain(ctx, ids[1]).err, base::IsOk());
  setStep(nullptr);
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  EXPECT_EQ(wrappingKey(second), idOf(main));
  EXPECT_TRUE(leftovers().empty());
  expectIntact(ids[0]);
  expectIntact(ids[1]);
}

TEST_F(VaultConversionTest, WaitsForTheAssetsReadersUntilCancelled) {
  const std::string id = importFiles({"a.mkv"}).front();
  const cryptofile::Key main = rekey(*s, cat(), 52);
  // The read lease stands for a player that has the item open. A conversion replaces the file, so
  // it waits for such readers, and the wait has to end when the caller cancels. The object then
  // still has its former key, which is checked once the cancelling thread has been joined.
  auto reader = ServiceTestAccess::mediaLeases(*s).acquireRead(id);
  auto [waiting, cancel] = base::WithCancel(ctx);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  EXPECT_THAT(s->ConvertAssetToMain(waiting, id).err, base::ErrorIs(base::ErrCanceled));
  canceller.join();
  EXPECT_NE(wrappingKey(objectPath(id)), idOf(main));
  // Once the reader lets go, the conversion goes through.
  std::thread release([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.reset();
  });
  EXPECT_THAT(s->ConvertAssetToMain(ctx, id).err, base::IsOk());
  release.join();
  EXPECT_EQ(wrappingKey(objectPath(id)), idOf(main));
}

// A resume clears away temporaries of interrupted work, and the one belonging to a running
// conversion looks just like them. Calling it from step 14 puts it in the middle of a conversion,
// which must still be able to install its copy afterwards.
TEST_F(VaultConversionTest, AResumeDuringAConversionSparesItsTemporary) {
  const std::string id = importFiles({"a.mkv"}).front();
  const cryptofile::Key main = rekey(*s, cat(), 47);
  // Starts at -1 so that zero removals can be told from a hook that never ran. An ASSERT inside
  // the hook leaves only the hook, and the value then stays at -1 and fails the check below.
  std::int64_t removed = -1;
  setStep([&](int step) {
    if (step != 14) return;
    auto report = s->ResumeIncomplete(ctx);
    ASSERT_THAT(report, base::IsOk());
    removed = report->TemporariesRemoved;
  });
  EXPECT_THAT(s->ConvertAssetToMain(ctx, id).err, base::IsOk());
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(wrappingKey(objectPath(id)), idOf(main));
  expectIntact(id);
}

TEST_F(VaultConversionTest, TheRunOverEveryItemCountsEachOutcome) {
  const std::vector<std::string> old = importFiles({"a.mkv", "b.mkv", "c.mkv"});
  rekey(*s, cat(), 48);
  const std::vector<std::string> fresh = importFiles({"d.mkv"});
  // Cut to 100 bytes, the third item cannot be converted. Its failure is counted and does not stop
  // the run or become the run's error.
  fs::resize_file(objectPath(old[2]), 100);
  catalogue::Asset fast = asset(old[0]);
  fast.ID = catalogue::NewID();
  fast.OpaqueBasename = fast.ID + ".bak";
  fast.Private.ProtectionMode = "fast";
  ASSERT_THAT(cat().PutAsset(ctx, fast), base::IsOk());

  VaultConversionRun run = s->ConvertAllVaultAssetsToMain(ctx);
  ASSERT_THAT(run.err, base::IsOk());
  // Total covers the Secure items alone: a and b are converted, d was imported after the new key
  // and is already on it, c fails, and 2 + 1 + 1 = 4. The Fast Mode item is counted beside them
  // and is not part of the total.
  EXPECT_EQ(run.summary.Total, 4);
  EXPECT_EQ(run.summary.Converted, 2);
  EXPECT_EQ(run.summary.AlreadyMain, 1);
  EXPECT_EQ(run.summary.FastModeSkipped, 1);
  EXPECT_EQ(run.summary.Failed, 1);
  EXPECT_GT(run.summary.CompletedUnixMS, 0);
  expectIntact(old[0]);
  expectIntact(old[1]);

  // Cancelled: the counts so far, no completion time, the cancellation.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  VaultConversionRun stopped = s->ConvertAllVaultAssetsToMain(cancelled);
  EXPECT_THAT(stopped.err, base::ErrorIs(base::ErrCanceled));
  // The time is set only when the whole list was processed, so zero marks an unfinished run, and
  // the field is left out of the JSON instead of being sent as zero.
  EXPECT_EQ(stopped.summary.CompletedUnixMS, 0);
  nlohmann::ordered_json j = stopped.summary;
  EXPECT_FALSE(j.contains("completedUnixMs"));
}

TEST_F(VaultConversionTest, KeysArePutOutOfUseOnlyWhenACompleteScanFindsNoDependant) {
  const std::vector<std::string> ids = importFiles({"a.mkv", "b.mkv", "c.mkv"});
  const cryptofile::Key main = rekey(*s, cat(), 49);

  auto scan = s->RefreshVaultKeyDependencies(ctx);
  ASSERT_THAT(scan, base::IsOk());
  EXPECT_TRUE(scan->Complete);
  EXPECT_EQ(scan->SecureAssets, 3);
  EXPECT_EQ(scan->BlockedRoots, 0);
  ASSERT_EQ(scan->Keys.size(), 2u);
  EXPECT_EQ(scan->Keys[0].Role, "Main key");
  EXPECT_EQ(scan->Keys[0].DependentAssets, 0);
  EXPECT_EQ(scan->Keys[1].Index, 0);
  EXPECT_EQ(scan->Keys[1].DependentAssets, 3);
  EXPECT_EQ(scan->Keys[1].CountState, "current");

  VaultDependencyOutcome refused = s->RetireOlderVaultKey(ctx, 0);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Text(), "library: Older key still has 3 authenticated dependants");
  // A refusal returns the scan it rests on, so the page can show which key is still needed without
  // a second request.
  EXPECT_EQ(refused.scan.Keys, scan->Keys);

  ASSERT_THAT(s->ConvertAllVaultAssetsToMain(ctx).err, base::IsOk());
  // An item restored but still listed makes every scan incomplete.
  catalogue::Asset restored = asset(ids[0]);
  restored.State = std::string(catalogue::kAssetRestored);
  const std::string restoredPath = objectPath(ids[0]);
  fs::rename(restoredPath, dir.file("aside"));
  ASSERT_THAT(cat().PutAsset(ctx, restored), base::IsOk());
  VaultDependencyOutcome blocked = s->RetireOlderVaultKey(ctx, 0);
  EXPECT_THAT(blocked.err, base::ErrorIs(ErrKeyScanIncomplete));
  EXPECT_FALSE(blocked.scan.Complete);
  EXPECT_EQ(blocked.scan.Keys[1].CountState, "incomplete");
  fs::rename(dir.file("aside"), restoredPath);
  restored.State = std::string(catalogue::kAssetEncrypted);
  ASSERT_THAT(cat().PutAsset(ctx, restored), base::IsOk());

  VaultDependencyOutcome retired = s->RetireOlderVaultKey(ctx, 0);
  ASSERT_THAT(retired.err, base::IsOk());
  EXPECT_TRUE(retired.scan.Complete);
  EXPECT_EQ(retired.scan.Keys[0].DependentAssets, 3);
  // Retiring takes the key out of the service's ring but keeps its record listed, now marked as
  // retired. Only RemoveRetiredVaultKey below deletes the record, after which the list holds the
  // Main key alone.
  EXPECT_TRUE(retired.scan.Keys[1].Retired);
  EXPECT_EQ(ServiceTestAccess::ringRoles(*s), (std::vector<std::string>{"vault"}));
  for (const std::string& id : ids) expectIntact(id);

  ASSERT_THAT(s->RemoveRetiredVaultKey(ctx, 0), base::IsOk());
  auto keys = s->ListVaultKeys(ctx);
  ASSERT_THAT(keys, base::IsOk());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().DependentAssets, 3);
  EXPECT_EQ(linkedKey(ids[1]), idOf(main));

  nlohmann::ordered_json j = retired.scan;
  EXPECT_EQ(j["keys"].size(), 2u);
  EXPECT_EQ(j["secureAssets"], 3);
  EXPECT_EQ(j["complete"], true);
}

// A concealed Fast Mode item beside the Secure ones, its sidecar sealed
// under the Main key of the moment; the object's bytes do not matter here.
std::string addFastItem(catalogue::Catalogue& c, Service& s, const std::string& rootPath, const std::string& rootID,
                        const std::string& name) {
  // Puts the record together by hand instead of importing a file. The object is written where
  // ProtectedPath says, so objectPath finds it later. The sidecar is sealed with the Main key in
  // force at the call, so a test that wants it under an Older key must call this before rekey.
  const std::string id = catalogue::NewID();
  fs::create_directories(rootPath + "/fast");
  const std::string object = rootPath + "/fast/" + id + ".bak";
  writeBytes(object, 5000, 9);
  catalogue::Asset a;
  a.ID = id;
  a.FormatVersion = 1;
  a.MetadataVersion = 1;
  a.State = std::string(catalogue::kAssetConcealed);
  a.StorageRootID = rootID;
  a.OpaqueBasename = id + ".bak";
  a.Private.Version = 1;
  a.Private.OriginalName = name;
  a.Private.RelativePath = "fast\\" + name;
  a.Private.Facts.MIMEType = "application/x-test";
  a.Private.PlaintextSize = 5000;
  a.Private.ProtectionMode = "fast";
  a.Private.ProtectedPath = "fast\\" + id + ".bak";
  catalogue::FastRecovery plan;
  plan.Version = 1;
  plan.Format = "mp4";
  plan.Regions.push_back({4, base::Bytes{'f', 't', 'y', 'p'}, base::Bytes{'z', 'l', 'v', 'n'}});
  a.Private.FastRecovery = plan;
  EXPECT_THAT(c.PutAsset(base::Context(), a), base::IsOk());
  EXPECT_THAT(fastPortabilityTestAccess::write(s, object, a), base::IsOk());
  return id;
}

TEST_F(VaultConversionTest, FastModeSidecarsMoveToTheMainKeyAndOneLeftBehindHoldsItsKey) {
  const std::string secure = importFiles({"a.mkv"}).front();
  const std::string rootID = asset(secure).StorageRootID;
  const std::string moved = addFastItem(cat(), *s, rootPath, rootID, "moved.mp4");
  const std::string behind = addFastItem(cat(), *s, rootPath, rootID, "behind.mp4");
  const std::string older = wrappingKey(objectPath(secure));
  const cryptofile::Key main = rekey(*s, cat(), 52);
  // A failed read gives its error text in brackets, which cannot equal a key id and shows the
  // cause when a comparison fails.
  auto sidecarKey = [&](const std::string& id) {
    auto read = fastPortabilityTestAccess::read(*s, objectPath(id));
    return read.ok() ? read->keyID : "(" + read.error().Text() + ")";
  };
  EXPECT_EQ(sidecarKey(moved), older);

  // Both sidecars need the Older key; only the scan says so.
  auto scan = s->RefreshVaultKeyDependencies(ctx);
  ASSERT_THAT(scan, base::IsOk());
  ASSERT_EQ(scan->Keys.size(), 2u);
  EXPECT_TRUE(scan->Complete);
  EXPECT_EQ(scan->SecureAssets, 1);
  EXPECT_EQ(scan->FastModeSkipped, 2);
  // The Older key is needed by one Secure item and two sidecars, 1 + 2 = 3, although SecureAssets
  // is 1. Counting the Secure item alone would let the key be retired while the sidecars still
  // need it.
  EXPECT_EQ(scan->Keys[1].DependentAssets, 3);
  EXPECT_FALSE(scan->Keys[1].FastModeIndependent);
  EXPECT_TRUE(scan->Keys[0].FastModeIndependent);
  auto listed = s->ListVaultKeys(ctx);
  ASSERT_THAT(listed, base::IsOk());
  // The plain list reports independence for both keys, even for the one the scan has just found in
  // use. Only the scan's answer may decide whether a key can go.
  for (const VaultKeyView& v : *listed) EXPECT_TRUE(v.FastModeIndependent);

  // The conversion finds one object gone and leaves its sidecar as it was.
  fs::rename(objectPath(behind), dir.file("behind-aside"));
  VaultConversionRun run = s->ConvertAllVaultAssetsToMain(ctx);
  ASSERT_THAT(run.err, base::IsOk());
  EXPECT_EQ(run.summary.Converted, 1);
  // Both Fast Mode items count as skipped, including the one whose sidecar has just been moved to
  // the Main key; this number does not tell how many sidecars were rewritten.
  EXPECT_EQ(run.summary.FastModeSkipped, 2);
  EXPECT_EQ(sidecarKey(moved), idOf(main));
  EXPECT_EQ(sidecarKey(behind), older);
  VaultDependencyOutcome refused = s->RetireOlderVaultKey(ctx, 0);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Text(), "library: Older key still has 1 authenticated dependants");
  EXPECT_FALSE(refused.scan.Keys[1].FastModeIndependent);

  // Back in place, it is rewritten too; a missing sidecar counts for no key.
  fs::rename(dir.file("behind-aside"), objectPath(behind));
  ASSERT_THAT(s->ConvertAllVaultAssetsToMain(ctx).err, base::IsOk());
  EXPECT_EQ(sidecarKey(behind), idOf(main));
  fs::remove(objectPath(moved) + ".zvfast");
  VaultDependencyOutcome retired = s->RetireOlderVaultKey(ctx, 0);
  ASSERT_THAT(retired.err, base::IsOk());
  EXPECT_TRUE(retired.scan.Complete);
  EXPECT_EQ(retired.scan.Keys[0].DependentAssets, 1);
  EXPECT_TRUE(retired.scan.Keys[1].FastModeIndependent);
  EXPECT_EQ(sidecarKey(behind), idOf(main));
}

TEST_F(VaultConversionTest, AnUnavailableRootBlocksTheScan) {
  const std::string id = importFiles({"a.mkv"}).front();
  auto root = cat().GetStorageRoot(ctx, asset(id).StorageRootID);
  ASSERT_THAT(root, base::IsOk());
  catalogue::StorageRoot away = *root;
  away.Unavailable = true;
  ASSERT_THAT(cat().UpdateStorageRoot(ctx, away), base::IsOk());
  auto scan = s->RefreshVaultKeyDependencies(ctx);
  ASSERT_THAT(scan, base::IsOk());
  // The scan itself succeeds and reports the gap in its fields. The item on the missing root is
  // left out of the count, so the Main key shows 0 although one item depends on it. A count may be
  // relied on only when Complete is true.
  EXPECT_EQ(scan->BlockedRoots, 1);
  EXPECT_FALSE(scan->Complete);
  EXPECT_EQ(scan->Keys[0].DependentAssets, 0);
}

TEST_F(VaultConversionTest, OlderKeysAreNamedByTheirPositionAmongOlderKeys) {
  // vault, pending, legacy A, legacy B, retired C.
  auto record = [](std::uint8_t seed, std::string_view role, std::int64_t created) {
    catalogue::VaultKeyRecord r;
    r.Private.Version = 1;
    r.Private.Key = KeyFromByte(seed);
    r.ID = idOf(r.Private.Key);
    r.Role = std::string(role);
    r.CreatedUnixMS = created;
    return r;
  };
  auto current = cat().ListVaultKeys(ctx);
  ASSERT_THAT(current, base::IsOk());
  std::vector<catalogue::VaultKeyRecord> ring;
  ring.push_back(std::move(current->front()));
  ring.push_back(record(2, catalogue::kVaultRolePending, 100));
  // The creation times 100, 200 and 300 differ, which gives the three older keys a definite order.
  // The last one is written as legacy and then retired through the catalogue, as a real retirement
  // would do it.
  ring.push_back(record(3, catalogue::kVaultRoleLegacy, 100));
  ring.push_back(record(4, catalogue::kVaultRoleLegacy, 200));
  ring.push_back(record(5, catalogue::kVaultRoleLegacy, 300));
  ASSERT_THAT(cat().ReplaceVaultKeys(ctx, ring), base::IsOk());
  ASSERT_THAT(cat().RetireVaultKey(ctx, idOf(KeyFromByte(5))), base::IsOk());
  ASSERT_THAT(ServiceTestAccess::loadRing(*s, ServiceTestAccess::mediaKey(*s)), base::IsOk());

  auto scan = s->RefreshVaultKeyDependencies(ctx);
  ASSERT_THAT(scan, base::IsOk());
  std::vector<int> indexes;
  for (const VaultKeyView& v : scan->Keys) indexes.push_back(v.Index);
  // The Main key and the pending key have no position, hence -1. The older keys are numbered from
  // 0, and a retired one keeps its place in the count: A is 0, B is 1 and the retired C is 2.
  EXPECT_EQ(indexes, (std::vector<int>{-1, -1, 0, 1, 2}));

  EXPECT_THAT(s->RetireOlderVaultKey(ctx, -1).err, base::ErrorIs(catalogue::ErrInvalidRecord));
  // Position 2 exists but is already retired, so there is no key there to retire. The role check
  // further down makes sure that position 1 meant B and left A as it was.
  EXPECT_THAT(s->RetireOlderVaultKey(ctx, 2).err, base::ErrorIs(catalogue::ErrNotFound));
  ASSERT_THAT(s->RetireOlderVaultKey(ctx, 1).err, base::IsOk());
  auto roles = cat().ListVaultKeys(ctx);
  ASSERT_THAT(roles, base::IsOk());
  std::map<std::string, std::string> roleOf;
  for (const auto& r : *roles) roleOf[r.ID] = r.Role;
  EXPECT_EQ(roleOf[idOf(KeyFromByte(3))], "legacy");
  EXPECT_EQ(roleOf[idOf(KeyFromByte(4))], "retired");

  // Now legacy A (0), then retired B (1) and C (2) in catalogue order.
  EXPECT_THAT(s->RemoveRetiredVaultKey(ctx, 0), base::ErrorIs(catalogue::ErrInvalidRecord));
  EXPECT_THAT(s->RemoveRetiredVaultKey(ctx, 7), base::ErrorIs(base::ErrNotExist));
  ASSERT_THAT(s->RemoveRetiredVaultKey(ctx, 2), base::IsOk());
  EXPECT_EQ(cat().ListVaultKeys(ctx)->size(), 4u);
}

TEST_F(VaultConversionTest, FamilyAndLockedSessionsAreRefused) {
  const std::string id = importFiles({"a.mkv"}).front();
  struct Op {
    std::string name;
    std::function<base::Error()> run;
  };
  const std::vector<Op> ops = {
      {"convert one", [&] { return s->ConvertAssetToMain(ctx, id).err; }},
      {"convert all", [&] { return s->ConvertAllVaultAssetsToMain(ctx).err; }},
      {"scan", [&] { return s->RefreshVaultKeyDependencies(ctx).error(); }},
      {"retire", [&] { return s->RetireOlderVaultKey(ctx, 0).err; }},
      {"remove", [&] { return s->RemoveRetiredVaultKey(ctx, 0).error(); }},
  };
  // The limited session is tried before the lock, because a locked profile gives its own error for
  // these operations and would hide the refusal that comes from the scope.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  for (const Op& op : ops) EXPECT_THAT(op.run(), base::ErrorIs(ErrFullScopeRequired)) << op.name;
  s->Lock();
  for (const Op& op : ops) EXPECT_THAT(op.run(), base::ErrorIs(ErrProfileLocked)) << op.name;
}

// ---- Resume: backups left beside objects ----

TEST_F(VaultConversionTest, ResumePutsABackupBackOnlyForTheItemItProvesToBe) {
  const std::vector<std::string> ids = importFiles({"a.mkv", "b.mkv", "c.mkv", "d.mkv", "e.mkv", "f.mkv"});
  auto backupOf = [&](const std::string& id) { return objectPath(id) + ".quarn15-0123456789abcdef.previous"; };
  // Each of a to e as an interrupted conversion leaves it, with its mark.
  for (std::size_t i = 0; i < 5; ++i) ASSERT_THAT(vaultConversionTestAccess::mark(*s, ids[i]), base::IsOk());
  // f: moved aside without a mark: no conversion left it, so the unlock
  // does not look for it.
  fs::rename(objectPath(ids[5]), backupOf(ids[5]));
  // a: moved aside by an interrupted conversion: goes back.
  fs::rename(objectPath(ids[0]), backupOf(ids[0]));
  // b: installed, backup still there: the backup goes.
  fs::copy_file(objectPath(ids[1]), backupOf(ids[1]));
  // c: "restored" meanwhile: left.
  fs::rename(objectPath(ids[2]), backupOf(ids[2]));
  catalogue::Asset restored = asset(ids[2]);
  restored.State = std::string(catalogue::kAssetRestored);
  ASSERT_THAT(cat().PutAsset(ctx, restored), base::IsOk());
  // d: the "backup" holds another item's object: left.
  fs::rename(objectPath(ids[3]), dir.file("d-aside"));
  // This is a complete container, but it belongs to item e; only its name claims to be d's.
  // Putting it back by name would show one item's content under another, so the backup has to be
  // matched to the item by what it holds.
  fs::copy_file(objectPath(ids[4]), backupOf(ids[3]));
  // e: a conversion still holds the lease: left for the next unlock.
  fs::copy_file(objectPath(ids[4]), backupOf(ids[4]));
  // Item e has the same files as b, an installed object and a backup. The held lease is the one
  // difference between them, and it is why b's backup goes and e's stays.
  auto held = ServiceTestAccess::mediaLeases(*s).acquireReplacement(ids[4]);

  auto report = s->ResumeIncomplete(ctx);
  ASSERT_THAT(report, base::IsOk());
  held.reset();
  std::map<std::string, std::string> kept;
  for (const ResumeRecord& r : report->Records) {
    if (r.Kind == "conversion_backup") kept[r.ID] = r.Reason;
  }
  // Items a and b were settled and f carries no mark, so none of them appears. The other three are
  // reported with the reason why their backups were left.
  EXPECT_EQ(kept, (std::map<std::string, std::string>{
                      {ids[2], "conflict"}, {ids[3], "conflict"}, {ids[4], "lease_busy"}}));
  EXPECT_TRUE(fs::exists(objectPath(ids[0])));
  EXPECT_FALSE(fs::exists(backupOf(ids[0])));
  EXPECT_FALSE(fs::exists(backupOf(ids[1])));
  EXPECT_TRUE(fs::exists(backupOf(ids[2])));
  EXPECT_FALSE(fs::exists(objectPath(ids[2])));
  EXPECT_TRUE(fs::exists(backupOf(ids[3])));
  EXPECT_FALSE(fs::exists(objectPath(ids[3])));
  EXPECT_TRUE(fs::exists(backupOf(ids[4])));
  expectIntact(ids[0]);
  expectIntact(ids[1]);
  EXPECT_EQ(asset(ids[0]).State, catalogue::kAssetEncrypted);
  EXPECT_TRUE(fs::exists(backupOf(ids[5])));
  EXPECT_FALSE(fs::exists(objectPath(ids[5])));
  // The marks of the items whose backups stay are kept for the next unlock.
  std::vector<std::string> marks = vaultConversionTestAccess::marks(*s);
  // Both lists are sorted because the ids are generated anew in each run and the order of the
  // marks is not part of what is checked.
  std::sort(marks.begin(), marks.end());
  std::vector<std::string> expected = {ids[2], ids[3], ids[4]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(marks, expected);
}

// ---- Crash safety: a child killed at every step, and a short write ----

// The child's side: the data folder, the asset, and "kill:<step>" or
// "fsize:<bytes>".
TEST(VaultConversionChild, Run) {
  // Does its work only when the parent has set the three variables, and is skipped in an ordinary
  // run. It opens the parent's data folder with a service of its own and leaves through _exit, so
  // that the exit status is the code given here: 10, 11 and 13 for a failed setup, 3 for a step
  // never reached, and 0 or 1 for the short write.
  const char* data = std::getenv("ZELVANE_CONVERSION_CHILD_DATA");
  const char* assetID = std::getenv("ZELVANE_CONVERSION_CHILD_ASSET");
  const char* mode = std::getenv("ZELVANE_CONVERSION_CHILD_MODE");
  if (!data || !assetID || !mode) GTEST_SKIP() << "runs only as the child of a crash or short-write test";
  auto made = New(data, testServiceOptions());
  if (!made.ok()) ::_exit(10);
  auto& s = **made;
  if (!s.Unlock(kTestPassword).ok()) ::_exit(11);
  const std::string m = mode;
  // Splits the mode at the colon: "kill:19" becomes "kill" and "19".
  const std::string kind = m.substr(0, m.find(':')), arg = m.substr(m.find(':') + 1);
  if (kind == "fsize") {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit applies to any file this process writes. With SIGXFSZ ignored, a write beyond it
    // fails with EFBIG instead of ending the process, so the conversion sees an ordinary write
    // error and has to clean up by itself. The limit is set after the unlock, so opening the
    // profile is not affected.
    const rlim_t limit = std::stoull(arg);
    struct rlimit rl {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(13);
    VaultConversionOutcome out = s.ConvertAssetToMain(base::Context(), assetID);
    const bool expected = base::ErrnoOf(out.err) == EFBIG;
    if (!expected) std::fprintf(stderr, "child: %s\n", out.err ? out.err.Text().c_str() : "no error");
    ::_exit(expected ? 0 : 1);
  }
  const int at = std::stoi(arg);
  vaultConversionTestAccess::setStep(s, [at](int step) {
    // SIGKILL cannot be caught, so no rollback and no destructor runs, and the folder stays
    // exactly as it was at that step.
    if (step == at) ::kill(::getpid(), SIGKILL);
  });
  (void)s.ConvertAssetToMain(base::Context(), assetID);
  ::_exit(3);  // the kill point was never reached
}

// Kills a child before one step after another, with a fresh item for each, since an item that was
// converted would not pass through the steps again. Whatever the step, unlocking and resuming must
// leave an object under the proper name, the content unchanged, no stray file and no mark. Which
// key the object ends up with depends on the step and is not checked inside the loop.
TEST_F(VaultConversionTest, KilledAtEveryStepNothingIsLostOrHidden) {
  const std::vector<int> steps = {11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24};
  std::vector<std::string> names;
  for (int step : steps) names.push_back("k" + std::to_string(step) + ".mkv");
  const std::vector<std::string> ids = importFiles(names);
  const cryptofile::Key main = rekey(*s, cat(), 50);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("killed before step " + std::to_string(steps[i]));
    s->Lock();
    const int status = runChildTest("VaultConversionChild.Run",
                                  {"ZELVANE_CONVERSION_CHILD_DATA=" + dir.file("data"),
                                   "ZELVANE_CONVERSION_CHILD_ASSET=" + ids[i],
                                   "ZELVANE_CONVERSION_CHILD_MODE=kill:" + std::to_string(steps[i])});
    // Requires death by the signal itself. An ordinary exit, such as status 3, would mean that the
    // step was not reached and that the pass had shown nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
    auto report = s->ResumeIncomplete(ctx);
    ASSERT_THAT(report, base::IsOk());
    EXPECT_TRUE(fs::exists(objectPath(ids[i])));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(asset(ids[i]).State, catalogue::kAssetEncrypted);
    expectIntact(ids[i]);
    EXPECT_TRUE(vaultConversionTestAccess::marks(*s).empty());
  }
  // Every item can be converted after all.
  VaultConversionRun run = s->ConvertAllVaultAssetsToMain(ctx);
  ASSERT_THAT(run.err, base::IsOk());
  EXPECT_EQ(run.summary.Failed, 0);
  // Items killed late may already be on the Main key while those killed early are not, so only the
  // sum of the two counts is fixed.
  EXPECT_EQ(run.summary.Converted + run.summary.AlreadyMain, static_cast<std::int64_t>(ids.size()));
  for (const std::string& id : ids) {
    EXPECT_EQ(wrappingKey(objectPath(id)), idOf(main));
    expectIntact(id);
  }
}

// Two unfinished pieces of work meet on one item: a restore that has put the original back but not
// yet removed the container, and a conversion killed at step 19 with that container moved aside.
// The resume must finish the restore. Leaving the backup, or putting it back for good, would keep
// a container of an item that now counts as restored.
TEST_F(VaultConversionTest, AConversionKilledAsideFromARestoreAtPublishedLeavesItRestored) {
  const std::string id = importFiles({"film.mkv"}).front();
  rekey(*s, cat(), 53);
  const std::string original = rootPath + "/film.mkv";
  const std::string object = objectPath(id);
  // A reader past the bound keeps the restore at "published": the original
  // is in place and the container still beside it.
  {
    auto reader = ServiceTestAccess::mediaLeases(*s).acquireRead(id);
    EXPECT_THAT(s->RestoreAsset(ctx, id), base::ErrorIs(ErrMediaTemporarilyUnavailable));
  }
  auto waiting = cat().ListIncompleteOperations(ctx);
  ASSERT_THAT(waiting, base::IsOk());
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->front().Stage, "published");
  ASSERT_TRUE(fs::exists(object));

  // The conversion has moved the container aside and not yet installed its
  // copy when it is killed.
  s->Lock();
  const int status = runProgram(testBinary(), {"--gtest_filter=VaultConversionChild.Run"},
                                {"ZELVANE_CONVERSION_CHILD_DATA=" + dir.file("data"),
                                 "ZELVANE_CONVERSION_CHILD_ASSET=" + id, "ZELVANE_CONVERSION_CHILD_MODE=kill:19"});
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  // Confirms the state the test needs: the container is gone from its own name and exists only as
  // a backup. Without this the resume below might have had nothing to sort out.
  EXPECT_FALSE(fs::exists(object));
  EXPECT_FALSE(leftovers().empty());

  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  ASSERT_THAT(s->ResumeIncomplete(ctx), base::IsOk());
  EXPECT_EQ(asset(id).State, catalogue::kAssetRestored);
  EXPECT_EQ(readAll(original), plain[id]);
  EXPECT_FALSE(fs::exists(object));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(vaultConversionTestAccess::marks(*s).empty());
  auto left = cat().ListIncompleteOperations(ctx);
  ASSERT_THAT(left, base::IsOk());
  EXPECT_TRUE(left->empty());
}

TEST_F(VaultConversionTest, AShortWriteLeavesTheObjectAndNoTemporary) {
  // One name in a first import adds a seed of 7, so the plaintext is 8388615 bytes. Half of the
  // object is then about 4 MiB, and the copy runs into the limit while its payload is being
  // written.
  const std::string id = importFiles({"a.mkv"}, 8 * 1024 * 1024).front();
  rekey(*s, cat(), 51);
  const base::Bytes before = readAll(objectPath(id));
  s->Lock();
  const int status = runChildTest("VaultConversionChild.Run",
                                {"ZELVANE_CONVERSION_CHILD_DATA=" + dir.file("data"),
                                 "ZELVANE_CONVERSION_CHILD_ASSET=" + id,
                                 "ZELVANE_CONVERSION_CHILD_MODE=fsize:" + std::to_string(before.size() / 2)});
  // Status 0 means that the child got EFBIG from the conversion, not merely that it ended. The
  // test itself calls no resume, so the temporary has to be removed by the conversion that failed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  EXPECT_EQ(readAll(objectPath(id)), before);
  EXPECT_TRUE(leftovers().empty());
  expectIntact(id);
}

}  // namespace
}  // namespace zelvane::library
