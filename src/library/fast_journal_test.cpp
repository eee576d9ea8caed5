#include "library/fast_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <tuple>

#include "library/root_paths.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/media_index.h"
#include "catalogue/roots.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "fastconceal/overlay.h"
#include "library/asset_view.h"
#include "library/error_category.h"
#include "library/fast_portability.h"
#include "library/import_job.h"
#include "library/playback.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/startup.h"
#include "library/test_support.h"
#include "operations/operation.h"
#include "paths/paths.h"
#include "platform/confine.h"
#include "playback/server.h"
#include "rootid/rootid.h"

namespace zelvane::library {

struct fastJournalTestAccess {
  static base::Result<catalogue::Asset> prepare(Service& s, const base::Context& ctx, const ImportProgressFunc& progress,
                                                const catalogue::StorageRoot& root, const catalogue::IndexedMedia& row) {
    base::MutexLock held(s.mu);
    return s.prepareFastProtectionLocked(ctx, progress, 0, 1, root, row);
  }
  static void setSeams(Service& s, std::shared_ptr<fastJournalTestSeams> seams) { s.fastSeams = std::move(seams); }
};

namespace {

namespace fs = std::filesystem;

// A small AVI: the RIFF header Fast Mode conceals in two regions, then a
// body of fixed pseudo-random bytes.
base::Bytes aviBytes(std::size_t bodySize, unsigned seed) {
  base::Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T'};
  const base::Bytes body = randomBytes(bodySize, seed);
  b.insert(b.end(), body.begin(), body.end());
  const auto n = static_cast<std::uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

std::int64_t mtimeNano(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// What an overlay over the concealed object shows.
base::Bytes overlayOf(const std::string& objectPath, const catalogue::Asset& asset) {
  auto file = base::File::Open(objectPath, O_RDONLY);
  if (!file.ok()) return {};
  fastconceal::OverlayReader overlay;
  overlay.Source = &*file;
  for (const auto& r : asset.Private.FastRecovery->Regions) overlay.Regions.push_back({r.Offset, r.Original, r.Concealed});
  base::Bytes out(asset.Private.PlaintextSize);
  base::IOResult got = overlay.ReadAt(out, 0);
  out.resize(got.n);
  return out;
}

// Inclusive byte ranges that start inside, end inside or straddle each
// concealed region: its first and last byte with a neighbour on either
// side, and the region whole.
std::vector<std::pair<std::size_t, std::size_t>> rangesAcrossRegions(const catalogue::Asset& asset) {
  const auto size = static_cast<std::size_t>(asset.Private.PlaintextSize);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& r : asset.Private.FastRecovery->Regions) {
    const auto start = static_cast<std::size_t>(r.Offset);
    const std::size_t last = start + r.Original.size() - 1;
    out.emplace_back(start >= 3 ? start - 3 : 0, start + 1);
    out.emplace_back(start + 1, std::min(last + 5, size - 1));
    out.emplace_back(start, last);
    out.emplace_back(last, std::min(last + 1, size - 1));
  }
  return out;
}

class FastJournalTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    rootPath = dir.file("root");
    fs::create_directories(rootPath);
    auto made = ServiceTestAccess::ensureStorageRoot(*s, rootPath, false);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    root = *made;
    seams = std::make_shared<fastJournalTestSeams>();
    fastJournalTestAccess::setSeams(*s, seams);
  }
  void TearDown() override {
    platform::testhooks::InjectRenameFault(0);
    ServiceFixture::TearDown();
  }
  std::string at(const std::string& rel) const { return rootPath + "/" + rel; }
  // The index entry a scan would have made of the file as it is now.
  catalogue::IndexedMedia row(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(at(rel).c_str(), &st), 0);
    catalogue::IndexedMedia r;
    r.ID = catalogue::NewID();
    r.StorageRootID = root.ID;
    r.Private.Version = 1;
    r.Private.Kind = std::string(catalogue::kMediaIndexUnprotected);
    r.Private.RelativePath = rel;
    r.Private.OriginalName = fs::path(rel).filename().string();
    r.Private.Size = static_cast<std::uint64_t>(st.st_size);
    r.Private.ModifiedUnixNano = mtimeNano(at(rel));
    return r;
  }
  base::Result<catalogue::Asset> protect(const catalogue::IndexedMedia& r, const ImportProgressFunc& progress = {}) {
    return fastJournalTestAccess::prepare(*s, ctx, progress, root, r);
  }
  base::Result<catalogue::Asset> protect(const std::string& rel) { return protect(row(rel)); }
  std::vector<operations::Record> incomplete() {
    auto listed = cat().ListIncompleteOperations(ctx);
    EXPECT_TRUE(listed.ok());
    return listed.ok() ? *listed : std::vector<operations::Record>{};
  }
  std::size_t assetCount() {
    auto all = cat().ListAssets(ctx);
    return all.ok() ? all->size() : 999;
  }
  std::string objectPath(const catalogue::Asset& a) const {
    return rootPath + "/.zelvane/" + a.OpaqueBasename;
  }
  // Stops the journal just before the given stage would be stored.
  void stopBefore(std::string kind, std::string stage) {
    seams->step = [kind, stage](std::string_view when, std::string_view k, std::string_view st) -> base::Error {
      if (when == "before" && k == kind && st == stage) return base::NewError("stopped for the test");
      return {};
    };
  }
  ResumeReport resume() {
    seams->step = nullptr;
    auto report = s->ResumeIncomplete(ctx);
    EXPECT_TRUE(report.ok()) << report.error().Text();
    return report.ok() ? *report : ResumeReport{};
  }
  const ResumeRecord* reportFor(const ResumeReport& r, const std::string& id) {
    for (const ResumeRecord& rec : r.Records) {
      if (rec.ID == id) return &rec;
    }
    return nullptr;
  }

