/*
 * Exercises media leases, the diagnostic reader around a source, the audio tag filter, the check
 * of a protected file against a plan, and openAsset on an item imported through the job engine.
 * The lease tests use coordinators of their own, while the openAsset tests reach the service's
 * coordinator through ServiceTestAccess. Calls that may block run on a second thread, so the test
 * thread can watch an atomic flag and then close the lease being waited for. Steps within a test
 * build on leases, counts and records left by earlier ones, so their order matters.
 */
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/job_store.h"
#include "cryptofile/errors.h"
#include "cryptofile/writer.h"
#include "jobs/engine.h"
#include "library/assets_open.h"
#include "library/import_job.h"
#include "library/leases.h"
#include "library/test_support.h"
#include "storage/storage.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two shared leases are held while a writer thread blocks in acquireReplacement. The grant may
// come only after both are gone, and closing the first one twice must not count for the second.
TEST(MediaLeases, ReplacementWaitsForEveryReaderAndHoldsBackNewOnes) {
  mediaLeaseCoordinator leases;
  auto r1 = leases.acquireRead("a");
  auto r2 = leases.acquireRead("a");
  std::atomic<bool> granted{false};
  std::shared_ptr<base::Closer> replacement;
  std::thread writer([&] {
    // Assigned before the flag is set, and read by the test thread only after the join, so the
    // pointer itself needs no lock.
    replacement = leases.acquireReplacement("a");
    granted = true;
  });
  // A waiting replacement holds back new shared leases of that asset only:
  // that the writer is waiting shows as a shared lease of "a" refused.
  bool heldBack = false;
  // Nothing signals that the writer has begun to wait, so this polls. A probe that comes too early
  // gets a lease, but it is a temporary dropped at the end of the statement and does not keep the
  // writer out. The ten seconds only bound a failing run.
  for (auto until = std::chrono::steady_clock::now() + 10s; !heldBack && std::chrono::steady_clock::now() < until;) {
    heldBack = leases.tryAcquireRead("a") == nullptr;
    if (!heldBack) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(heldBack);
  EXPECT_FALSE(granted);
  auto other = leases.tryAcquireRead("b");
  EXPECT_NE(other, nullptr);
  EXPECT_TRUE(r1->Close().ok());
  EXPECT_TRUE(r1->Close().ok());  // a second close does nothing
  // One reader is left. The pause gives a writer granted too early time to set its flag; checking
  // at once could pass by luck.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(granted);
  r2.reset();  // dropped without Close: released all the same
  writer.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(leases.tryAcquireRead("a"), nullptr);
  // Released on another thread than the one that took it.
  std::thread([&] { EXPECT_TRUE(replacement->Close().ok()); }).join();
  EXPECT_NE(leases.tryAcquireRead("a"), nullptr);
}

// One reader stays held across the first two attempts, so both must run out, the first after the
// default bound and the second after 150 ms. Only the third attempt sees it released.
TEST(MediaLeases, BoundedReplacementGivesUpOnABusyLeaseAndLetsHeldBackReadersGo) {
  mediaLeaseCoordinator leases;
  auto reader = leases.acquireRead("a");

  // Still busy past the bound (the default one: two seconds of the steady clock).
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(leases.tryAcquireReplacement("a"), nullptr);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower limit shows that the whole bound was waited out; the upper one leaves two more
  // seconds for a slow machine.
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 4s);

  // A reader that arrives during the wait is held back, then let go when it ends.
  std::atomic<bool> secondReader{false};
  // The 20 ms put this acquireRead inside the 150 ms wait begun below. Its lease ends with the
  // thread, so it does not stand in the way of the third attempt. If the abandoned replacement
  // still held readers back, the join would not return.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    auto r = leases.acquireRead("a");
    secondReader = true;
  });
  EXPECT_EQ(leases.tryAcquireReplacement("a", 150ms), nullptr);
  late.join();
  EXPECT_TRUE(secondReader);

  // A reader letting go within the bound: granted, and exclusive until closed.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    reader.reset();
  });
  auto replacement = leases.tryAcquireReplacement("a", 2s);
  release.join();
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(leases.tryAcquireRead("a"), nullptr);
  // A granted replacement shuts out a second replacement as well as readers.
  EXPECT_EQ(leases.tryAcquireReplacement("a", 10ms), nullptr);
  EXPECT_TRUE(replacement->Close().ok());
  EXPECT_NE(leases.tryAcquireRead("a"), nullptr);
}

