// Fixtures of the desktop playback tests: a library with a storage root on
// disk, plain and Secure Mode items in it, and the Service's playback state
// as the tests read and replace it.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <future>

#include "fastconceal/conceal.h"
#include "fastconceal/inspect.h"
#include "testsupport/matchers.h"
#include "catalogue/job_store.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "jobs/engine.h"
#include "library/import_job.h"
#include "library/leases.h"
#include "library/organise_test_support.h"
#include "library/playback.h"
#include "library/playback_sessions.h"
#include "playback/server.h"
#include "provider/provider.h"
#include "storage/storage.h"
#include "thumbnail/extractor.h"

namespace zelvane::library {

struct playbackTestAccess {
  static base::Result<PlaybackSession> start(Service& s, const base::Context& ctx, std::string_view id,
                                             const playback::SessionOptions& options = {}) {
    base::MutexLock held(s.mu);
    return s.startPlaybackLocked(ctx, id, options);
  }
  // Fast Mode playback of an asset record, as the embedded start calls it.
  static base::Result<PlaybackSession> startFast(Service& s, const base::Context& ctx, const catalogue::Asset& asset,
                                                 const playback::SessionOptions& options = {}) {
    base::MutexLock held(s.mu);
    return s.startFastPlaybackLocked(ctx, asset, options);
  }
  // The closers kept for a token (0 when none are).
  static std::size_t closers(Service& s, const std::string& token) {
    base::MutexLock held(s.mu);
    auto it = s.playbackSessions->sessions.find(token);
    return it == s.playbackSessions->sessions.end() ? 0 : it->second.size();
  }
  // The loopback listener stopped, so asking for an address fails.
  static void closeServer(Service& s) { (void)s.server->Close(base::Context()); }
  // Entries of sessions and sessionAssets together.
  static std::size_t tableEntries(Service& s) {
    base::MutexLock held(s.mu);
    return s.playbackSessions->sessions.size() + s.playbackSessions->sessionAssets.size();
  }
  static void addSubtitleChild(Service& s, const std::string& parent, const std::string& child,
                               std::shared_ptr<base::Closer> closer) {
    base::MutexLock held(s.mu);
    s.playbackSessions->sessions[child].push_back(std::move(closer));
    s.playbackSessions->sessionAssets[child] = "subtitle";
    s.playbackSessions->subtitleParents[child] = parent;
  }
  // A Manager with the given options in place of the Service's, and a
  // loopback server over it.
  static void replaceManager(Service& s, playback::ManagerOptions options) {
    options.Epoch = [&s] { return s.securityEpoch.load(); };
    auto manager = std::make_shared<playback::Manager>(options);
    auto server = std::make_unique<playback::Server>(manager);
    ASSERT_TRUE(server->Start().ok());
    (void)s.server->Close(base::Context());
    s.manager = manager;
    s.server = std::move(server);
  }
  static void setWebViewVersion(Service& s, std::string v) { s.webViewVersion = std::move(v); }
  static void setExtractor(Service& s, std::shared_ptr<thumbnail::Extractor> e) { s.thumbnailExtractor = std::move(e); }
  static void setProvider(Service& s, std::shared_ptr<provider::Provider> p) { s.secureProvider = std::move(p); }
  static void setObserverTick(Service& s, std::chrono::nanoseconds d) { s.externalObserverTick = d; }
  static void setPrebufferSeam(Service& s, std::function<void()> f) { s.externalPrebufferSeam = std::move(f); }
  static std::string preparingToken(Service& s) {
    base::MutexLock held(s.mu);
    return s.playbackSessions->externalPlaybackPreparingToken;
  }
  static std::size_t bookSessions(Service& s) {
    base::MutexLock held(s.mu);
    return s.playbackSessions->bookSessions.size();
  }
  static std::string runningToken(Service& s) {
    base::MutexLock held(s.mu);
    return s.playbackSessions->externalPlayback ? s.playbackSessions->externalPlayback->token : "";
  }
};

// Protects the file already at rel under the root in Secure Mode through an
// import job (its source retired); the asset id, or empty on failure.
inline std::string protectInPlace(Service& s, catalogue::Catalogue& c, const std::string& rootPath,
                                  const std::string& rootID, const std::string& rel) {
  base::Context ctx;
  auto info = storage::NewLocalFileStorage(rootPath)->Lstat(rel);
  EXPECT_TRUE(info.ok());
  if (!info.ok()) return "";
  catalogue::CatalogueJobStore store(c);
  jobs::Engine engine(store, base::SystemClock());
  jobs::Plan p;
  p.Version = 1;
  p.StorageRootID = rootID;
  p.SourceRelative = rel;
  p.OriginalName = rel;
  p.SourceSize = static_cast<std::uint64_t>(info->size);
  p.SourceModifiedUnixNano = info->modifiedUnixNano;
  p.RetireSource = true;
  auto job = engine.Create(ctx, p);
  EXPECT_TRUE(job.ok());
  if (!job.ok()) return "";
  jobOutcome done = ServiceTestAccess::processJob(s, ctx, engine, *job);
  EXPECT_TRUE(done.ok()) << done.err.Text();
  return done.ok() ? done.asset.ID : "";
}

inline std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

inline std::string responseBody(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

class PlaybackFixture : public OrganiseFixture {
protected:
  void SetUp() override {
    OrganiseFixture::SetUp();
    std::filesystem::create_directories(dir.file("root"));
    ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  }
  std::string rootFile(const std::string& rel) const { return dir.file("root") + "/" + rel; }

  // A plain file written under the root and indexed; its media-index id.
  std::string plainFile(const std::string& rel, base::ByteView bytes, const std::string& codec = "") {
    writeAll(rootFile(rel), bytes);
    catalogue::IndexedMedia m = entry(rel);
    m.ID = catalogue::NewID();
    m.Private.Size = bytes.size();
    m.Private.Facts.VideoCodec = codec;
    entries.push_back(m);
    writeIndex();
    return m.ID;
  }

  // The file written under the root and protected in Secure Mode (its
  // source retired); the asset id.
  std::string protectFile(const std::string& rel, base::ByteView bytes) {
    writeAll(rootFile(rel), bytes);
    return protectInPlace(*s, cat(), dir.file("root"), rootID, rel);
  }

  // The file protected as above and indexed as the protected item it now
  // is, with the facts given; the asset id, which is also its index id.
  std::string secureIndexed(const std::string& rel, base::ByteView bytes, const std::string& mime,
                            const std::string& mediaType = "", std::uint64_t durationMS = 0) {
    const std::string asset = protectFile(rel, bytes);
    catalogue::IndexedMedia m = entry(rel);
    m.ID = asset;
    m.Private.Kind = std::string(catalogue::kMediaIndexProtected);
    m.Private.AssetID = asset;
    m.Private.Size = bytes.size();
    m.Private.Facts.MIMEType = mime;
    m.Private.Facts.MediaType = mediaType;
    m.Private.Facts.DurationMS = durationMS;
    std::erase_if(entries, [&](const catalogue::IndexedMedia& e) { return e.ID == asset; });
    entries.push_back(m);
    writeIndex();
    return asset;
  }

  // The file written under the root, concealed in place and recorded as a
  // Fast Mode asset with its index row; the asset as stored.
  catalogue::Asset concealed(const std::string& rel, const base::Bytes& original) {
    writeAll(rootFile(rel), original);
    auto file = base::File::Open(rootFile(rel), O_RDWR);
    EXPECT_TRUE(file.ok());
    auto plan = fastconceal::Inspect(&*file, static_cast<std::int64_t>(original.size()));
    EXPECT_TRUE(plan.ok()) << plan.error().Text();
    EXPECT_THAT(fastconceal::Conceal(&*file, *plan).err, base::IsOk());
    EXPECT_THAT(file->Close(), base::IsOk());
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = "concealed";
    a.StorageRootID = rootID;
    a.OpaqueBasename = a.ID + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = rel;
    a.Private.RelativePath = rel;
    a.Private.ProtectedPath = rel;
    a.Private.ProtectionMode = "fast";
    a.Private.PlaintextSize = original.size();
    a.Private.Facts.MIMEType = "video/mp4";
    a.Private.Facts.Container = "mp4";
    catalogue::FastRecovery rec;
    rec.Version = 1;
    rec.Format = plan->Format;
    rec.Fingerprint = plan->Fingerprint;
    for (const auto& r : plan->Regions) rec.Regions.push_back({r.Offset, r.Original, r.Concealed});
    a.Private.FastRecovery = rec;
    EXPECT_THAT(cat().PutAsset(ctx, a), base::IsOk());
    catalogue::IndexedMedia m = entry(rel);
    m.ID = a.ID;
    m.Private.Kind = std::string(catalogue::kMediaIndexProtected);
    m.Private.AssetID = a.ID;
    m.Private.Facts = a.Private.Facts;
    entries.push_back(m);
    writeIndex();
    return a;
  }
  std::string fetch(const PlaybackSession& session, const std::string& extra = "") {
    return fetchLoopback(ServiceTestAccess::server(*s).Port(), "/play/" + session.Token, extra);
  }

  std::vector<diagnostics::Event> events(const std::string& category = "Playback") {
    auto got = s->ListDeveloperDiagnosticEvents(ctx, {category});
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::vector<diagnostics::Event>{};
  }
  std::vector<std::string> eventNames(const std::string& category = "Playback") {
    std::vector<std::string> names;
    for (const auto& e : events(category)) names.push_back(e.Name);
    return names;
  }
  std::size_t countEvents(const std::string& name, const std::string& category = "Playback") {
    std::size_t n = 0;
    for (const auto& e : events(category)) n += e.Name == name;
    return n;
  }

  // True when an exclusive replacement of the asset takes its lease at once
  // (no reader holds it); when not, the library is locked to let it end.
  bool leaseFree(const std::string& assetID) {
    auto got = std::async(std::launch::async, [&] {
      auto lease = ServiceTestAccess::mediaLeases(*s).acquireReplacement(assetID);
      if (lease) (void)lease->Close();
    });
    if (got.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return true;
    s->Lock();  // closes every reader, so the waiting replacement ends
    got.wait();
    return false;
  }
};

}  // namespace zelvane::library