  // ffmpeg-made media of every format Fast Mode inspects, written below
  // the root's folder (with its trailing separator when not empty), with
  // the container each is recorded as; empty when ffmpeg is missing.
  struct madeMedia {
    std::string rel, format;
    base::Bytes original;
  };
  std::vector<madeMedia> everyFormat(const std::string& folder) {
    const std::string ffmpeg = findProgram("ffmpeg");
    if (ffmpeg.empty()) return {};
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "0.5"};
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> kinds = {
        {"v/clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "mp4"},
        {"v/clip.mov", {"-c:v", "mpeg4"}, "mov"},
        {"v/clip.m4v", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "ipod"}, "m4v"},
        {"v/clip.mkv", {"-c:v", "mpeg4"}, "matroska"},
        {"v/clip.webm", {"-c:v", "libvpx", "-b:v", "100k"}, "webm"},
        {"v/clip.avi", {"-c:v", "mpeg4"}, "avi"},
        {"still.png", {"-frames:v", "1"}, "png"},
        {"still.jpg", {"-frames:v", "1"}, "jpeg"},
    };
    std::vector<madeMedia> out;
    for (const auto& [name, codec, format] : kinds) {
      const std::string rel = folder + name;
      fs::create_directories(fs::path(at(rel)).parent_path());
      std::vector<std::string> args = video;
      args.insert(args.end(), codec.begin(), codec.end());
      args.push_back(at(rel));
      EXPECT_EQ(runFFmpeg(ffmpeg, args), 0) << rel;
      out.push_back({rel, format, readAll(at(rel))});
    }
    return out;
  }

  // The body of one GET of the session's loopback URL, with a Range header
  // when a range is given; empty when the status is not the one it asks for.
  std::string servedOverLoopback(const PlaybackSession& session, const std::string& range) {
    const std::string response = fetchLoopback(ServiceTestAccess::server(*s).Port(), "/play/" + session.Token,
                                               range.empty() ? "" : "Range: " + range + "\r\n");
    const std::string status = range.empty() ? "HTTP/1.1 200" : "HTTP/1.1 206";
    const std::size_t body = response.find("\r\n\r\n");
    if (response.rfind(status, 0) != 0 || body == std::string::npos) {
      ADD_FAILURE() << "answer: " << response.substr(0, std::min<std::size_t>(response.size(), 200));
      return "";
    }
    return response.substr(body + 4);
  }

  // The index rows of the root by relative path.
  std::map<std::string, catalogue::IndexedMedia> indexRows() {
    std::map<std::string, catalogue::IndexedMedia> out;
    auto index = cat().ListIndexedMedia(ctx);
    EXPECT_TRUE(index.ok());
    if (!index.ok()) return out;
    for (catalogue::IndexedMedia& r : *index) {
      if (r.StorageRootID == root.ID) out[paths::ToNative(r.Private.RelativePath)] = std::move(r);
    }
    return out;
  }

  std::string rootPath;
  catalogue::StorageRoot root;
  std::shared_ptr<fastJournalTestSeams> seams;
};

// ---- End to end: every format Fast Mode inspects, and a plain file ----

TEST_F(FastJournalTest, ProtectsAndRestoresEveryFormatThroughTheService) {
  const std::vector<madeMedia> formats = everyFormat("");
  if (formats.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  for (const madeMedia& m : formats) {
    SCOPED_TRACE(m.rel);
    const base::Bytes& original = m.original;

    std::vector<ImportProgress> events;
    auto asset = protect(row(m.rel), [&](const ImportProgress& p) { events.push_back(p); });
    ASSERT_TRUE(asset.ok()) << asset.error().Text();
    EXPECT_EQ(asset->State, catalogue::kAssetConcealed);
    EXPECT_EQ(asset->Private.Facts.Container, m.format);
    EXPECT_EQ(asset->Private.ProtectedPath, ".zelvane\\" + asset->ID + ".bak");
    std::vector<std::string> phases;
    for (const ImportProgress& p : events) phases.push_back(p.Phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "protecting", "verifying", "complete"}));

    // The original path is empty; the object differs from the original in
    // its regions only, and the overlay shows the original exactly.
    EXPECT_FALSE(fs::exists(at(m.rel)));
    const base::Bytes concealed = readAll(objectPath(*asset));
    ASSERT_EQ(concealed.size(), original.size());
    EXPECT_NE(concealed, original);
    EXPECT_EQ(overlayOf(objectPath(*asset), *asset), original);
    auto stored = cat().GetAsset(ctx, asset->ID);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->State, catalogue::kAssetConcealed);
    EXPECT_TRUE(incomplete().empty());

    // The index lists the item as protected under its original path.
    ASSERT_FALSE(ServiceTestAccess::refreshRoot(*s, false, root).err);
    auto index = cat().ListIndexedMedia(ctx);
    ASSERT_TRUE(index.ok());
    int rows = 0;
    for (const catalogue::IndexedMedia& r : *index) {
      if (pathsEqual(r.Private.RelativePath, m.rel)) {
        ++rows;
        EXPECT_EQ(r.Private.Kind, catalogue::kMediaIndexProtected);
        EXPECT_EQ(r.Private.AssetID, asset->ID);
      }
    }
    EXPECT_EQ(rows, 1);

    auto restored = s->RestoreAsset(ctx, asset->ID);
    ASSERT_TRUE(restored.ok()) << restored.error().Text();
    EXPECT_EQ(*restored, at(m.rel));
    EXPECT_EQ(readAll(at(m.rel)), original);
    EXPECT_FALSE(fs::exists(objectPath(*asset)));
    EXPECT_EQ(cat().GetAsset(ctx, asset->ID)->State, catalogue::kAssetRestored);
    EXPECT_TRUE(incomplete().empty());
  }

  // A plain file is no format Fast Mode knows: refused, nothing changes.
  writeBytes(at("notes.bin"), 4096, 9);
  const std::size_t before = assetCount();
  auto plain = protect("notes.bin");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(safeErrorCode(plain.error()), "FAST_MODE_UNSUPPORTED_FORMAT");
  EXPECT_TRUE(fs::exists(at("notes.bin")));
  EXPECT_EQ(assetCount(), before);
}