// A source of fixed size in which each byte is 1. A read across the end returns what there is
// together with EOF: with size 64, asking 16 bytes at 60 gives 4 and EOF. A read that stops
// exactly at the size has no error, and one that starts there gives EOF alone.
class countingReader final : public base::ReaderAt {
public:
  explicit countingReader(std::int64_t size) : size_(size) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    if (off < 0) return {0, base::NewError("bad offset")};
    if (off >= size_) return {0, base::ErrEOF};
    // The offset is below the size by now, so the difference is positive and the cast cannot wrap.
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), size_ - off));
    std::fill_n(buf.begin(), n, std::uint8_t{1});
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }

private:
  std::int64_t size_;
};

// Reads a diagnostic value as a signed number whichever integer kind holds it. The -1 for a value
// of neither kind matches no number expected in these tests, so a wrong kind fails the comparison.
std::int64_t num(const diagnostics::Value& v) {
  if (const auto* i = v.integer()) return *i;
  if (const auto* u = v.unsignedInteger()) return static_cast<std::int64_t>(*u);
  return -1;
}

// One reader serves the whole test, so its count carries on: 300 reads at offset 0, one at the end
// and one at a negative offset make the 302 checked last.
TEST(DiagnosticReader, ReportsFirstEvery128thAndEveryError) {
  countingReader source(1 << 20);
  std::vector<std::pair<std::string, diagnostics::Fields>> events;
  diagnosticReaderAt::options o;
  o.source = &source;
  o.assetID = "asset";
  o.method = "fast_overlay";
  o.size = 1 << 20;
  o.fastRegions = {catalogue::FastRegion{10, base::Bytes(20, 0), base::Bytes(20, 1)}};
  o.record = [&](const std::string&, const std::string& name, const diagnostics::Fields& f) {
    events.emplace_back(name, f);
  };
  diagnosticReaderAt reader(std::move(o));
  std::vector<std::uint8_t> buf(16);
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(reader.ReadAt(buf, 0).err);
  std::vector<std::int64_t> sequences;
  for (const auto& [name, f] : events) {
    if (name == "ProtectedReadCompleted") sequences.push_back(num(f.at("readSequence")));
  }
  // Of 300 reads only 1, 128 and 256 are reported; the next would be 384.
  EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 128, 256}));
  // The first read gives this event ahead of its completion, which is why the completion of read 1
  // is looked up at index 1.
  EXPECT_EQ(events.front().first, "FirstUnderlyingRead");
  EXPECT_EQ(num(events[1].second.at("overlaidBytes")), 6);  // [10,30) against [0,16)

  events.clear();
  // Reads 301 and 302 are not multiples of 128, so it is their errors that get them reported. End
  // of file is reported without an errorCategory, while the bad offset carries one.
  EXPECT_TRUE(base::Is(reader.ReadAt(buf, 1 << 20).err, base::ErrEOF));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.count("errorCategory"), 0u);
  EXPECT_TRUE(reader.ReadAt(buf, -1).err);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[1].second.at("errorCategory").text(), "ProtectedReadError");
  EXPECT_EQ(num(events[1].second.at("aggregateReadCount")), 302);
}

