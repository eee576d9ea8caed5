/*
 * Tests the Fast Mode sidecar in layers: the record's rules, its JSON and sealed form first, then
 * the check of a concealed object, then the Service steps that write, read, rebuild and adopt.
 * makeConcealed supplies a real object on disk and the asset describing it, but enters nothing in
 * a catalogue. FastSidecarTest adds an unlocked Service, and FastAdoptionTest adds a second one
 * that shares the first one's key. The Service steps are called through T, and the sidecar on disk
 * is what carries state from a write to the later read or adoption.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/text.h"

#include <nlohmann/json.hpp>
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/settings.h"
#include "cryptofile/key.h"
#include "cryptofile/test_support.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "fastconceal/inspect.h"
#include "fastconceal/test_support.h"
#include "library/asset_view.h"
#include "library/errors.h"
#include "library/fast_portability.h"
#include "library/fast_portability_sample.h"
#include "library/keys.h"
#include "library/recovery_progress.h"
#include "library/fast_portability_test_access.h"
#include "library/test_support.h"
#include "secureblob/secureblob.h"
#include "testsupport/matchers.h"

namespace zelvane::library {


namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using base::Bytes;
using base::ErrorIs;
using base::IsOk;
using fastconceal::testing::Box;
using fastconceal::testing::Cat;
using fastconceal::testing::Filler;
using fastconceal::testing::Str;
using T = fastPortabilityTestAccess;

// Hex form of the id derived from a key. It serves both as the ring record's ID in addRingKey and
// as the value a read must report, so the two can be compared as strings.
std::string keyID(const cryptofile::Key& k) { return base::HexEncode(cryptofile::DeriveKeyID(k)); }

TEST(FastPortabilityRecord, ValidationRules) {
  struct Case {
    const char* name;
    std::function<void(fastPortabilityRecord&)> change;
    bool valid;
  };
  // Every row but the first changes the valid sample, mostly in a single point. "basename with a
  // folder" changes the asset id as well, so that basename and id still agree and the separator is
  // what is left to refuse. The region rows count against a size of 100 and a region of 4 bytes:
  // 96 + 4 = 100 just fits, 97 + 4 = 101 does not. An offset of INT64_MAX - 1 must be refused too,
  // although adding the length to it would overflow.
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true},
      {"version 2", [](auto& r) { r.Version = 2; }, false},
      {"no asset id", [](auto& r) { r.AssetID.clear(); }, false},
      {"no original name", [](auto& r) { r.OriginalName.clear(); }, false},
      {"no relative path", [](auto& r) { r.RelativePath.clear(); }, false},
      {"basename differs in case only", [](auto& r) { r.ProtectedBasename = "0123456789ABCDEF0123456789abcdef.bak"; },
       false},
      {"basename with a folder", [](auto& r) { r.AssetID = "x\\y"; r.ProtectedBasename = "x\\y.bak"; }, false},
      {"path climbing out of the root", [](auto& r) { r.RelativePath = "..\\elsewhere\\clip.mp4"; }, false},
      {"path with a volume", [](auto& r) { r.RelativePath = "C:\\clip.mp4"; }, false},
      {"path naming the root", [](auto& r) { r.RelativePath = "\\"; }, false},
      {"path with forward separators", [](auto& r) { r.RelativePath = "/films/clip.mp4"; }, true},
      {"size 0", [](auto& r) { r.PlaintextSize = 0; }, false},
      {"no plan", [](auto& r) { r.FastRecovery.reset(); }, false},
      {"plan version 0", [](auto& r) { r.FastRecovery->Version = 0; }, false},
      {"plan without regions", [](auto& r) { r.FastRecovery->Regions.clear(); }, false},
      {"negative offset", [](auto& r) { r.FastRecovery->Regions[0].Offset = -1; }, false},
      {"empty original", [](auto& r) { r.FastRecovery->Regions[0].Original.clear(); r.FastRecovery->Regions[0].Concealed.clear(); },
       false},
      {"concealed of another length", [](auto& r) { r.FastRecovery->Regions[0].Concealed.push_back(0); }, false},
      {"region ending at the size", [](auto& r) { r.FastRecovery->Regions[0].Offset = 96; }, true},
      {"region one past the size", [](auto& r) { r.FastRecovery->Regions[0].Offset = 97; }, false},
      {"offset near the top of the range", [](auto& r) { r.FastRecovery->Regions[0].Offset = INT64_MAX - 1; }, false},
  };
  for (const Case& c : cases) {
    // A new sample for each row, so that one row's change cannot reach the next.
    fastPortabilityRecord r = SampleFastPortabilityRecord();
    c.change(r);
    base::Status st = validateFastPortabilityRecord(r);
    if (c.valid) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      EXPECT_THAT(st, ErrorIs(catalogue::ErrInvalidRecord)) << c.name;
    }
  }
}

// Pins the exact text of the JSON: the member order, the escapes for <, > and &, the fingerprint
// as an array of numbers and the region bytes as base64. A reordered or renamed member fails here
// even when this code could still read its own output back.
TEST(FastPortabilityRecord, JSONInTheRecordOrderAndReadBack) {
  fastPortabilityRecord r = SampleFastPortabilityRecord();
  r.Container = "mp4";
  r.Width = 640;
  r.ImageOrientation = 6;
  r.OriginalName = "a<b>&.mp4";
  auto json = encodeFastPortabilityRecord(r);
  ASSERT_THAT(json, IsOk());
  std::string fingerprint;
  // Builds "0,1,2" and so on up to 31, since the sample's 32 fingerprint bytes count upwards from
  // zero.
  for (int i = 0; i < 32; ++i) fingerprint += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(*json, R"({"version":1,"asset_id":"0123456789abcdef0123456789abcdef",)"
                   R"("protected_basename":"0123456789abcdef0123456789abcdef.bak",)"
                   R"("original_name":"a\u003cb\u003e\u0026.mp4","relative_path":"films\\clip.mp4",)"
                   R"("mime_type":"video/mp4","container":"mp4","width":640,"image_orientation":6,)"
                   R"("plaintext_size":100,"fast_recovery":{"version":1,"format":"mp4","fingerprint":[)" +
                       fingerprint + R"(],"regions":[{"offset":4,"original":"ZnR5cA==","concealed":"emx2bg=="}]}})");
  decodedFastPortability back = decodeFastPortabilityRecord(*json);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.record, r);

  // Members the record does not define are ignored, null reads as zero.
  std::string extra = *json;
  // Position 1 is just behind the opening brace. The inserted text ends in a comma, so the
  // original "version" member follows it and the whole stays valid JSON.
  extra.insert(1, R"("future_member":{"x":[1,2]},"media_type":null,)");
  back = decodeFastPortabilityRecord(extra);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.record, r);

  // A wrong type or an out-of-range number is an invalid record; the
  // version read so far stays for the diagnostics.
  for (std::string_view bad : {R"({"version":1,"plaintext_size":-1})"sv, R"({"version":1,"width":4294967296})"sv,
                               R"({"version":1,"asset_id":7})"sv, R"({"version":1,"fast_recovery":{"fingerprint":"AA=="}})"sv,
                               R"([1])"sv, R"(not json)"sv}) {
    // 4294967296 is 2^32, which cut to 32 bits would read as 0; it has to be refused, not wrapped.
    // The fingerprint given as a base64 string is refused because only the array form is accepted.
    back = decodeFastPortabilityRecord(bad);
    EXPECT_THAT(base::Status(back.err), ErrorIs(catalogue::ErrInvalidRecord)) << bad;
  }
  // readFastPortabilityMetadata puts this version into its MetadataParseFailed event, so a record
  // that fails at a later member must still hand back the version that stood before it.
  EXPECT_EQ(decodeFastPortabilityRecord(R"({"version":3,"width":-1})").record.Version, 3);

  // A name that is not valid UTF-8 is refused before anything is sealed.
  r.OriginalName = "bad\xff.mp4";
  EXPECT_THAT(encodeFastPortabilityRecord(r), ErrorIs(catalogue::ErrInvalidRecord));
}

// Sealing normally draws a random nonce; with a fixed key and twelve fixed nonce bytes the blob
// comes out the same on each run and can be compared byte for byte. A changed label, key
// derivation or JSON form shows up as a difference, and such a change would also leave sidecars
// already on disk unreadable.
TEST(FastPortabilityRecord, GoldenSidecarPinsTheLabels) {
  const cryptofile::Key ring = cryptofile::testing::KeyFromByte(1);
  Bytes nonce(12, 7);
  base::BytesReader random(nonce);
  auto blob = sealFastSidecar(SampleFastPortabilityRecord(), ring.view(), &random);
  ASSERT_THAT(blob, IsOk());
  const std::string golden = std::string(ZELVANE_TESTDATA) + "/golden_sidecar.zvfast";
  // With the variable set, to whatever value, the file is rewritten before the comparison, which
  // then compares the blob with itself. Such a run renews the golden file but proves nothing about
  // compatibility with the earlier one.
  if (std::getenv("ZELVANE_WRITE_GOLDEN")) writeAll(golden, *blob);
  EXPECT_EQ(*blob, readAll(golden));
  // The sealed size is the JSON length plus a constant, so nothing is padded or compressed.
  EXPECT_EQ(blob->size(), encodeFastPortabilityRecord(SampleFastPortabilityRecord())->size() + secureblob::kOverhead);
  // The blob opens only under the derived key with the label bound in.
  auto plain = secureblob::Open(*blob, base::AsBytes(kFastPortabilityLabel), fastSidecarKey(ring.view()));
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(decodeFastPortabilityRecord(base::AsString(plain->view())).record, SampleFastPortabilityRecord());
  // Two ways to miss: the ring key itself in place of the key derived from it, and the right
  // derived key with another label. Both must fail authentication, which shows that derivation and
  // label each take part in the seal.
  EXPECT_THAT(secureblob::Open(*blob, base::AsBytes(kFastPortabilityLabel), ring), ErrorIs(secureblob::ErrAuthenticationFailed));
  EXPECT_THAT(secureblob::Open(*blob, base::AsBytes("zelvane.library.fast-portability.2"), fastSidecarKey(ring.view())),
              ErrorIs(secureblob::ErrAuthenticationFailed));
}

// A Fast Mode object on disk: an MP4 concealed in place with its real plan,
// and the asset that describes it.
struct concealedObject {
  std::string root;
  std::string rel;
  std::string path;
  catalogue::Asset asset;
};

// Writes an MP4, plans and conceals it, and describes the result as a catalogue asset. The order
// matters: the plan is taken from the original bytes in memory, and Conceal then changes the file
// on disk to match it. The path on disk uses "/" while o.rel uses "\\", the form that the
// catalogue keeps in ProtectedPath.
concealedObject makeConcealed(const std::string& root, std::size_t bodySize = 20000) {
  concealedObject o;
  o.root = root;
  const std::string id = catalogue::NewID();
  o.rel = "films\\" + id + ".bak";
  o.path = root + "/films/" + id + ".bak";
  // The sv literal keeps the four zero bytes after "isom"; a plain C string would end at the first
  // of them and make the box too short.
  const Bytes original = Cat({Box("ftyp", Str("isom\0\0\0\0"sv)), Box("mdat", Filler(bodySize, 3))});
  writeAll(o.path, original);
  base::BytesReader r(original);
  auto plan = fastconceal::Inspect(&r, static_cast<std::int64_t>(original.size()));
  EXPECT_THAT(plan, IsOk());
  auto f = base::File::Open(o.path, O_RDWR);
  EXPECT_THAT(f, IsOk());
  EXPECT_FALSE(fastconceal::Conceal(&*f, *plan).err);
  (void)f->Close();

  catalogue::Asset& a = o.asset;
  a.ID = id;
  a.FormatVersion = 1;
  a.MetadataVersion = 1;
  a.State = "concealed";
  // An id that belongs to no storage root. Tests that store this asset in a catalogue replace it
  // first with the id of a root they have ensured.
  a.StorageRootID = catalogue::NewID();
  // The record rules want the basename to be the asset id plus ".bak" in the same case, so the
  // object, the asset and this name are all built from one id.
  a.OpaqueBasename = id + ".bak";
  a.Private.Version = 1;
  a.Private.OriginalName = "clip.mp4";
  a.Private.RelativePath = "films\\clip.mp4";
  a.Private.Facts.MIMEType = "application/x-test";  // queues no thumbnail
  a.Private.Facts.Container = "mp4";
  a.Private.Facts.DurationMS = 1234;
  // Concealing keeps the length of the file, so the original's size is also the size that the
  // verifier must find on disk.
  a.Private.PlaintextSize = original.size();
  a.Private.ProtectionMode = "fast";
  a.Private.ProtectedPath = o.rel;
  catalogue::FastRecovery fr;
  fr.Version = 1;
  fr.Format = plan->Format;
  fr.Fingerprint = plan->Fingerprint;
  for (const auto& region : plan->Regions) fr.Regions.push_back({region.Offset, region.Original, region.Concealed});
  a.Private.FastRecovery = fr;
  return o;
}

TEST(FastMovedCandidate, ProvesTheConcealedObject) {
  TempFolder dir;
  const concealedObject o = makeConcealed(dir.file("drive"));
  // On success the verifier returns the size of the object it has checked.
  EXPECT_EQ(verifyFastMovedCandidate(o.path, o.asset).value(), static_cast<std::int64_t>(o.asset.Private.PlaintextSize));

  struct Case {
    const char* name;
    std::function<std::string(catalogue::Asset&)> prepare;  // the path to check
    base::Error want;
  };
  // prepare may edit the asset, create something on disk, or both, and returns the path to check.
  // Just the missing file keeps its own not-exist error; everything that is present but does not
  // fit is ErrFileChanged. The last row flips a single bit of the fingerprint, so that size and
  // regions still agree and the fingerprint alone has to catch it.
  const std::vector<Case> cases = {
      {"missing", [&](auto&) { return dir.file("nothing.bak"); }, base::ErrNotExist},
      {"a link to the object",
       [&](auto&) {
         fs::create_symlink(o.path, dir.file("link.bak"));
         return dir.file("link.bak");
       },
       fastconceal::ErrFileChanged},
      {"a folder",
       [&](auto&) {
         fs::create_directories(dir.file("folder.bak"));
         return dir.file("folder.bak");
       },
       fastconceal::ErrFileChanged},
      {"another size", [&](auto& a) { a.Private.PlaintextSize += 1; return o.path; }, fastconceal::ErrFileChanged},
      {"no plan", [&](auto& a) { a.Private.FastRecovery.reset(); return o.path; }, fastconceal::ErrFileChanged},
      {"plan version 2", [&](auto& a) { a.Private.FastRecovery->Version = 2; return o.path; }, fastconceal::ErrFileChanged},
      {"region holds the original bytes",
       [&](auto& a) {
         // After the swap the plan expects the original bytes where the file holds the concealed
         // ones. To the verifier that is the same disagreement as an object that has been restored
         // under an unchanged plan.
         std::swap(a.Private.FastRecovery->Regions[0].Original, a.Private.FastRecovery->Regions[0].Concealed);
         return o.path;
       },
       fastconceal::ErrFileChanged},
      {"fingerprint of another file", [&](auto& a) { a.Private.FastRecovery->Fingerprint[0] ^= 1; return o.path; },
       fastconceal::ErrFileChanged},
  };
  for (const Case& c : cases) {
    catalogue::Asset a = o.asset;
    // Run before the verifier reads a, since prepare changes a as well as choosing the path.
    const std::string path = c.prepare(a);
    EXPECT_THAT(verifyFastMovedCandidate(path, a), ErrorIs(c.want)) << c.name;
  }
}

// An unlocked Service and one concealed object without a sidecar; each test writes the sidecar
// itself or puts something else in its place.
class FastSidecarTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    o = makeConcealed(dir.file("drive"));
    // The suffix is spelled out here instead of taken from kFastSidecarSuffix, so a change to that
    // constant, which would orphan existing sidecars, makes these tests fail.
    sidecar = o.path + ".zvfast";
  }
  // Adds key to the ring of svc in role, keeping what is there.
  static void addRingKey(Service& svc, const cryptofile::Key& key, std::string_view role, bool demoteVault = false) {
    auto c = ServiceTestAccess::catalogue(svc);
    auto records = c->ListVaultKeys(base::Context());
    ASSERT_THAT(records, IsOk());
    // Writing seals with the first key whose role is kVaultRoleVault. Demoting the old holder
    // leaves the added key as the one in that role, as after a re-key.
    if (demoteVault) {
      for (auto& r : *records) {
        if (r.Role == catalogue::kVaultRoleVault) r.Role = std::string(catalogue::kVaultRoleLegacy);
      }
    }
    catalogue::VaultKeyRecord r;
    r.Private.Key = cryptofile::Key::CopyOf(key.view());
    r.ID = keyID(key);
    r.Role = std::string(role);
    r.CreatedUnixMS = 500;
    r.Private.Version = 1;
    r.Private.OriginName = "Other desk";
    r.Private.ImportedUnixMS = 600;
    records->push_back(std::move(r));
    ASSERT_THAT(c->ReplaceVaultKeys(base::Context(), *records), IsOk());
    // The Service reads and seals with its ring in memory, so the changed records have no effect
    // on it until the ring is loaded again.
    ASSERT_THAT(ServiceTestAccess::loadRing(svc, ServiceTestAccess::mediaKey(svc)), IsOk());
  }
  // Names of the recorded FastPortability events, in the order the tests compare. Diagnostics must
  // have been switched on before the step under test, or there is nothing to list.
  std::vector<std::string> events(Service& svc) {
    auto got = svc.ListDeveloperDiagnosticEvents(ctx, {"FastPortability"});
    EXPECT_THAT(got, IsOk());
    std::vector<std::string> names;
    for (const auto& e : *got) names.push_back(e.Name);
    return names;
  }

  concealedObject o;
  std::string sidecar;
};

TEST_F(FastSidecarTest, WrittenPrivatelyReadBackAndReplacedWhole) {
  ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), IsOk());
  ASSERT_THAT(T::write(*s, o.path, o.asset), IsOk());
  struct stat st {};
  ASSERT_EQ(::lstat(sidecar.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky. Exactly 0600 is expected whatever the umask, because createSidecar sets the mode again
  // after creating the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto expected = fastPortabilityRecordForAsset(o.asset);
  ASSERT_THAT(expected, IsOk());
  EXPECT_EQ(static_cast<std::size_t>(st.st_size),
            encodeFastPortabilityRecord(*expected)->size() + secureblob::kOverhead);

  auto read = T::read(*s, o.path);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->keyID, keyID(ServiceTestAccess::mediaKey(*s)));
  EXPECT_EQ(read->record, *expected);
  EXPECT_EQ(read->record.ProtectedBasename, o.asset.ID + ".bak");

  // Written again: replaced whole (a fresh nonce), nothing left beside it.
  const Bytes first = readAll(sidecar);
  // This time Lstat finds a sidecar, so the write goes through replaceSidecar and its rename, not
  // through createSidecar alone.
  ASSERT_THAT(T::write(*s, o.path, o.asset), IsOk());
  EXPECT_NE(readAll(sidecar), first);
  EXPECT_FALSE(fs::exists(sidecar + ".new"));
  EXPECT_FALSE(fs::exists(sidecar + ".previous"));
  EXPECT_THAT(T::read(*s, o.path), IsOk());
  // A read logs MetadataFound once the blob is loaded, and MetadataAuthenticated after it has been
  // opened, validated and matched to the object's name. The full list also shows that no failure
  // event came in between.
  EXPECT_EQ(events(*s), (std::vector<std::string>{"MetadataWritten", "MetadataFound", "MetadataAuthenticated",
                                                  "MetadataWritten", "MetadataFound", "MetadataAuthenticated"}));
}

TEST_F(FastSidecarTest, WriteRefusals) {
  catalogue::Asset secure = o.asset;
  secure.Private.ProtectionMode = "secure";
  // Refused while the record is being built, before the folder is opened, so no file can be left
  // behind.
  EXPECT_THAT(T::write(*s, o.path, secure), ErrorIs(catalogue::ErrInvalidRecord));
  catalogue::Asset planless = o.asset;
  planless.Private.FastRecovery.reset();
  EXPECT_THAT(T::write(*s, o.path, planless), ErrorIs(catalogue::ErrInvalidRecord));
  EXPECT_FALSE(fs::exists(sidecar));

  // Something that is not a file in the sidecar's place is not replaced.
  ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), IsOk());
  // A folder in the sidecar's place is found by Lstat and sends the write to replaceSidecar. The
  // new blob is written beside it, but a file cannot be renamed over a folder, so the temporary
  // file is removed and the failure logged. The inner folder shows that the contents survive.
  fs::create_directories(sidecar + "/inside");
  EXPECT_FALSE(T::write(*s, o.path, o.asset).ok());
  EXPECT_TRUE(fs::is_directory(sidecar + "/inside"));
  EXPECT_EQ(events(*s), std::vector<std::string>{"MetadataWriteFailed"});
  fs::remove_all(sidecar);

  // A folder that is gone, and an empty ring once the library is locked.
  EXPECT_THAT(T::write(*s, dir.file("gone/x.bak"), o.asset), ErrorIs(base::ErrNotExist));
  s->Lock();
  // With no vault key in the ring the seal loop never assigns blob, and the error it was
  // initialised with is returned.
  EXPECT_THAT(T::write(*s, o.path, o.asset), ErrorIs(ErrNeedsKeyFromAnotherComputer));
  EXPECT_FALSE(fs::exists(sidecar));
}

TEST_F(FastSidecarTest, OlderRingKeyOpensAndIsNamed) {
  // Taken before the re-key, since mediaKey names the new key afterwards.
  const std::string oldID = keyID(ServiceTestAccess::mediaKey(*s));
  ASSERT_THAT(T::write(*s, o.path, o.asset), IsOk());
  // A re-key: a new Main key, the old one kept as an older key.
  addRingKey(*s, cryptofile::testing::KeyFromByte(40), catalogue::kVaultRoleVault, /*demoteVault=*/true);
  ASSERT_NE(keyID(ServiceTestAccess::mediaKey(*s)), oldID);
  auto read = T::read(*s, o.path);
  ASSERT_THAT(read, IsOk());
  // The reader tries the ring keys in turn and goes on after one that fails, then reports the key
  // that opened the blob, not the current Main key.
  EXPECT_EQ(read->keyID, oldID);

  // Under a key the ring does not hold, the blob's own error comes back.
  TempFolder other("-other");
  auto foreign = New(other.file("data"), testServiceOptions());
  ASSERT_THAT(foreign, IsOk());
  ASSERT_THAT((*foreign)->CreateProfile(kTestPassword, other.file("r.zlvrecovery")), IsOk());
  // The foreign ring has keys, but none of them opens the blob, so the last failure is returned.
  // ErrNeedsKeyFromAnotherComputer is kept for a ring with no key to try.
  EXPECT_THAT(T::read(**foreign, o.path), ErrorIs(secureblob::ErrAuthenticationFailed));
  (void)(*foreign)->Shutdown(ctx);
}