// The protection run in each mode over the same media, a file that only
// claims a Fast Mode format among them: every item served over loopback
// through the real playback start, whole and in ranges across each
// concealed region's edges, as its original bytes; restored byte for byte;
// index rows and assets agreeing throughout.
TEST_F(FastJournalTest, RunsInEitherModeServeAndRestoreTheOriginalBytes) {
  const std::vector<madeMedia> made = everyFormat("runs/");
  if (made.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  std::map<std::string, base::Bytes> originals;
  for (const madeMedia& m : made) originals[m.rel] = m.original;
  writeBytes(at("runs/fake.mp4"), 4096, 9);
  originals["runs/fake.mp4"] = readAll(at("runs/fake.mp4"));
  ASSERT_FALSE(ServiceTestAccess::refreshRoot(*s, false, root).err);

  auto selectAll = [&] {
    std::vector<std::string> ids;
    for (const auto& [rel, row] : indexRows()) {
      if (originals.count(rel)) ids.push_back(row.ID);
    }
    EXPECT_EQ(ids.size(), originals.size());
    return ids;
  };
  auto servedWhole = [&](const std::string& assetID) {
    auto session = s->StartPlayback(ctx, assetID);
    if (!session.ok()) return "start: " + session.error().Text();
    std::string body = servedOverLoopback(*session, "");
    s->StopPlayback(session->Token);
    return body;
  };
  auto asText = [](const base::Bytes& b, std::size_t from, std::size_t to) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
  };

  for (const std::string mode : {"fast", "secure"}) {
    SCOPED_TRACE(mode);
    ImportOutcome run = s->ProtectIndexedItems(ctx, selectAll(), mode);
    ASSERT_FALSE(run.err) << run.err.Text();
    if (mode == "fast") {
      // Only the file whose bytes are no format Fast Mode knows fails,
      // left where it was.
      ASSERT_EQ(run.result.Failures.size(), 1u);
      EXPECT_EQ(run.result.Failures[0].ErrorCode, "FAST_MODE_UNSUPPORTED_FORMAT");
      EXPECT_EQ(readAll(at("runs/fake.mp4")), originals["runs/fake.mp4"]);
      ASSERT_EQ(run.result.Imported.size(), made.size());
    } else {
      EXPECT_TRUE(run.result.Failures.empty());
      ASSERT_EQ(run.result.Imported.size(), originals.size());
    }
    EXPECT_TRUE(incomplete().empty());

    const auto rows = indexRows();
    for (const AssetView& v : run.result.Imported) {
      auto asset = cat().GetAsset(ctx, v.ID);
      ASSERT_TRUE(asset.ok());
      const std::string rel = paths::ToNative(asset->Private.RelativePath);
      SCOPED_TRACE(rel);
      ASSERT_TRUE(originals.count(rel));
      const base::Bytes& original = originals[rel];
      EXPECT_EQ(asset->State, mode == "fast" ? catalogue::kAssetConcealed : catalogue::kAssetEncrypted);
      EXPECT_FALSE(fs::exists(at(rel)));
      ASSERT_TRUE(rows.count(rel));
      EXPECT_EQ(rows.at(rel).Private.Kind, catalogue::kMediaIndexProtected);
      EXPECT_EQ(rows.at(rel).Private.AssetID, asset->ID);

      EXPECT_EQ(servedWhole(asset->ID), asText(original, 0, original.size()));
      if (mode == "fast") {
        auto session = s->StartPlayback(ctx, asset->ID);
        ASSERT_TRUE(session.ok()) << session.error().Text();
        for (const auto& [from, to] : rangesAcrossRegions(*asset)) {
          SCOPED_TRACE("bytes " + std::to_string(from) + "-" + std::to_string(to));
          EXPECT_EQ(servedOverLoopback(*session, "bytes=" + std::to_string(from) + "-" + std::to_string(to)),
                    asText(original, from, to + 1));
        }
        const std::size_t tail = std::min<std::size_t>(original.size(), 100);
        EXPECT_EQ(servedOverLoopback(*session, "bytes=-" + std::to_string(tail)),
                  asText(original, original.size() - tail, original.size()));
        s->StopPlayback(session->Token);
      }

      auto restored = s->RestoreAsset(ctx, asset->ID);
      ASSERT_TRUE(restored.ok()) << restored.error().Text();
      EXPECT_EQ(readAll(at(rel)), original);
      EXPECT_EQ(cat().GetAsset(ctx, asset->ID)->State, catalogue::kAssetRestored);
    }
    EXPECT_TRUE(incomplete().empty());
    // Back to plain files in the index once reviewed, ready for the other
    // mode.
    ASSERT_FALSE(ServiceTestAccess::refreshRoot(*s, true, root).err);
    std::size_t plain = 0;
    for (const auto& [rel, row] : indexRows()) {
      if (originals.count(rel)) plain += row.Private.Kind == catalogue::kMediaIndexUnprotected;
    }
    EXPECT_EQ(plain, originals.size());
  }
}

// ---- Bad input at protection: disk and catalogue unchanged ----