// A source that makes passes: each pass serves its window in order, in
// pieces of at most 10 bytes, the byte at offset i being i % 251.
class passingReader final : public base::ReaderAt, public base::PassOpener {
public:
  // Fills the whole buffer at any offset, with no end of its own. The byte rule is the same as in
  // a pass.
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>((off + i) % 251);
    return {buf.size(), {}};
  }
  // Counts the call and hands out a reader that keeps its own position and end, so two passes
  // would not disturb each other.
  std::unique_ptr<base::Reader> OpenPass(std::int64_t off, std::int64_t length) const override {
    ++passes;
    struct window final : public base::Reader {
      std::int64_t at, end;
      base::IOResult Read(base::MutableByteView buf) override {
        if (at >= end) return {0, base::ErrEOF};
        // The smallest of the piece limit, the rest of the window and the buffer. A window of 25
        // read with a 16 byte buffer gives 10, 10 and 5, then EOF with no bytes.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>({10, end - at, std::int64_t(buf.size())}));
        for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((at + i) % 251);
        at += static_cast<std::int64_t>(n);
        return {n, {}};
      }
    };
    auto w = std::make_unique<window>();
    w->at = off;
    w->end = off + length;
    return w;
  }
  // Mutable because OpenPass is const and still has to count.
  mutable int passes = 0;
};

TEST(DiagnosticReader, ForwardsTheSourcesPassesAndReportsTheirReads) {
  passingReader source;
  std::vector<diagnostics::Fields> completed;
  diagnosticReaderAt::options o;
  o.source = &source;
  o.assetID = "asset";
  o.method = "remote_secure";
  o.size = 1000;
  o.record = [&](const std::string&, const std::string& name, const diagnostics::Fields& f) {
    if (name == "ProtectedReadCompleted") completed.push_back(f);
  };
  diagnosticReaderAt reader(std::move(o));
  const base::PassOpener* opener = &reader;
  auto pass = opener->OpenPass(100, 25);
  ASSERT_TRUE(pass);
  EXPECT_EQ(source.passes, 1);
  base::Bytes got;
  std::vector<std::uint8_t> buf(16);
  for (;;) {
    auto r = pass->Read(buf);
    // The bytes are kept before the error is looked at, since a read may return both.
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, base::ErrEOF));
      break;
    }
  }
  ASSERT_EQ(got.size(), 25u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], (100 + i) % 251);
  // The first read and the one that met the end, at the offsets they read.
  ASSERT_EQ(completed.size(), 2u);
  // The pass reads at 100, 110 and 120 and meets the end at 125 with its fourth read. Reads 2 and
  // 3 go unreported but still count in the totals.
  EXPECT_EQ(num(completed[0].at("offset")), 100);
  EXPECT_EQ(num(completed[0].at("returnedBytes")), 10);
  EXPECT_EQ(num(completed[1].at("offset")), 125);
  EXPECT_EQ(num(completed[1].at("aggregateReadCount")), 4);
  EXPECT_EQ(num(completed[1].at("aggregateReturnedBytes")), 25);

  // A source without passes gives none, so the caller reads at offsets.
  countingReader plain(64);
  diagnosticReaderAt::options p;
  p.source = &plain;
  diagnosticReaderAt plainReader(std::move(p));
  EXPECT_EQ(static_cast<const base::PassOpener&>(plainReader).OpenPass(0, 64), nullptr);
}

// A track total and an artwork type do not make metadata by themselves; a year alone does.
TEST(SharedMediaFunctions, AudioMetadataNeedsARealTag) {
  catalogue::AudioMetadata onlyTotal;
  onlyTotal.TrackTotal = 12;
  onlyTotal.ArtworkMIME = "image/png";
  EXPECT_FALSE(audioMetadataForCatalogue(onlyTotal));
  catalogue::AudioMetadata onlyYear;
  onlyYear.Year = 1999;
  ASSERT_TRUE(audioMetadataForCatalogue(onlyYear));
  EXPECT_EQ(audioMetadataForCatalogue(onlyYear)->Year, 1999);
}