TEST_F(FastSidecarTest, ReadRefusesWhatIsNotAPlainBoundedSidecar) {
  // None at all: the platform's not-exist error itself, also through the
  // rebuild, so that a caller can fall back to Secure Mode detection.
  EXPECT_THAT(T::read(*s, o.path), ErrorIs(base::ErrNotExist));
  EXPECT_THAT(T::portable(*s, o.path, catalogue::NewID(), o.rel), ErrorIs(base::ErrNotExist));

  ASSERT_THAT(T::write(*s, o.path, o.asset), IsOk());
  // Kept for the end of the test, when the sidecar has been replaced several times.
  const Bytes good = readAll(sidecar);
  // A link to a good sidecar is not followed.
  fs::rename(sidecar, dir.file("elsewhere.zvfast"));
  fs::create_symlink(dir.file("elsewhere.zvfast"), sidecar);
  // Lstat describes the link itself, which is not a regular file, so the read is refused before
  // the good blob behind it is opened.
  EXPECT_THAT(T::read(*s, o.path), ErrorIs(catalogue::ErrInvalidRecord));
  fs::remove(sidecar);
  // A FIFO neither blocks nor is read.
  ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0);
  // The type check comes before the open, which on a FIFO without a writer could otherwise wait
  // for one.
  EXPECT_THAT(T::read(*s, o.path), ErrorIs(catalogue::ErrInvalidRecord));
  fs::remove(sidecar);

  // The largest blob is read (and fails to open as one); a byte more is
  // refused before it is opened.
  writeAll(sidecar, Bytes(static_cast<std::size_t>(kMaxFastSidecarBytes), 0));
  // The limit is inclusive: a file of exactly kMaxFastSidecarBytes gets as far as
  // secureblob::Open, whose own error comes back. With one byte more the size check answers with
  // ErrInvalidRecord instead.
  EXPECT_THAT(T::read(*s, o.path), ErrorIs(secureblob::ErrInvalidFormat));
  writeAll(sidecar, Bytes(static_cast<std::size_t>(kMaxFastSidecarBytes) + 1, 0));
  EXPECT_THAT(T::read(*s, o.path), ErrorIs(catalogue::ErrInvalidRecord));

  // A good sidecar beside an object of another name names another object.
  writeAll(sidecar, good);
  const std::string otherID = catalogue::NewID();
  const std::string renamed = dir.file("drive/films/" + otherID + ".bak");
  fs::rename(o.path, renamed);
  fs::rename(sidecar, renamed + ".zvfast");
  // The blob still opens and its record is valid, but the basename sealed inside is no longer the
  // object's. This is what stops a sidecar from vouching for whichever object it is placed beside.
  EXPECT_THAT(T::read(*s, renamed), ErrorIs(ErrProtectedMediaMismatch));
  // The comparison with the object's own name ignores case.
  const std::string upper = dir.file("drive/films/" + base::SimpleUpper(o.asset.ID) + ".bak");
  fs::rename(renamed, upper);
  fs::rename(renamed + ".zvfast", upper + ".zvfast");
  // Case is ignored just between the sealed basename and the name on disk. Inside the record,
  // basename and asset id must still agree exactly.
  EXPECT_THAT(T::read(*s, upper), IsOk());
}