TEST_F(FastJournalTest, RefusedSourcesLeaveDiskAndCatalogueUnchanged) {
  struct badCase {
    std::string name;
    // Prepares the file (already written at rel) and returns the row to
    // protect with; may change the fixture around it.
    std::function<catalogue::IndexedMedia(const std::string& rel)> arrange;
    std::function<void(const base::Error&)> check;
    std::function<void()> undo;
  };
  pid_t holder = 0;
  auto code = [](std::string want) {
    return [want](const base::Error& err) { EXPECT_EQ(safeErrorCode(err), want) << err.Text(); };
  };
  auto is = [](const base::Error& want) {
    return [want](const base::Error& err) { EXPECT_TRUE(base::Is(err, want)) << err.Text(); };
  };
  const std::vector<badCase> cases = {
      {"size changed",
       [&](const std::string& rel) {
         catalogue::IndexedMedia r = row(rel);
         r.Private.Size += 1;
         return r;
       },
       code("SOURCE_CHANGED"), nullptr},
      {"time changed",
       [&](const std::string& rel) {
         catalogue::IndexedMedia r = row(rel);
         struct timespec ts[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
         EXPECT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), ts, 0), 0);
         return r;
       },
       code("SOURCE_CHANGED"), nullptr},
      {"held open by a child",
       [&](const std::string& rel) {
         posix_spawn_file_actions_t fa;
         posix_spawn_file_actions_init(&fa);
         posix_spawn_file_actions_addopen(&fa, 3, at(rel).c_str(), O_RDONLY, 0);
         std::string sleep = findProgram("sleep"), secs = "30";
         char* argv[] = {sleep.data(), secs.data(), nullptr};
         // posix_spawn returns once the child has run its file actions and
         // exec'd (glibc spawns with vfork semantics): the file is open.
         EXPECT_EQ(::posix_spawn(&holder, sleep.c_str(), &fa, nullptr, argv, environ), 0);
         posix_spawn_file_actions_destroy(&fa);
         return row(rel);
       },
       [](const base::Error& err) { EXPECT_NE(err.Text().find("file lock: exclusive open: "), std::string::npos) << err.Text(); },
       [&] {
         ::kill(holder, SIGKILL);
         ::waitpid(holder, nullptr, 0);
       }},
      {"symlinked",
       [&](const std::string& rel) {
         catalogue::IndexedMedia r = row(rel);
         fs::rename(at(rel), at(rel + ".real"));
         fs::create_symlink(at(rel + ".real"), at(rel));
         return r;
       },
       code("SOURCE_CHANGED"),
       nullptr},
      {"hard-linked",
       [&](const std::string& rel) {
         fs::create_hard_link(at(rel), at("other-name.avi"));
         return row(rel);
       },
       is(ErrFastHardLinked), [&] { fs::remove(at("other-name.avi")); }},
      {"store is a file",
       [&](const std::string& rel) {
         fs::remove_all(at(".zelvane"));
         writeBytes(at(".zelvane"), 10, 1);
         return row(rel);
       },
       is(ErrUnsafeProtectedStore), [&] { fs::remove(at(".zelvane")); }},
      {"store is a link",
       [&](const std::string& rel) {
         fs::remove_all(at(".zelvane"));
         fs::create_directories(dir.file("elsewhere"));
         fs::create_directory_symlink(dir.file("elsewhere"), at(".zelvane"));
         return row(rel);
       },
       is(ErrUnsafeProtectedStore), [&] { fs::remove(at(".zelvane")); }},
      {"another file system than the store",
       [&](const std::string& rel) {
         seams->storeDevice = [](dev_t d) { return d + 1; };
         return row(rel);
       },
       is(ErrFastOtherFileSystem), [&] { seams->storeDevice = nullptr; }},
      {"drive gone",
       [&](const std::string& rel) {
         root.VolumeID = "linux-uuid:recorded";
         ServiceTestAccess::setRootIdentity(*s, [](const std::string&) -> base::Result<rootid::Identity> {
           rootid::Identity id;
           id.VolumeID = "linux-uuid:another";
           return id;
         });
         return row(rel);
       },
       is(ErrOriginalStorageUnavailable),
       [&] {
         root = *cat().GetStorageRoot(ctx, root.ID);
         ServiceTestAccess::setRootIdentity(*s, [](const std::string& p) { return rootid::ForPath(p); });
       }},
  };
  int n = 0;
  for (const badCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "bad" + std::to_string(++n) + ".avi";
    const base::Bytes original = aviBytes(20000, static_cast<unsigned>(n));
    writeAll(at(rel), original);
    const catalogue::IndexedMedia r = c.arrange(rel);
    auto got = protect(r);
    ASSERT_FALSE(got.ok());
    c.check(got.error());
    if (c.undo) c.undo();
    EXPECT_EQ(readAll(at(rel)), original);
    EXPECT_EQ(assetCount(), 0u);
    EXPECT_TRUE(incomplete().empty());
  }
}

// ---- Crash safety: a child killed around every checkpoint ----