// A protected file written straight into a root, checked against plans.
TEST(SharedMediaFunctions, VerifyProtectedExpectedRefusesAnotherPlanBeforeReadingChunks) {
  TempFolder dir;
  fs::create_directories(dir.file(".zelvane"));
  const std::string id = catalogue::randomID();
  // The relative path is written with a backslash, while the file is created below with a slash.
  // Both have to lead to the same object.
  const std::string rel = ".zelvane\\" + id + ".bak";
  const base::Bytes plain(100000, 7);
  cryptofile::Key key = cryptofile::Key::CopyOf(base::Bytes(32, 3));
  cryptofile::EncryptResult written;
  {
    auto out = base::File::Open(dir.file(".zelvane/" + id + ".bak"), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(out.ok());
    base::BytesReader src(plain);
    cryptofile::EncryptOptions eo;
    eo.Key = cryptofile::Key::CopyOf(key.view());
    // The ID that names the file in hex goes into the header as bytes.
    auto raw = base::HexDecode(id);
    std::copy(raw->begin(), raw->end(), eo.Header.AssetID.begin());
    auto enc = cryptofile::Encrypt(base::Context(), &src, cryptofile::WriteSeeker(&*out), plain.size(), eo);
    ASSERT_TRUE(enc.ok()) << enc.error().Text();
    written = *enc;
  }
  auto store = storage::NewLocalFileStorage(dir.path().string());
  ASSERT_TRUE(store.ok());
  jobs::Plan plan;
  plan.FinalRelative = rel;
  plan.SourceSize = plain.size();
  plan.PlaintextSHA256 = written.PlaintextSHA256;
  // The matching plan has to pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(verifyProtectedExpected(base::Context(), *store, rel, key, plan, nullptr).ok());

  // Each of these differs from the good plan in one point: the ID in the final path, one bit of
  // the digest, or one byte of the size.
  jobs::Plan otherID = plan;
  otherID.FinalRelative = ".zelvane\\" + catalogue::randomID() + ".bak";
  jobs::Plan otherDigest = plan;
  otherDigest.PlaintextSHA256[0] ^= 1;
  jobs::Plan otherSize = plan;
  otherSize.SourceSize += 1;
  for (const jobs::Plan& p : {otherID, otherDigest, otherSize}) {
    int progressCalls = 0;
    base::Status st = verifyProtectedExpected(base::Context(), *store, rel, key, p,
                                              [&](std::uint64_t, std::uint64_t) { ++progressCalls; });
    EXPECT_EQ(st.error().Text(), "cryptofile: authentication failed");
    // Progress was never called, which is how the test sees that the refusal came before the
    // chunks.
    EXPECT_EQ(progressCalls, 0);
  }
}

// ---- openAsset ----

class OpenAssetTest : public ServiceFixture {
protected:
  // Brings the item about by a real import: an active root, a plain file, a plan made from it and
  // a processed job. The tests therefore start from a record and a protected object that belong
  // together.
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    rootPath = dir.file("root");
    fs::create_directories(rootPath);
    catalogue::StorageRoot root;
    root.ID = catalogue::NewID();
    root.Path = rootPath;
    root.Active = true;
    ASSERT_TRUE(cat().AddStorageRoot(ctx, root).ok());
    jobStore = std::make_unique<catalogue::CatalogueJobStore>(cat());
    engine = std::make_unique<jobs::Engine>(*jobStore, base::SystemClock());

    plain = base::Bytes(300000);
    // As 31 is odd, the pattern repeats only after 256 bytes, so a read shifted by less than that
    // shows up as wrong contents.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    std::ofstream(rootPath + "/movie.mkv", std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    // Taken after the file is written, so that the plan carries the modification time the file
    // really has.
    auto info = storage::NewLocalFileStorage(rootPath)->Lstat("movie.mkv");
    jobs::Plan p;
    p.Version = 1;
    p.StorageRootID = root.ID;
    p.SourceRelative = "movie.mkv";
    p.OriginalName = "movie.mkv";
    p.SourceSize = plain.size();
    p.SourceModifiedUnixNano = info->modifiedUnixNano;
    p.RetireSource = true;
    auto job = engine->Create(ctx, p);
    ASSERT_TRUE(job.ok());
    jobOutcome done = ServiceTestAccess::processJob(*s, ctx, *engine, *job);
    ASSERT_TRUE(done.ok()) << done.err.Text();
    assetID = done.asset.ID;
  }
  // A replacement can be taken at once: no shared lease is left behind.
  bool noLeaseHeld() {
    // A null here means that a replacement is held or waiting. The probe is closed before the next
    // step, which it would otherwise block.
    auto probe = ServiceTestAccess::mediaLeases(*s).tryAcquireRead(assetID);
    if (!probe) return false;
    (void)probe->Close();
    std::atomic<bool> got{false};
    // This acquireReplacement has no time limit, so a shared lease left behind shows as a join
    // that does not return.
    std::thread t([&] {
      (void)ServiceTestAccess::mediaLeases(*s).acquireReplacement(assetID)->Close();
      got = true;
    });
    t.join();
    return got;
  }

  std::string rootPath, assetID;
  base::Bytes plain;
  std::unique_ptr<catalogue::CatalogueJobStore> jobStore;
  std::unique_ptr<jobs::Engine> engine;
};