TEST_F(FastSidecarTest, SealedButInvalidRecordIsRefused) {
  // Id and basename are set to those of the object, so the missing regions are the one thing left
  // to refuse. Sealing does not validate the record, which is why the reader has to, even after
  // authentication.
  fastPortabilityRecord bad = SampleFastPortabilityRecord();
  bad.AssetID = o.asset.ID;
  bad.ProtectedBasename = o.asset.ID + ".bak";
  bad.FastRecovery->Regions.clear();
  auto blob = sealFastSidecar(bad, ServiceTestAccess::mediaKey(*s).view(), nullptr);
  ASSERT_THAT(blob, IsOk());
  writeAll(sidecar, *blob);
  EXPECT_THAT(T::read(*s, o.path), ErrorIs(catalogue::ErrInvalidRecord));
}

TEST_F(FastSidecarTest, RebuiltAssetIsVerifiedAgainstTheObject) {
  ASSERT_THAT(T::write(*s, o.path, o.asset), IsOk());
  // Differs from the id in o.asset, so the check below proves that the rebuilt asset takes its
  // root from the caller and not from the sidecar.
  const std::string rootID = catalogue::NewID();
  auto portable = T::portable(*s, o.path, rootID, o.rel);
  ASSERT_THAT(portable, IsOk());
  const catalogue::Asset& a = portable->asset;
  EXPECT_EQ(a.ID, o.asset.ID);
  EXPECT_EQ(a.State, "concealed");
  EXPECT_EQ(a.StorageRootID, rootID);
  EXPECT_EQ(a.OpaqueBasename, o.asset.OpaqueBasename);
  EXPECT_EQ(a.Private.ProtectedPath, o.rel);
  EXPECT_EQ(a.Private.FastRecovery, o.asset.Private.FastRecovery);
  EXPECT_EQ(a.Private.Facts, o.asset.Private.Facts);
  EXPECT_EQ(a.Private.PlaintextSize, o.asset.Private.PlaintextSize);
  EXPECT_EQ(a.Private.RelativePath, o.asset.Private.RelativePath);
  EXPECT_EQ(a.Private.PlaintextSHA256, (std::array<std::uint8_t, 32>{}));

  // The object restored meanwhile no longer fits the plan.
  auto f = base::File::Open(o.path, O_RDWR);
  ASSERT_THAT(f, IsOk());
  const auto& region = o.asset.Private.FastRecovery->Regions[0];
  // Puts the original bytes back into the first region while the sidecar stays as it was. The
  // sidecar still authenticates, so the refusal can come only from the check against the object.
  ASSERT_FALSE(f->WriteAt(region.Original, region.Offset).err);
  (void)f->Close();
  EXPECT_THAT(T::portable(*s, o.path, rootID, o.rel), ErrorIs(ErrProtectedMediaMismatch));
}