// The child's side: protects (or restores) one file and kills itself with
// SIGKILL at the point it is told: "<before|after>:<kind>:<stage>" around a
// checkpoint or a completion, or "between:<conceal|restore>" after the
// first of the AVI's two region writes.
TEST(FastJournalChild, Run) {
  const char* data = std::getenv("ZELVANE_FAST_CHILD_DATA");
  const char* rootPath = std::getenv("ZELVANE_FAST_CHILD_ROOT");
  const char* target = std::getenv("ZELVANE_FAST_CHILD_TARGET");
  const char* point = std::getenv("ZELVANE_FAST_CHILD_POINT");
  if (!data || !rootPath || !target || !point) GTEST_SKIP() << "runs only as the child of a crash test";
  auto made = New(data, testServiceOptions());
  if (!made.ok()) ::_exit(10);
  Service& s = **made;
  if (!s.Unlock(kTestPassword).ok()) ::_exit(11);
  auto c = ServiceTestAccess::catalogue(s);
  auto roots = c->ListStorageRoots(base::Context());
  if (!roots.ok() || roots->empty()) ::_exit(12);
  catalogue::StorageRoot root;
  for (const auto& r : *roots) {
    if (r.Path == rootPath) root = r;
  }
  const std::string p = point;
  // Where the catalogue as it stands is copied aside: what a power cut
  // would leave of it once that point's checkpoint has been flushed.
  const char* durable = std::getenv("ZELVANE_FAST_CHILD_DURABLE");
  const std::string durableAt = durable ? durable : "";
  const std::string dataDir = data;
  auto seams = std::make_shared<fastJournalTestSeams>();
  seams->step = [p, durableAt, dataDir](std::string_view when, std::string_view kind,
                                        std::string_view stage) -> base::Error {
    const std::string here = std::string(when) + ":" + std::string(kind) + ":" + std::string(stage);
    if (here == durableAt) {
      std::error_code ec;
      fs::create_directories(dataDir + "/durable", ec);
      for (const char* name : {"catalogue.sqlite3", "catalogue.sqlite3-wal"}) {
        fs::copy_file(dataDir + "/" + name, dataDir + "/durable/" + name, fs::copy_options::overwrite_existing, ec);
        if (ec) ::_exit(14);
      }
    }
    if (p == here) ::kill(::getpid(), SIGKILL);
    return {};
  };
  fastJournalTestAccess::setSeams(s, seams);
  fastconceal::testhooks::SetRegionWritten([p](std::size_t i, bool original) {
    if (i == 0 && p == (original ? "between:restore" : "between:conceal")) ::kill(::getpid(), SIGKILL);
  });
  const bool restoring = p.find(":restore") != std::string::npos;
  if (restoring) {
    (void)s.RestoreAsset(base::Context(), target);
  } else {
    const std::string rel = target;
    struct stat st {};
    if (::lstat((root.Path + "/" + rel).c_str(), &st) != 0) ::_exit(13);
    catalogue::IndexedMedia r;
    r.ID = catalogue::NewID();
    r.StorageRootID = root.ID;
    r.Private.Version = 1;
    r.Private.Kind = std::string(catalogue::kMediaIndexUnprotected);
    r.Private.RelativePath = rel;
    r.Private.OriginalName = rel;
    r.Private.Size = static_cast<std::uint64_t>(st.st_size);
    r.Private.ModifiedUnixNano = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    (void)fastJournalTestAccess::prepare(s, base::Context(), nullptr, root, r);
  }
  ::_exit(3);  // the kill point was never reached
}

TEST_F(FastJournalTest, KilledAroundEveryCheckpointResumesWithEveryFileWhole) {
  std::vector<std::string> points;
  for (std::string stage : {"renamed", "concealed", "verified", "complete"}) {
    points.push_back("before:protect:" + stage);
    points.push_back("after:protect:" + stage);
  }
  points.push_back("between:conceal");
  for (std::string stage : {"bytes_restored", "renamed", "verified", "complete"}) {
    points.push_back("before:restore:" + stage);
    points.push_back("after:restore:" + stage);
  }
  points.push_back("between:restore");
  int n = 0;
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    const std::string rel = "crash" + std::to_string(++n) + ".avi";
    const base::Bytes original = aviBytes(300000, static_cast<unsigned>(n));
    writeAll(at(rel), original);
    const bool restoring = point.find(":restore") != std::string::npos;
    std::string target = rel, assetID;
    if (restoring) {
      auto asset = protect(rel);
      ASSERT_TRUE(asset.ok()) << asset.error().Text();
      target = assetID = asset->ID;
    }

    s->Lock();
    const int status = runChildTest("FastJournalChild.Run",
                                  {"ZELVANE_FAST_CHILD_DATA=" + dir.file("data"), "ZELVANE_FAST_CHILD_ROOT=" + rootPath,
                                   "ZELVANE_FAST_CHILD_TARGET=" + target, "ZELVANE_FAST_CHILD_POINT=" + point});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_TRUE(s->Unlock(kTestPassword).ok());
    fastJournalTestAccess::setSeams(*s, seams);
    const ResumeReport report = resume();
    EXPECT_EQ(report.Skipped, 0);
    EXPECT_EQ(report.Failed, 0);
    EXPECT_TRUE(incomplete().empty());

    // Whole: the original at its path, or concealed in the store with an
    // overlay equal to it; the catalogue agrees.
    if (!restoring) {
      auto assets = cat().ListAssets(ctx);
      ASSERT_TRUE(assets.ok());
      for (const catalogue::Asset& a : *assets) {
        if (a.Private.RelativePath == rel) assetID = a.ID;
      }
      ASSERT_FALSE(assetID.empty());
    }
    auto asset = cat().GetAsset(ctx, assetID);
    ASSERT_TRUE(asset.ok());
    if (restoring) {
      EXPECT_EQ(asset->State, catalogue::kAssetRestored);
      EXPECT_EQ(readAll(at(rel)), original);
      EXPECT_FALSE(fs::exists(objectPath(*asset)));
    } else {
      EXPECT_EQ(asset->State, catalogue::kAssetConcealed);
      EXPECT_FALSE(fs::exists(at(rel)));
      EXPECT_NE(readAll(objectPath(*asset)), original);
      EXPECT_EQ(overlayOf(objectPath(*asset), *asset), original);
    }
  }
}