TEST_F(OpenAssetTest, ReadsAnyRangeAndHoldsTheLeaseUntilClosed) {
  auto opened = ServiceTestAccess::openAsset(*s, ctx, assetID);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  ASSERT_EQ(opened->closers.size(), 3u);
  // The start, a long stretch in the middle, and the last ten bytes: 299990 + 10 is exactly the
  // size.
  for (auto [off, len] : {std::pair<std::int64_t, std::size_t>{0, 10}, {123457, 70000}, {299990, 10}}) {
    base::Bytes got(len);
    ASSERT_FALSE(base::ReadFullAt(*opened->file, got, off).err);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + off));
  }
  // While it is read, a replacement is not granted and no new read may wait.
  EXPECT_NE(ServiceTestAccess::mediaLeases(*s).tryAcquireRead(assetID), nullptr);
  std::atomic<bool> granted{false};
  std::thread conversion([&] {
    (void)ServiceTestAccess::mediaLeases(*s).acquireReplacement(assetID)->Close();
    granted = true;
  });
  // Gives the conversion time to get in line; the refusal checked next depends on a replacement
  // already waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(granted);
  // openAsset never waits for the lease with mu held: it answers at once.
  auto busy = ServiceTestAccess::openAsset(*s, ctx, assetID);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(base::Is(busy.error(), ErrMediaTemporarilyUnavailable));
  EXPECT_EQ(classifyJobError(busy.error()), jobFailure::leaseBusy);
  // These closes let the conversion through, so they have to come before its join.
  for (auto& c : opened->closers) EXPECT_TRUE(c->Close().ok());
  conversion.join();
  EXPECT_TRUE(granted);
}

TEST_F(OpenAssetTest, FailuresLeaveNoLeaseHeld) {
  // A Fast Mode item.
  auto asset = *cat().GetAsset(ctx, assetID);
  // Only the record changes; the protected object on disk stays as it was.
  asset.Private.ProtectionMode = "fast";
  ASSERT_TRUE(cat().PutAsset(ctx, asset).ok());
  auto fast = ServiceTestAccess::openAsset(*s, ctx, assetID);
  ASSERT_FALSE(fast.ok());
  EXPECT_EQ(fast.error().Text(), "library: asset is not Secure Mode");
  EXPECT_TRUE(noLeaseHeld());

  // Its protected object removed.
  asset.Private.ProtectionMode = "";
  // The mode is put back first, so that the next failure comes from the missing file and not from
  // the mode.
  ASSERT_TRUE(cat().PutAsset(ctx, asset).ok());
  fs::remove(rootPath + "/.zelvane/" + assetID + ".bak");
  auto gone = ServiceTestAccess::openAsset(*s, ctx, assetID);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist)) << gone.error().Text();
  EXPECT_TRUE(noLeaseHeld());
}

// The item has not been marked visible to the family, and asking for it must give the same error
// and text as asking for an ID that does not exist. Marking it visible is then enough to open it.
TEST_F(OpenAssetTest, FamilyScopeSeesAHiddenItemAsAbsent) {
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  auto hidden = ServiceTestAccess::openAsset(*s, ctx, assetID);
  auto missing = ServiceTestAccess::openAsset(*s, ctx, catalogue::NewID());
  ASSERT_FALSE(hidden.ok());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(hidden.error(), catalogue::ErrNotFound);
  EXPECT_EQ(hidden.error().Text(), missing.error().Text());
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, assetID, true).ok());
  EXPECT_TRUE(ServiceTestAccess::openAsset(*s, ctx, assetID).ok());
}

}  // namespace
}  // namespace zelvane::library