// Two libraries: s has written the sidecar, and other, with its own profile and an empty
// catalogue, adopts the object. They have in common the key of s, held by other in the legacy
// role, which is enough because reading tries keys of every role.
class FastAdoptionTest : public FastSidecarTest {
protected:
  void SetUp() override {
    FastSidecarTest::SetUp();
    ASSERT_THAT(T::write(*s, o.path, o.asset), IsOk());
    // A fresh library on another computer that holds this one's Main key.
    auto made = New(dir.file("data-other"), testServiceOptions());
    ASSERT_THAT(made, IsOk());
    other = std::move(*made);
    ASSERT_THAT(other->CreateProfile(kTestPassword, dir.file("other.zlvrecovery")), IsOk());
    addRingKey(*other, ServiceTestAccess::mediaKey(*s), catalogue::kVaultRoleLegacy);
  }
  void TearDown() override {
    // SetUp may stop before other exists, and TearDown runs even then. The second Service is shut
    // down before the base fixture is taken down, as its data lies in that fixture's folder.
    if (other) (void)other->Shutdown(ctx);
    FastSidecarTest::TearDown();
  }
  catalogue::Catalogue& otherCat() { return *ServiceTestAccess::catalogue(*other); }

  std::unique_ptr<Service> other;
};

TEST_F(FastAdoptionTest, AdoptsIntoAFreshCatalogueSharingTheRing) {
  // An exclusion that named the item goes with the adoption.
  catalogue::MediaTombstone t;
  // Adoption matches an exclusion by Private.AssetID alone; the root and the media identity here
  // are random, and the entry must be dropped all the same.
  t.ID = catalogue::NewID();
  t.Private.Version = 1;
  t.Private.AssetID = o.asset.ID;
  t.Private.StorageRootID = catalogue::NewID();
  t.Private.MediaIdentity = catalogue::NewID();
  t.Private.Reason = "secure_unlist";
  t.Private.OriginalName = "clip.mp4";
  ASSERT_THAT(otherCat().PutMediaTombstone(ctx, t), IsOk());

  std::vector<RecoveryProgress> seen;
  // The relative path is given with "/" and must come out in the catalogue's "\\" form, as the
  // check of ProtectedPath shows. Thumbnails are requested, so the background task does start,
  // although the asset's MIME type queues nothing.
  auto view = T::adopt(*other, o.asset.ID, o.path, o.root, "films/" + o.asset.ID + ".bak",
                       [&](const RecoveryProgress& p) { seen.push_back(p); }, /*thumbnails=*/true);
  ASSERT_THAT(view, IsOk());
  EXPECT_EQ(view->ID, o.asset.ID);
  EXPECT_EQ(view->State, "concealed");
  EXPECT_EQ(view->ProtectionMode, "fast");
  // Progress is reported once, after the object has been verified and before the catalogue is
  // touched.
  ASSERT_EQ(seen.size(), 1u);
  nlohmann::ordered_json j = seen[0];
  EXPECT_EQ(j.dump(), R"({"operation":"readd","phase":"adding_catalogue",)"
                      R"("detail":"Adding authenticated Fast Protect media to the private catalogue","name":"clip.mp4"})");

  auto stored = otherCat().GetAsset(ctx, o.asset.ID);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->State, "concealed");
  EXPECT_EQ(stored->Private.FastRecovery, o.asset.Private.FastRecovery);
  EXPECT_EQ(stored->Private.ProtectedPath, o.rel);
  auto roots = otherCat().ListStorageRoots(ctx);
  ASSERT_THAT(roots, IsOk());
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].Path, o.root);
  // The object is first verified under a made-up root id; the stored row must carry the id of the
  // root that was really registered.
  EXPECT_EQ(stored->StorageRootID, (*roots)[0].ID);
  auto indexed = otherCat().GetIndexedMedia(ctx, o.asset.ID);
  ASSERT_THAT(indexed, IsOk());
  // The index holds the path the media had before protection, not that of the concealed object.
  EXPECT_EQ(indexed->Private.RelativePath, "films\\clip.mp4");
  EXPECT_THAT(otherCat().ListMediaTombstones(ctx), base::IsOkAndHolds(testing::IsEmpty()));

  // Now present and concealed: a second adoption is refused.
  EXPECT_THAT(T::adopt(*other, o.asset.ID, o.path, o.root, o.rel), ErrorIs(ErrProtectedMediaPresent));
}