// A power cut keeps only what was flushed. The checkpoints and the
// completion written in order but not flushed may be lost while the
// rename, the concealed bytes and the sidecar, flushed, stay:
// - after "renamed" is stored, the record goes back to "renamed";
// - "renamed" itself is written in order too, so with the catalogue as it
//   was just before it (the preparation, flushed, is in it) the record is
//   back at "prepared" with the file in the store, wholly or partly
//   concealed.
// The child copies the catalogue aside at the durable point, goes on and is
// killed further on; the copy is put back before the resuming unlock.
TEST_F(FastJournalTest, APowerCutLosingTheUnflushedCheckpointsResumesWithTheFileWhole) {
  struct cut {
    const char* durable;
    std::string_view stage;
    std::vector<std::string> points;
  };
  const cut cuts[] = {
      {"after:protect:renamed",
       operations::kStageRenamed,
       {"before:protect:verified", "before:protect:complete", "after:protect:complete"}},
      {"before:protect:renamed",
       operations::kStagePrepared,
       {"between:conceal", "before:protect:concealed", "before:protect:verified", "after:protect:complete"}},
  };
  int n = 0;
  for (const cut& c : cuts) {
    for (const std::string& point : c.points) {
      SCOPED_TRACE(std::string(c.durable) + " then " + point);
      const std::string rel = "cut" + std::to_string(++n) + ".avi";
      const base::Bytes original = aviBytes(300000, static_cast<unsigned>(100 + n));
      writeAll(at(rel), original);

      s->Lock();
      const std::string data = dir.file("data");
      const int status = runChildTest("FastJournalChild.Run",
                                      {"ZELVANE_FAST_CHILD_DATA=" + data, "ZELVANE_FAST_CHILD_ROOT=" + rootPath,
                                       "ZELVANE_FAST_CHILD_TARGET=" + rel, "ZELVANE_FAST_CHILD_POINT=" + point,
                                       std::string("ZELVANE_FAST_CHILD_DURABLE=") + c.durable});
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
      for (const char* name : {"catalogue.sqlite3", "catalogue.sqlite3-wal"}) {
        fs::copy_file(data + "/durable/" + name, data + "/" + name, fs::copy_options::overwrite_existing);
      }
      fs::remove(data + "/catalogue.sqlite3-shm");
      ASSERT_TRUE(s->Unlock(kTestPassword).ok());
      fastJournalTestAccess::setSeams(*s, seams);
      auto listed = incomplete();
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].Stage, c.stage);
      auto pending = cat().GetAsset(ctx, listed[0].Plan.AssetID);
      ASSERT_TRUE(pending.ok());
      EXPECT_FALSE(fs::exists(at(rel)));
      EXPECT_NE(readAll(objectPath(*pending)), original);  // some concealed bytes survived

      const ResumeReport report = resume();
      EXPECT_EQ(report.Completed, 1);
      EXPECT_EQ(report.Skipped, 0);
      EXPECT_EQ(report.Failed, 0);
      EXPECT_TRUE(incomplete().empty());
      auto asset = cat().GetAsset(ctx, listed[0].Plan.AssetID);
      ASSERT_TRUE(asset.ok());
      EXPECT_EQ(asset->State, catalogue::kAssetConcealed);
      EXPECT_FALSE(fs::exists(at(rel)));
      EXPECT_NE(readAll(objectPath(*asset)), original);
      EXPECT_EQ(overlayOf(objectPath(*asset), *asset), original);
      EXPECT_TRUE(fs::exists(objectPath(*asset) + std::string(kFastSidecarSuffix)));
    }
  }
}

// At "prepared" a file in the store is taken only as the planned one: its
// regions hold the original or the concealed bytes and its fingerprint
// matches; anything else is a changed file, and the record fails with the
// file left whole.
TEST_F(FastJournalTest, AtPreparedAFileInTheStoreMustBeThePlannedOne) {
  struct tamper {
    const char* name;
    std::int64_t offset;
    std::string bytes;
    bool repaired;  // the fingerprint still proves the file: its header goes back
  };
  int n = 0;
  for (const tamper& t : {tamper{"a region holding other bytes", 8, "WAVE", true},
                          tamper{"a changed byte outside the regions", 100, "x", false}}) {
    SCOPED_TRACE(t.name);
    const std::string rel = "movedbad" + std::to_string(++n) + ".avi";
    const base::Bytes original = aviBytes(50000, static_cast<unsigned>(300 + n));
    writeAll(at(rel), original);
    stopBefore("protect", "renamed");
    EXPECT_FALSE(protect(rel).ok());
    auto listed = incomplete();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].Stage, operations::kStagePrepared);
    const std::string object = rootPath + "/" + paths::ToNative(listed[0].Plan.ProtectedRelative);
    {
      const int fd = ::open(object.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, t.bytes.data(), t.bytes.size(), t.offset), static_cast<ssize_t>(t.bytes.size()));
      ::close(fd);
    }
    const ResumeReport report = resume();
    EXPECT_EQ(report.Completed, 0);
    EXPECT_EQ(report.Failed, 1);
    EXPECT_TRUE(incomplete().empty());
    ASSERT_TRUE(fs::exists(at(rel)));
    EXPECT_FALSE(fs::exists(object));
    if (t.repaired) {
      EXPECT_EQ(readAll(at(rel)), original);
    }
  }
}

// ---- Start-up resumption: skipped, failed and finished records ----

TEST_F(FastJournalTest, ResumeSkipsWhatMayProceedLaterAndFailsWhatNeverCan) {
  struct made {
    std::string rel;
    base::Bytes original;
    std::string assetID, operationID;
  };
  int n = 0;
  // A protection stopped just before the given stage was stored.
  auto stopped = [&](const std::string& kind, const std::string& stage) -> made {
    made m;
    m.rel = "resume" + std::to_string(++n) + ".avi";
    m.original = aviBytes(50000, static_cast<unsigned>(100 + n));
    writeAll(at(m.rel), m.original);
    if (kind == "restore") {
      auto asset = protect(m.rel);
      EXPECT_TRUE(asset.ok());
      m.assetID = asset->ID;
      stopBefore(kind, stage);
      EXPECT_FALSE(s->RestoreAsset(ctx, m.assetID).ok());
    } else {
      stopBefore(kind, stage);
      EXPECT_FALSE(protect(m.rel).ok());
      const auto assets = cat().ListAssets(ctx);
      for (const auto& a : *assets) {
        if (a.Private.RelativePath == m.rel) m.assetID = a.ID;
      }
    }
    seams->step = nullptr;
    for (const auto& r : incomplete()) {
      if (r.Plan.AssetID == m.assetID) m.operationID = r.ID;
    }
    EXPECT_FALSE(m.operationID.empty());
    return m;
  };
  auto object = [&](const made& m) { return rootPath + "/.zelvane/" + m.assetID + ".bak"; };
  auto operation = [&](const made& m) { return *cat().GetOperation(ctx, m.operationID); };

  // Both paths present at "prepared" (the user copied the file back):
  // skipped and untouched; the next record still finishes.
  const made both = stopped("protect", "renamed");
  writeAll(at(both.rel), both.original);
  const made fine = stopped("protect", "concealed");
  // An object changed in the store (its fingerprint no longer matches):
  // renamed back home.
  const made changed = stopped("protect", "verified");
  { base::Bytes b = readAll(object(changed)); b.back() ^= 0xFF; writeAll(object(changed), b); }
  // Changed while its concealment was being written, and its home is
  // taken: it stays, reported with its path.
  const made taken = stopped("protect", "concealed");
  { base::Bytes b = readAll(object(taken)); b.back() ^= 0xFF; writeAll(object(taken), b); }
  writeBytes(at(taken.rel), 10, 1);
  // A restore whose original path became a folder waits for it.
  const made blocked = stopped("restore", "bytes_restored");
  fs::create_directories(at(blocked.rel));
  // A restore of a file that another program holds open waits too.
  const made busy = stopped("restore", "bytes_restored");
  const int holder = ::open(object(busy).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock lk {};
  lk.l_type = F_RDLCK;
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lk), 0);

  const ResumeReport report = resume();
  ::close(holder);
  auto outcome = [&](const made& m) -> std::pair<std::string, std::string> {
    const ResumeRecord* rec = reportFor(report, m.operationID);
    return rec ? std::pair{rec->Outcome, rec->Reason} : std::pair{std::string("completed"), std::string()};
  };

  EXPECT_EQ(outcome(both), (std::pair<std::string, std::string>{"skipped", "ambiguous"}));
  EXPECT_EQ(operation(both).Stage, operations::kStagePrepared);
  EXPECT_EQ(readAll(at(both.rel)), both.original);
  EXPECT_TRUE(fs::exists(object(both)));

  EXPECT_EQ(outcome(fine).first, "completed");
  EXPECT_EQ(cat().GetAsset(ctx, fine.assetID)->State, catalogue::kAssetConcealed);

  EXPECT_EQ(outcome(changed), (std::pair<std::string, std::string>{"failed", "source_changed"}));
  EXPECT_EQ(operation(changed).Stage, operations::kStageFailed);
  EXPECT_FALSE(fs::exists(object(changed)));
  EXPECT_TRUE(fs::exists(at(changed.rel)));
  EXPECT_TRUE(base::Is(cat().GetAsset(ctx, changed.assetID).error(), catalogue::ErrNotFound));

  const ResumeRecord* left = reportFor(report, taken.operationID);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->Outcome, "failed");
  EXPECT_EQ(left->Path, ".zelvane\\" + taken.assetID + ".bak");
  EXPECT_TRUE(fs::exists(object(taken)));
  EXPECT_EQ(cat().GetAsset(ctx, taken.assetID)->State, catalogue::kAssetError);

  EXPECT_EQ(outcome(blocked), (std::pair<std::string, std::string>{"skipped", "destination_exists"}));
  EXPECT_EQ(operation(blocked).Stage, operations::kStageBytesRestored);

  EXPECT_EQ(outcome(busy), (std::pair<std::string, std::string>{"skipped", "open_refused"}));
  EXPECT_EQ(operation(busy).Stage, operations::kStagePrepared);
  // Once the player lets go it finishes.
  const ResumeReport again = resume();
  EXPECT_EQ(reportFor(again, busy.operationID), nullptr);
  EXPECT_EQ(cat().GetAsset(ctx, busy.assetID)->State, catalogue::kAssetRestored);
  EXPECT_EQ(readAll(at(busy.rel)), busy.original);

  // An EXDEV rename at resume can never succeed: a protection's file stays
  // home and its pending asset goes; a restore's object is concealed again.
  platform::testhooks::InjectRenameFault(EIO);
  writeAll(at("cross.avi"), aviBytes(40000, 7));
  const base::Bytes crossOriginal = readAll(at("cross.avi"));
  ASSERT_FALSE(protect("cross.avi").ok());
  const made crossRestore = [&] {
    made m;
    m.rel = "cross-restore.avi";
    m.original = aviBytes(40000, 8);
    writeAll(at(m.rel), m.original);
    platform::testhooks::InjectRenameFault(0);
    m.assetID = protect(m.rel)->ID;
    platform::testhooks::InjectRenameFault(EIO);
    EXPECT_FALSE(s->RestoreAsset(ctx, m.assetID).ok());
    return m;
  }();
  EXPECT_EQ(readAll(object(crossRestore)), crossRestore.original);  // original bytes, in the store
  platform::testhooks::InjectRenameFault(EXDEV);
  const ResumeReport crossed = resume();
  platform::testhooks::InjectRenameFault(0);
  EXPECT_EQ(crossed.Failed, 2);
  EXPECT_EQ(readAll(at("cross.avi")), crossOriginal);
  auto restoreAsset = cat().GetAsset(ctx, crossRestore.assetID);
  ASSERT_TRUE(restoreAsset.ok());
  EXPECT_EQ(restoreAsset->State, catalogue::kAssetConcealed);
  EXPECT_NE(readAll(object(crossRestore)), crossRestore.original);
  EXPECT_EQ(overlayOf(object(crossRestore), *restoreAsset), crossRestore.original);
  const auto assetsAfter = cat().ListAssets(ctx);
  for (const auto& a : *assetsAfter) EXPECT_NE(a.Private.RelativePath, "cross.avi");

  // A drive gone: every record on it is skipped, none is written off.
  const made away = stopped("protect", "verified");
  ServiceTestAccess::setMountedVolumes(*s, [] { return base::Result<std::vector<rootid::Volume>>(std::vector<rootid::Volume>{}); });
  catalogue::StorageRoot moved = *cat().GetStorageRoot(ctx, root.ID);
  moved.VolumeID = "linux-uuid:recorded";
  moved.VolumeKind = "removable";
  ASSERT_TRUE(cat().UpdateStorageRoot(ctx, moved).ok());
  ServiceTestAccess::setRootIdentity(*s, [](const std::string&) -> base::Result<rootid::Identity> {
    rootid::Identity id;
    id.VolumeID = "linux-uuid:another";
    id.DriveKind = "removable";
    return id;
  });
  const ResumeReport offline = resume();
  const ResumeRecord* gone = reportFor(offline, away.operationID);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->Reason, "root_offline");
  EXPECT_EQ(operation(away).Stage, operations::kStageConcealed);
}