TEST_F(FastAdoptionTest, HiddenRecordIsReplaced) {
  catalogue::Asset hidden = o.asset;
  hidden.State = "hidden";
  // A name the sidecar does not hold, so that finding "clip.mp4" later proves the row was
  // rewritten and not just made visible.
  hidden.Private.OriginalName = "stale.mp4";
  auto root = ServiceTestAccess::ensureStorageRoot(*other, o.root, false);
  ASSERT_THAT(root, IsOk());
  hidden.StorageRootID = root->ID;
  ASSERT_THAT(otherCat().PutAsset(ctx, hidden), IsOk());
  ASSERT_THAT(T::adopt(*other, o.asset.ID, o.path, o.root, o.rel), IsOk());
  auto stored = otherCat().GetAsset(ctx, o.asset.ID);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->State, "concealed");
  EXPECT_EQ(stored->Private.OriginalName, "clip.mp4");
  // The root was registered before the adoption, which must find it again by its path and not add
  // a second one.
  EXPECT_EQ(stored->StorageRootID, root->ID);
}

TEST_F(FastAdoptionTest, RefusalsCommitNothing) {
  // Another expected id, a link in the sidecar's place, a path that does not
  // name the object, and an object no longer concealed.
  EXPECT_THAT(T::adopt(*other, catalogue::NewID(), o.path, o.root, o.rel), ErrorIs(ErrProtectedMediaMismatch));
  EXPECT_THAT(T::adopt(*other, o.asset.ID, o.path, o.root, "..\\films\\" + o.asset.ID + ".bak"),
              ErrorIs(ErrPathOutsideRoot));
  // This path stays inside the root but leads to "other" where the object lies in "films", so it
  // is refused for naming a different file.
  EXPECT_THAT(T::adopt(*other, o.asset.ID, o.path, o.root, "other\\" + o.asset.ID + ".bak"),
              ErrorIs(ErrPathOutsideRoot));
  fs::rename(sidecar, dir.file("kept.zvfast"));
  fs::create_symlink(dir.file("kept.zvfast"), sidecar);
  EXPECT_THAT(T::adopt(*other, o.asset.ID, o.path, o.root, o.rel), ErrorIs(catalogue::ErrInvalidRecord));
  // The link is removed and the real sidecar put back, so that the next refusal is due to the
  // changed object alone.
  fs::remove(sidecar);
  fs::rename(dir.file("kept.zvfast"), sidecar);
  {
    auto f = base::File::Open(o.path, O_RDWR);
    ASSERT_THAT(f, IsOk());
    // A byte of the fingerprint's middle window.
    ASSERT_FALSE(f->WriteAt(Bytes{0x42}, static_cast<std::int64_t>(o.asset.Private.PlaintextSize / 2)).err);
    (void)f->Close();
  }
  EXPECT_THAT(T::adopt(*other, o.asset.ID, o.path, o.root, o.rel), ErrorIs(ErrProtectedMediaMismatch));
  EXPECT_THAT(otherCat().GetAsset(ctx, o.asset.ID), ErrorIs(catalogue::ErrNotFound));
  // The root is registered only after sidecar and object have been verified, so a refused adoption
  // leaves neither an asset nor a storage root behind.
  EXPECT_THAT(otherCat().ListStorageRoots(ctx), base::IsOkAndHolds(testing::IsEmpty()));
}

TEST_F(FastAdoptionTest, AlreadyConcealedHereIsRefused) {
  auto root = ServiceTestAccess::ensureStorageRoot(*s, o.root, false);
  ASSERT_THAT(root, IsOk());
  catalogue::Asset mine = o.asset;
  mine.StorageRootID = root->ID;
  ASSERT_THAT(cat().PutAsset(ctx, mine), IsOk());
  // Here the library that wrote the sidecar tries to adopt its own object. Everything verifies,
  // and the refusal comes from the existing row, whose state is not hidden.
  EXPECT_THAT(T::adopt(*s, o.asset.ID, o.path, o.root, o.rel), ErrorIs(ErrProtectedMediaPresent));
}

}  // namespace
}  // namespace zelvane::library