// ---- Restore refusals ----

TEST_F(FastJournalTest, RestoreRefusesWhatWouldOverwriteOrCrossAndWaitsForAPlayer) {
  struct restoreCase {
    std::string name;
    std::function<void(const std::string& rel, const catalogue::Asset&)> arrange;
    std::function<void(const base::Error&)> check;
    std::string stageLeft;  // empty: no record made
    std::function<void()> undo;
  };
  int holder = -1;
  auto is = [](const base::Error& want) {
    return [want](const base::Error& err) { EXPECT_TRUE(base::Is(err, want)) << err.Text(); };
  };
  const std::vector<restoreCase> cases = {
      {"a file at the original path",
       [&](const std::string& rel, const catalogue::Asset&) { writeBytes(at(rel), 5, 1); },
       is(ErrOriginalFilenameExists), "", [] {}},
      {"a case twin of the original name",
       [&](const std::string& rel, const catalogue::Asset&) { writeBytes(at("sub/" + rel.substr(4, 1) + "X.AVI"), 5, 1); },
       is(ErrOriginalFilenameExists), "", [] {}},
      {"a folder at the original path",
       [&](const std::string& rel, const catalogue::Asset&) { fs::create_directories(at(rel)); },
       is(ErrOriginalFilenameExists), "bytes_restored", [] {}},
      {"another file system than the store",
       [&](const std::string&, const catalogue::Asset&) { seams->storeDevice = [](dev_t d) { return d + 1; }; },
       is(ErrFastOtherFileSystem), "", [&] { seams->storeDevice = nullptr; }},
      {"a player holding the object",
       [&](const std::string&, const catalogue::Asset& a) {
         holder = ::open(objectPath(a).c_str(), O_RDONLY | O_CLOEXEC);
         struct flock lk {};
         lk.l_type = F_RDLCK;
         ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lk), 0);
       },
       [](const base::Error& err) { EXPECT_NE(err.Text().find("file lock: exclusive open: "), std::string::npos) << err.Text(); },
       "prepared", [&] { ::close(holder); }},
  };
  int n = 0;
  for (const restoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "sub/" + std::string(1, static_cast<char>('a' + n++)) + "x.avi";
    writeAll(at(rel), aviBytes(30000, static_cast<unsigned>(n)));
    auto asset = protect(rel);
    ASSERT_TRUE(asset.ok()) << asset.error().Text();
    const base::Bytes concealed = readAll(objectPath(*asset));
    c.arrange(rel, *asset);
    auto got = s->RestoreAsset(ctx, asset->ID);
    ASSERT_FALSE(got.ok());
    c.check(got.error());
    c.undo();
    EXPECT_EQ(cat().GetAsset(ctx, asset->ID)->State, catalogue::kAssetConcealed);
    std::vector<operations::Record> left;
    for (const auto& r : incomplete()) {
      if (r.Plan.AssetID == asset->ID) left.push_back(r);
    }
    if (c.stageLeft.empty()) {
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(readAll(objectPath(*asset)), concealed);
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].Stage, c.stageLeft);
    }
  }

  // Recovery data missing or unusable: "invalid record", nothing changes.
  writeAll(at("plain.avi"), aviBytes(30000, 50));
  auto asset = protect("plain.avi");
  ASSERT_TRUE(asset.ok());
  catalogue::Asset broken = *asset;
  broken.Private.FastRecovery->Regions.clear();
  ASSERT_TRUE(cat().PutAsset(ctx, broken).ok());
  const std::size_t records = incomplete().size();
  auto got = s->RestoreAsset(ctx, asset->ID);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), catalogue::ErrInvalidRecord)) << got.error().Text();
  EXPECT_EQ(incomplete().size(), records);
}

}  // namespace
}  // namespace zelvane::library
