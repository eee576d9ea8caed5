// The refresh of a storage root's media index: protected objects found
// again and proved, plain supported files listed with their facts, new ones
// flagged for review, and the root's rows replaced in one transaction.
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/large_buffer.h"
#include "base/parallel.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_identity.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "library/error_category.h"
#include "library/keyring.h"
#include "library/import_job.h"
#include "library/leases.h"
#include "library/media_facts.h"
#include "library/remote_open.h"
#include "library/root_paths.h"
#include "library/root_volumes.h"
#include "library/roots_availability.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "library/subtitles.h"
#include "mediafile/capability.h"
#include "mediafile/detect.h"
#include "metaprobe/infer.h"
#include "rootid/rootid.h"
#include "scanner/library_scanner.h"
#include "storage/storage.h"

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const RefreshReport& r) {
  j = nlohmann::ordered_json{{"roots", r.Roots},
                             {"available", r.Available},
                             {"unprotected", r.Unprotected},
                             {"pendingReview", r.PendingReview},
                             {"newlyDiscovered", r.NewlyDiscovered},
                             {"protected", r.Protected},
                             {"missing", r.Missing},
                             {"unsupported", r.Unsupported},
                             {"inaccessible", r.Inaccessible},
                             {"incomplete", r.Incomplete},
                             {"subtitlesProtected", r.SubtitlesProtected}};
}

catalogue::IndexedMedia indexedProtected(const catalogue::Asset& asset) {
  catalogue::IndexedMedia m;
  m.ID = asset.ID;
  m.StorageRootID = asset.StorageRootID;
  m.MetadataVersion = 1;
  auto& p = m.Private;
  const auto& a = asset.Private;
  p.Version = 1;
  p.Kind = std::string(catalogue::kMediaIndexProtected);
  p.AssetID = asset.ID;
  p.RelativePath = a.RelativePath;
  p.OriginalName = a.OriginalName;
  p.Facts = a.Facts;
  p.AudioMetadata = a.AudioMetadata;
  p.BookMetadata = a.BookMetadata;
  p.Size = a.PlaintextSize;
  return m;
}

namespace {

constexpr std::string_view kTriggerManual = "Manual";

bool indexedKind(std::string_view kind) { return kind.empty() || kind == "playable_media"; }

// The platform's MIME type for the lower-cased extension, cut at ";".
std::string extensionMIMEOf(const std::string& name) {
  std::string mime = mediafile::MIMETypeForName(base::SimpleLower(name));
  if (auto pos = mime.find(';'); pos != std::string::npos) mime.resize(pos);
  return mime;
}

// The facts of a plain file, read through one confined descriptor: the
// detection's capability (the extension table's row when the file cannot be
// opened) and the facts inferred from its bytes.
struct plainFacts {
  mediafile::Capability capability;
  metaprobe::ProbeResult probe;
};

plainFacts readPlainFacts(const storage::LocalFileStorage* store, const std::string& rel, const std::string& name,
                          const std::string& extensionMIME) {
  plainFacts facts;
  base::Result<base::File> file = store ? store->OpenRead(rel) : base::Result<base::File>(base::ErrNotExist);
  base::Result<std::int64_t> size = file.ok() ? file->Size() : base::Result<std::int64_t>(file.error());
  if (!size.ok()) {
    if (auto row = mediafile::ForExtension(name)) facts.capability = *row;
    facts.probe.MIMEType = extensionMIME;
    return facts;
  }
  facts.capability = mediafile::DetectReader(&*file, *size, name).capability;
  facts.probe = metaprobe::InferReader(&*file, *size, name);
  if (facts.probe.MIMEType.empty()) facts.probe.MIMEType = extensionMIME;
  return facts;
}

// The entry lies at or below one of the folders or files the scan could not
// read.
bool underUnreadable(const std::vector<std::string>& unreadable, std::string_view rel) {
  for (const std::string& u : unreadable) {
    if (pathsEqual(u, rel) || pathWithin(u, rel)) return true;
  }
  return false;
}

}  // namespace

base::Status Service::verifyKnownAsset(const base::Context& ctx, std::string_view relativePath,
                                       const catalogue::StorageRoot& root, const catalogue::Asset& asset,
                                       keyRingPass* pass) {
  if (base::Error err = ctx.Err()) return err;
  auto full = confinedRootPath(root.Path, relativePath);
  if (!full.ok()) return full.error();
  // Opened beneath the root from a descriptor of it: no link on the way,
  // the object itself included, is followed, and a FIFO never blocks.
  auto opener = [&]() -> base::Result<base::File> {
    if (pass && pass->store) return pass->store->OpenRead(relativePath);
    auto store = storage::NewLocalFileStorage(root.Path);
    if (!store.ok()) return store.error();
    return store->OpenRead(relativePath);
  };
  auto file = opener();
  if (!file.ok()) {
    // A link where the object should be (never followed) is no object
    // either, like a folder or a FIFO.
    if (base::Is(file.error(), platform::ErrNotRegular) || base::Is(file.error(), platform::ErrSymlink)) {
      return ErrProtectedObjectUnavailable;
    }
    return file.error();
  }
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)file->Close();
    return ErrProtectedObjectUnavailable;
  }
  const auto size = static_cast<std::int64_t>(st.st_size);

  if (asset.Private.ProtectionMode == "fast") {
    const auto& recovery = asset.Private.FastRecovery;
    if (!recovery || recovery->Version != 1 || recovery->Regions.empty() ||
        size != static_cast<std::int64_t>(asset.Private.PlaintextSize)) {
      (void)file->Close();
      return fastconceal::ErrFileChanged;
    }
    const fastconceal::RecoveryPlan plan = fastRecoveryPlanForAsset(asset);
    fastconceal::IOCounts counts = fastconceal::VerifyConcealed(&*file, plan);
    (void)file->Close();
    if (counts.err) return counts.err;
    return base::Ok();
  }

  auto opened = openProtectedWithKeyRing(ctx, &*file, size, asset.ID, pass);
  if (!opened.ok()) {
    (void)file->Close();
    return opened.error();
  }
  auto header = opened->file->Header();
  auto want = protectedObjectIDForAsset(asset);
  base::Status result = base::Ok();
  if (!header.ok()) {
    result = header.error();
  } else if (!want.ok() || *want != header->AssetID) {
    result = cryptofile::ErrAuthenticationFailed;
  }
  (void)opened->file->Close();
  (void)file->Close();
  return result;
}

std::optional<std::string> Service::locateProtectedAsset(const base::Context& ctx,
                                                         const std::vector<std::string>& backups,
                                                         const catalogue::StorageRoot& root,
                                                         const catalogue::Asset& asset, keyRingPass* pass) {
  const std::string expected = protectedRelativeForAsset(asset);
  if (!expected.empty() && verifyKnownAsset(ctx, expected, root, asset, pass).ok()) return expected;
  std::vector<std::string> order = backups;
  const std::string opaque = base::SimpleLower(asset.OpaqueBasename);
  std::stable_partition(order.begin(), order.end(),
                        [&](const std::string& p) { return base::SimpleLower(lastElement(p)) == opaque; });
  std::optional<std::string> found;
  for (const std::string& candidate : order) {
    if (!verifyKnownAsset(ctx, candidate, root, asset, pass).ok()) continue;
    // Two objects that both prove to be this asset: neither is trusted.
    if (found) return std::nullopt;
    found = candidate;
  }
  return found;
}

namespace {

// What a refresh reads of the catalogue for one root: its assets and index
// rows, and every tombstone.
struct rootLists {
  std::vector<catalogue::Asset> assets;
  std::vector<catalogue::IndexedMedia> indexed;
  std::vector<catalogue::MediaTombstone> tombstones;
};

base::Status readRootLists(const base::Context& ctx, catalogue::Catalogue& c, std::string_view rootID, rootLists& out) {
  auto assets = c.ListAssetsOfRoot(ctx, rootID);
  if (!assets.ok()) return assets.error();
  out.assets = std::move(*assets);
  auto indexed = c.ListIndexedMediaOfRoot(ctx, rootID);
  if (!indexed.ok()) return indexed.error();
  out.indexed = std::move(*indexed);
  auto tombstones = c.ListMediaTombstones(ctx);
  if (!tombstones.ok()) return tombstones.error();
  out.tombstones = std::move(*tombstones);
  return base::Ok();
}

// The same lists read ahead, while the root is walked, with the
// catalogue's change stamp from before the read: they stand for the
// catalogue as long as the stamp has not moved since (nothing written
// through this connection and no commit by another), and are read again
// otherwise.
struct listsReadAhead {
  base::Result<catalogue::ChangeStamp> stamp = catalogue::ErrNotFound;
  base::Status read = catalogue::ErrNotFound;
  rootLists lists;
};

void readListsAhead(const base::Context& ctx, catalogue::Catalogue& c, std::string_view rootID, listsReadAhead& out) {
  out.stamp = c.Changes(ctx);
  if (out.stamp.ok()) out.read = readRootLists(ctx, c, rootID, out.lists);
}

// The walk a refresh the user asked for takes: the subtitle pass reads the
// side files it lists.
scanner::ScanResult walkWithSubtitles(const catalogue::StorageRoot& root) {
  return scanner::NewLibraryScanner({std::string(kSubtitleSidecarExtension)}).Scan(root.Path);
}

}  // namespace

// One refresh of one root: what its steps share and the result they fill.
// Each step answers false when the refresh ends there (its result set).
class rootRefresh {
public:
  rootRefresh(Service& s, const base::Context& ctx, bool review, const catalogue::StorageRoot& root,
              scanner::ScanResult* walked, listsReadAhead* ahead = nullptr)
      : s(s), c(*s.catalogue), ctx(ctx), review(review), root(root), walked(walked), ahead(ahead) {
    out.report.Roots = 1;
  }

  RefreshResult run() {
    if (folderPresent() && readManaged() && walk() && readCatalogue()) {
      // The ring is copied once for every object proved, and the key links
      // those proofs make are written together whatever the refresh does
      // next. They are bookkeeping: a failed write fails nothing, and the
      // caller's cancellation does not cut it short.
      keys.ring = s.vaultKeyRingCopy();
      // The root's folder is opened once for every proof and plain file.
      if (auto opened = storage::NewLocalFileStorage(root.Path); opened.ok()) {
        if (auto held = opened->Held(); held.ok()) store = std::move(*held);
      }
      keys.store = store ? &*store : nullptr;
      const bool assetsDone = refreshAssets();
      std::vector<catalogue::AssetVaultKeyRecord> links;
      {
        base::MutexLock held(keys.linksMu);
        links = std::move(keys.links);
      }
      bool plainDone = false;
      {
        // The links' write is SQLite's work on one core, while the plain
        // files' facts are read from the files on all of them and touch no
        // catalogue row: the two run side by side, and the write is over
        // before the index is replaced, as when one followed the other.
        std::jthread writingLinks([this, links = std::move(links)]() mutable {
          (void)c.PutAssetVaultKeys(base::WithoutCancel(ctx), std::move(links));
        });
        if (assetsDone) plainDone = indexPlainFiles();
      }
      if (plainDone) replaceIndex();
    }
    return std::move(out);
  }

  // After a run that wrote the index: the root's rows and assets as they
  // were stored.
  std::optional<catalogue::KnownRootRecords> written() const {
    if (!indexWritten) return std::nullopt;
    return catalogue::KnownRootRecords{root.ID, &rows, &assets};
  }

private:
  bool stop(base::Error err) {
    out.err = std::move(err);
    return false;
  }
  bool unavailable() {
    s.mu.AssertHeld();  // a refresh is built and run only under refreshRootLocked's hold
    out = s.markRootUnavailableLocked(ctx, root);
    return false;
  }

  bool folderPresent();
  bool readManaged();
  bool walk();
  bool readCatalogue();
  bool refreshAssets();
  bool indexPlainFiles();
  void fillPlainRow(catalogue::IndexedMedia& row, const scanner::Candidate& cand, const plainFacts& facts,
                    Service::extractedMetadata meta) const;
  void applyReviewRule(catalogue::IndexedMedia& row, const std::string& identity, const catalogue::IndexedMedia* prev,
                       bool restoreTombstone);
  void replaceIndex();

  Service& s;
  catalogue::Catalogue& c;
  const base::Context& ctx;
  const bool review;
  catalogue::StorageRoot root;
  scanner::ScanResult* walked;
  listsReadAhead* ahead;
  RefreshResult out;

  bool managed = false;
  // The root's folder import mark, 0 when it has none.
  std::int64_t importMark = 0;
  scanner::ScanResult scan;
  std::size_t supportedFiles = 0;
  std::vector<std::string> backups, unreadable;
  std::vector<catalogue::Asset> assets;
  std::vector<catalogue::IndexedMedia> indexed;
  std::vector<catalogue::MediaTombstone> tombstones;
  std::unordered_map<std::string, const catalogue::IndexedMedia*> existing, previousProtected;
  std::vector<const catalogue::IndexedMedia*> previousPlain;
  std::unordered_set<std::string> tombstonedAssets;
  std::unordered_map<std::string, std::string> tombstoneReasons;
  Service::keyRingPass keys;
  std::optional<storage::LocalFileStorage> store;

  std::vector<catalogue::IndexedMedia> rows;
  std::unordered_set<std::string> protectedPaths;
  bool indexWritten = false;
};

// The root's folder must be there and be a folder; a root stored as
// unavailable is available again.
bool rootRefresh::folderPresent() {
  struct stat st {};
  if (root.Path.empty() || root.Path.front() != '/' || ::stat(root.Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return unavailable();
  }
  if (root.Unavailable) {
    root.Unavailable = false;
    root.AvailabilityReason = availableReason(root);
    if (auto stored = c.UpdateStorageRoot(ctx, root); !stored.ok()) return stop(stored.error());
  }
  return true;
}

// A root whose folder record asks for protection flags new files even when
// nobody asked to look.
bool rootRefresh::readManaged() {
  if (auto record = c.GetFolderRecordByRoot(ctx, root.ID); record.ok()) {
    managed = record->Private.RequestedMode == "fast" || record->Private.RequestedMode == "secure";
  } else if (!base::Is(record.error(), catalogue::ErrNotFound)) {
    return stop(record.error());
  }
  // An import holds the library's lock from its mark to its end, so a
  // running mark seen here is an import that a crash, a kill or a power
  // cut stopped: the files it never reached are put up for review.
  auto marks = c.ListFolderImportMarks(ctx);
  if (!marks.ok()) return stop(marks.error());
  for (const catalogue::FolderImportMark& m : *marks) {
    if (m.StorageRootID == root.ID) importMark = m.State;
  }
  return true;
}

// The walk. An entry that could not be read (a file that could not be
// examined, a subfolder that could not be listed) keeps the rows it had: a
// transient access error must not drop media, and with it user data.
bool rootRefresh::walk() {
  scan = walked ? std::move(*walked) : scanner::NewLibraryScanner().Scan(root.Path);
  RefreshReport& report = out.report;
  for (const scanner::Candidate& cand : scan.Candidates) {
    if (cand.Status == scanner::StatusMissingStorage) return unavailable();
    if (cand.Status == scanner::StatusUnsupported) {
      report.Unsupported++;
    } else if (cand.Status == scanner::StatusInaccessible || cand.Status == scanner::StatusLinkSkipped) {
      report.Inaccessible++;
      // A name the library cannot carry (with a reason) is never indexed,
      // so only an entry that failed to be read holds rows to keep.
      if (cand.Status == scanner::StatusInaccessible && cand.Reason.empty()) unreadable.push_back(cand.RelativePath);
    } else if (cand.Status == scanner::StatusUnknownBackup) {
      backups.push_back(cand.RelativePath);
    } else if (cand.Status == scanner::StatusSupportedStable || cand.Status == scanner::StatusSupportedChanging) {
      supportedFiles++;
    }
  }
  if (!scan.Candidates.empty()) return true;
  // An empty result is also what a root that cannot be listed gives.
  auto confined = platform::ConfinedRoot::Open(root.Path);
  if (!confined.ok()) return stop(confined.error());
  auto dir = confined->OpenDir("");
  if (!dir.ok()) return stop(dir.error());
  if (auto names = dir->Names(); !names.ok()) return stop(names.error());
  return true;
}

// The root's assets and index rows, and the tombstones, read once, with
// the maps every file and asset is looked up in.
bool rootRefresh::readCatalogue() {
  rootLists lists;
  bool current = false;
  if (ahead && ahead->stamp.ok() && ahead->read.ok()) {
    auto now = c.Changes(ctx);
    current = now.ok() && *now == *ahead->stamp;
  }
  if (current) {
    lists = std::move(ahead->lists);
  } else if (base::Status read = readRootLists(ctx, c, root.ID, lists); !read.ok()) {
    return stop(read.error());
  }
  assets = std::move(lists.assets);
  indexed = std::move(lists.indexed);
  tombstones = std::move(lists.tombstones);

  for (const catalogue::IndexedMedia& row : indexed) {
    if (row.Private.Kind == catalogue::kMediaIndexUnprotected) {
      existing[pathKey(row.Private.RelativePath)] = &row;
      previousPlain.push_back(&row);
    } else {
      previousProtected[row.ID] = &row;
    }
  }
  // Oldest first, so the newest reason wins. A restore and the removal that
  // follows it in one step can share a millisecond: then the removal wins.
  std::unordered_map<std::string, std::int64_t> reasonTimes;
  for (const catalogue::MediaTombstone& t : tombstones) {
    tombstonedAssets.insert(t.Private.AssetID);
    auto [at, added] = reasonTimes.try_emplace(t.Private.MediaIdentity, t.CreatedUnixMS);
    std::string& reason = tombstoneReasons[t.Private.MediaIdentity];
    if (added || t.CreatedUnixMS > at->second || reason == catalogue::kTombstoneCompletedRestore) {
      reason = t.Private.Reason;
      at->second = t.CreatedUnixMS;
    }
  }
  return true;
}

// Every asset of this root looked for and proved; the changed ones stored
// together once all are known.
bool rootRefresh::refreshAssets() {
  RefreshReport& report = out.report;
  auto sought = [&](const catalogue::Asset& asset) {
    return asset.State != catalogue::kAssetHidden && asset.State != catalogue::kAssetRestored &&
           !tombstonedAssets.contains(asset.ID) && asset.State != catalogue::kAssetPending &&
           asset.State != catalogue::kAssetError;
  };
  // Each proof reads and authenticates one object through its own
  // descriptor, so they run side by side; the caller still holds mu for
  // all of them, and what they found is used below in catalogue order.
  std::vector<const catalogue::Asset*> looked;
  for (const catalogue::Asset& asset : assets) {
    if (sought(asset)) looked.push_back(&asset);
  }
  // One place for every row the refresh can write, taken at once and
  // faulted in whole: a row list that grows moves every row it holds each
  // time, and a large one written row by row into fresh memory faults in
  // one small page at a time. Rows carried over from entries that could
  // not be read may need more.
  rows.reserve(looked.size() + supportedFiles + (unreadable.empty() ? 0 : previousPlain.size()));
  // That happens on a thread of its own while the objects are proved.
  std::jthread populating([start = rows.data(), bytes = rows.capacity() * sizeof(catalogue::IndexedMedia)] {
    base::PopulateForWrite(start, bytes);
  });
  std::vector<std::optional<std::string>> places(looked.size());
  base::ParallelFor(looked.size(), [&](std::size_t i) {
    places[i] = s.locateProtectedAsset(ctx, backups, root, *looked[i], &keys);
  }, 0, 16);
  populating.join();

  std::vector<catalogue::Asset> changed;
  std::size_t next = 0;
  for (catalogue::Asset& asset : assets) {
    if (asset.State == catalogue::kAssetHidden || asset.State == catalogue::kAssetRestored) continue;
    if (tombstonedAssets.contains(asset.ID)) continue;
    if (asset.State == catalogue::kAssetPending || asset.State == catalogue::kAssetError) {
      report.Incomplete++;
      continue;
    }
    const std::optional<std::string>& found = places[next++];
    if (!found) {
      if (underUnreadable(unreadable, protectedRelativeForAsset(asset))) {
        // Its folder could not be read this time: it stays as it was.
        protectedPaths.insert(pathKey(asset.Private.RelativePath));
        if (auto prev = previousProtected.find(asset.ID); prev != previousProtected.end()) {
          rows.push_back(*prev->second);
        }
        continue;
      }
      if (asset.State != catalogue::kAssetMissing) {
        asset.State = std::string(catalogue::kAssetMissing);
        asset.UpdatedUnixMS = s.clock->NowUnixMilli();
        changed.push_back(asset);
      }
      report.Missing++;
      continue;
    }
    const std::string target(asset.Private.ProtectionMode == "fast" ? catalogue::kAssetConcealed
                                                                     : catalogue::kAssetEncrypted);
    if (asset.State != target || asset.Private.ProtectedPath != *found) {
      asset.State = target;
      asset.Private.ProtectedPath = *found;
      asset.UpdatedUnixMS = s.clock->NowUnixMilli();
      changed.push_back(asset);
    }
    protectedPaths.insert(pathKey(asset.Private.RelativePath));
    if (indexedKind(asset.Private.ObjectKind)) rows.push_back(indexedProtected(asset));
    report.Protected++;
  }
  if (auto put = c.PutAssets(ctx, std::move(changed)); !put.ok()) return stop(put.error());
  return true;
}

// Plain files, in scan order; rows of unreadable entries carried over in
// their place.
bool rootRefresh::indexPlainFiles() {
  RefreshReport& report = out.report;
  if (!store) {
    if (auto opened = storage::NewLocalFileStorage(root.Path); opened.ok()) store = std::move(*opened);
  }

  // First, in scan order, what each entry gives: rows carried over from an
  // unreadable entry, or a file to index.
  struct plainEntry {
    const catalogue::IndexedMedia* carried = nullptr;
    const scanner::Candidate* cand = nullptr;
    std::string identity;
    const catalogue::IndexedMedia* prev = nullptr;
    bool restoreTombstone = false;
  };
  // The supported files' keys and identities (a keyed hash each), side by
  // side.
  auto supported = [](const scanner::Candidate& cand) {
    return cand.Status == scanner::StatusSupportedStable || cand.Status == scanner::StatusSupportedChanging;
  };
  struct keyed {
    std::string key;
    base::Result<std::string> identity = std::string();
  };
  std::vector<keyed> keys(scan.Candidates.size());
  catalogue::ForEachWithIdentities(c, scan.Candidates.size(), [&](std::size_t i, catalogue::MediaIdentityHasher& ids) {
    const scanner::Candidate& cand = scan.Candidates[i];
    if (!supported(cand)) return;
    keys[i].key = pathKey(cand.RelativePath);
    if (!protectedPaths.contains(keys[i].key)) keys[i].identity = ids.MediaIdentity(root.ID, cand.RelativePath);
  });
  std::vector<plainEntry> entries;
  entries.reserve(supportedFiles);
  for (std::size_t i = 0; i < scan.Candidates.size(); ++i) {
    const scanner::Candidate& cand = scan.Candidates[i];
    if (cand.Status == scanner::StatusInaccessible && cand.Reason.empty()) {
      for (const catalogue::IndexedMedia* prev : previousPlain) {
        const std::string& rel = prev->Private.RelativePath;
        if (protectedPaths.contains(pathKey(rel))) continue;
        if (pathsEqual(cand.RelativePath, rel) || pathWithin(cand.RelativePath, rel)) {
          plainEntry carried;
          carried.carried = prev;
          entries.push_back(std::move(carried));
        }
      }
      continue;
    }
    if (!supported(cand)) continue;
    const std::string& key = keys[i].key;
    if (protectedPaths.contains(key)) continue;
    base::Result<std::string>& identity = keys[i].identity;
    if (!identity.ok()) return stop(identity.error());
    auto prevIt = existing.find(key);
    const catalogue::IndexedMedia* prev = prevIt == existing.end() ? nullptr : prevIt->second;
    // A file restored to a plain file is the user's plain file again: it is
    // listed, but never offered as new. One restored and removed from the
    // library, or unlisted, is not listed until its exclusion is removed.
    bool restoreTombstone = false;
    if (auto t = tombstoneReasons.find(*identity); t != tombstoneReasons.end()) {
      if (t->second != catalogue::kTombstoneCompletedRestore) continue;
      restoreTombstone = true;
    }
    entries.push_back({nullptr, &cand, std::move(*identity), prev, restoreTombstone});
  }

  // The files' own facts, each read through its own descriptor, side by
  // side; the metadata extraction too (image size and orientation, audio
  // tags and book facts, through the extraction the import uses), which
  // touches no service state. Each row is built in its place in the list
  // (taken and faulted in with the protected rows), carried rows copied
  // there too.
  const std::size_t first = rows.size();
  rows.resize(first + entries.size());
  base::ParallelFor(entries.size(), [&](std::size_t i) {
    const plainEntry& e = entries[i];
    if (e.carried) {
      rows[first + i] = *e.carried;
      return;
    }
    const std::string name(lastElement(e.cand->RelativePath));
    const plainFacts facts = readPlainFacts(store ? &*store : nullptr, e.cand->RelativePath, name, extensionMIMEOf(name));
    Service::extractedMetadata meta;
    if (store) meta = s.extractMetadata(ctx, *store, e.cand->RelativePath, facts.capability.MediaType, facts.capability.Format);
    fillPlainRow(rows[first + i], *e.cand, facts, std::move(meta));
  }, 0, 16);

  // Then the review rule and the counts, in scan order.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const plainEntry& e = entries[i];
    catalogue::IndexedMedia& row = rows[first + i];
    if (!e.carried) applyReviewRule(row, e.identity, e.prev, e.restoreTombstone);
    report.Unprotected++;
    if (row.Private.PendingReview) report.PendingReview++;
  }
  return true;
}

// The row of one plain file from its facts and its snapshot; its id, its
// creation time and its review flags are the review rule's.
void rootRefresh::fillPlainRow(catalogue::IndexedMedia& row, const scanner::Candidate& cand, const plainFacts& facts,
                               Service::extractedMetadata meta) const {
  const std::string name(lastElement(cand.RelativePath));
  const std::string extensionMIME = extensionMIMEOf(name);

  row.StorageRootID = root.ID;
  row.MetadataVersion = 1;
  auto& p = row.Private;
  p.Version = 1;
  p.Kind = std::string(catalogue::kMediaIndexUnprotected);
  p.RelativePath = cand.RelativePath;
  p.OriginalName = name;
  p.Facts.MIMEType = !facts.capability.MIMEType.empty() ? facts.capability.MIMEType
               : !facts.probe.MIMEType.empty()    ? facts.probe.MIMEType
                                                  : extensionMIME;
  applyInspectedFacts(p.Facts, facts.capability, facts.probe);
  if (meta.imageWidth != 0) {
    p.Facts.Width = meta.imageWidth;
    p.Facts.Height = meta.imageHeight;
  } else {
    p.Facts.Width = facts.probe.Width;
    p.Facts.Height = facts.probe.Height;
  }
  p.Facts.ImageOrientation = meta.imageOrientation;
  p.AudioMetadata = audioMetadataForCatalogue(meta.audio);
  p.BookMetadata = std::move(meta.book);
  p.Size = static_cast<std::uint64_t>(cand.Snapshot.Size);
  p.ModifiedUnixNano = cand.Snapshot.ModifiedUnixNano;
}

// The review rule of one plain file's row.
void rootRefresh::applyReviewRule(catalogue::IndexedMedia& row, const std::string& identity,
                                  const catalogue::IndexedMedia* prev, bool restoreTombstone) {
  auto& p = row.Private;
  const std::string extension = mediafile::ExtensionOf(p.RelativePath);
  // Every plain file of a root whose import was cut short was meant to be
  // protected: each is listed, whether it was indexed before or not.
  const bool cutShort = importMark == catalogue::kFolderImportRunning;
  const bool look = review || cutShort;
  const bool own = managed || cutShort;
  auto flag = [&](const char* event) {
    p.PendingReview = true;
    p.ReviewDismissed = false;
    p.DetectedUnixMS = s.clock->NowUnixMilli();
    out.report.NewlyDiscovered++;
    s.diagnostic("Library", event, {{"rootId", root.ID}, {"mediaId", identity}, {"extension", extension}});
  };
  if (prev) {
    row.ID = prev->ID;
    row.CreatedUnixMS = prev->CreatedUnixMS;
    const auto& was = prev->Private;
    if (!restoreTombstone && look && (was.ReviewDismissed || (own && !was.PendingReview))) {
      flag("UnprotectedMediaRediscovered");
    } else {
      p.PendingReview = was.PendingReview;
      p.ReviewDismissed = was.ReviewDismissed;
      p.DetectedUnixMS = was.DetectedUnixMS;
    }
  } else if (!restoreTombstone && (look || own)) {
    flag("NewMediaPendingReview");
  }
}

// The root's whole index in one transaction.
void rootRefresh::replaceIndex() {
  const auto written = static_cast<std::int64_t>(rows.size());
  // The rows unchanged since the read keep their stored bytes; the rows
  // are left as written, for the reconciliation that may follow.
  if (auto replaced = c.ReplaceMediaIndexForRootInPlace(ctx, root.ID, rows, &indexed); !replaced.ok()) {
    out.err = replaced.error();
    return;
  }
  indexWritten = true;
  out.report.Available = written;
  // The mark follows the review: once the cut-short files are listed the
  // mark says so (the list tells why they are there), and it goes when
  // none of the root's files waits for review any more. A failed write
  // only repeats this at the next refresh, which flags nothing twice.
  if (importMark != 0) {
    const base::Context steady = base::WithoutCancel(ctx);
    if (out.report.PendingReview == 0) {
      (void)c.ClearFolderImportMark(steady, root.ID);
    } else if (importMark == catalogue::kFolderImportRunning) {
      (void)c.SetFolderImportMark(steady, root.ID, catalogue::kFolderImportCutShort);
    }
  }
}

RefreshResult Service::refreshRootLocked(const base::Context& ctx, bool review, const catalogue::StorageRoot& given,
                                         scanner::ScanResult* walked) {
  RefreshResult out;
  out.report.Roots = 1;
  if (base::Error err = ctx.Err()) {
    out.err = err;
    return out;
  }
  if (!catalogue) {
    out.err = ErrProfileLocked;
    return out;
  }
  return rootRefresh(*this, ctx, review, given, walked).run();
}

Service::subtitlePass Service::walkAndProtectNewSubtitlesLocked(const base::Context& ctx,
                                                                const catalogue::StorageRoot& root,
                                                                std::optional<scanner::ScanResult>& walked) {
  walked = walkWithSubtitles(root);
  subtitlePass subtitles = protectNewSubtitlesLocked(ctx, root, &walked->SideFiles);
  if (subtitles.waited) walked.reset();
  return subtitles;
}

namespace {
void addCounters(RefreshReport& into, const RefreshReport& r) {
  into.Available += r.Available;
  into.Unprotected += r.Unprotected;
  into.PendingReview += r.PendingReview;
  into.NewlyDiscovered += r.NewlyDiscovered;
  into.Protected += r.Protected;
  into.Missing += r.Missing;
  into.Unsupported += r.Unsupported;
  into.Inaccessible += r.Inaccessible;
  into.Incomplete += r.Incomplete;
  into.SubtitlesProtected += r.SubtitlesProtected;
}
}  // namespace

RefreshResult Service::refreshAllLocked(const base::Context& ctx, std::string_view trigger) {
  RefreshResult out;
  const std::string word(trigger);
  diagnostic("Library", word + "ReconciliationStarted");
  if (!catalogue) {
    out.err = ErrProfileLocked;
    return out;
  }
  auto roots = catalogue->ListActiveStorageRoots(ctx);
  if (!roots.ok()) {
    out.err = roots.error();
    return out;
  }
  std::vector<rootid::Volume> volumes;
  if (auto listed = listMountedVolumes(); listed.ok()) {
    volumes = std::move(*listed);
    for (const rootid::Volume& v : volumes) {
      diagnostic("Library", "DriveDetected", {{"mount", v.MountPoint}, {"volumeKind", v.Identity.DriveKind}});
    }
  } else {
    diagnostic("Library", "DriveEnumerationFailed", {{"errorCategory", errorCategory(listed.error())}});
  }

  RefreshReport& report = out.report;
  report.Roots = static_cast<std::int64_t>(roots->size());
  const bool manual = trigger == kTriggerManual;
  for (const catalogue::StorageRoot& listed : *roots) {
    probedRoot probed = reconcileStorageRootLocked(ctx, volumes, listed);
    RefreshResult one;
    if (probed.err) {
      one.err = probed.err;
    } else if (probed.available) {
      subtitlePass subtitles;
      std::optional<scanner::ScanResult> walked;
      if (manual) subtitles = walkAndProtectNewSubtitlesLocked(ctx, probed.root, walked);
      if (subtitles.err) {
        one.err = subtitles.err;
      } else {
        one = refreshRootLocked(ctx, manual, probed.root, walked ? &*walked : nullptr);
        one.report.SubtitlesProtected += subtitles.protectedCount;
      }
    } else {
      one = markRootUnavailableLocked(ctx, probed.root);
    }
    addCounters(report, one.report);
    if (one.err && !base::Is(one.err, base::ErrNotExist)) {
      diagnostic("Library", word + "ReconciliationCompleted",
                 {{"roots", report.Roots},
                  {"available", report.Available},
                  {"unavailable", report.Missing},
                  {"errorCategory", errorCategory(one.err)}});
      out.err = one.err;
      return out;
    }
  }

  auto operations = catalogue->ListIncompleteOperations(ctx);
  if (!operations.ok()) {
    out.err = operations.error();
    return out;
  }
  // A damaged job row counts as incomplete work instead of failing the
  // pass: the start-up refresh must not stop at one bad record.
  auto jobs = catalogue->ListIncompleteJobsSettingAsideUnreadable(ctx);
  if (!jobs.ok()) {
    out.err = jobs.error();
    return out;
  }
  report.Incomplete = static_cast<std::int64_t>(operations->size() + jobs->Records.size() + jobs->Unreadable.size());
  diagnostic("Library", word + "ReconciliationCompleted",
             {{"roots", report.Roots},
              {"available", report.Available},
              {"unavailable", report.Missing},
              {"incomplete", report.Incomplete}});
  return out;
}

RefreshResult Service::RefreshRoot(const base::Context& ctx, std::string_view rootID) {
  // The refresh of refreshRootLocked, kept for its written records (the
  // reconciliation then reads only the other roots), and the walk it may
  // take. Both are declared before the hold, so the memory they own (every
  // row, asset and candidate of the root) is given back after the lock is
  // let go: nobody waiting for the lock waits for that.
  std::optional<rootRefresh> refresh;
  std::optional<scanner::ScanResult> walked;
  listsReadAhead ahead;
  base::MutexLock held(mu);
  RefreshResult out;
  if (!catalogue) {
    out.err = ErrProfileLocked;
    return out;
  }
  if (auto scope = requireFullScopeLocked(); !scope.ok()) {
    out.err = scope.error();
    return out;
  }
  auto root = catalogue->GetStorageRoot(ctx, rootID);
  if (!root.ok()) {
    out.err = root.error();
    return out;
  }
  if (!root->Active) {
    out.err = catalogue::ErrNotFound;
    return out;
  }
  const std::vector<rootid::Volume> volumes = mountedVolumesOrNone();
  probedRoot probed = reconcileStorageRootLocked(ctx, volumes, *root);
  if (probed.err) {
    out.report.Roots = 1;
    out.err = probed.err;
    return out;
  }
  if (!probed.available) return markRootUnavailableLocked(ctx, probed.root);
  {
    // The walk is the file system's work on one thread, and the catalogue
    // reads of the refresh do not depend on it: they are read meanwhile,
    // to be used if nothing is written before the refresh gets to them.
    catalogue::Catalogue& c = *catalogue;
    std::jthread reading([&c, &ctx, &ahead, rootID = probed.root.ID] { readListsAhead(ctx, c, rootID, ahead); });
    walked = walkWithSubtitles(probed.root);
  }
  subtitlePass subtitles = protectNewSubtitlesLocked(ctx, probed.root, &walked->SideFiles);
  if (subtitles.waited) walked.reset();
  if (subtitles.err) {
    out.report.Roots = 1;
    out.report.SubtitlesProtected = subtitles.protectedCount;
    out.err = subtitles.err;
    return out;
  }
  if (base::Error err = ctx.Err()) {
    out.report.Roots = 1;
    out.err = err;
  } else {
    refresh.emplace(*this, ctx, true, probed.root, walked ? &*walked : nullptr, &ahead);
    out = refresh->run();
  }
  out.report.SubtitlesProtected += subtitles.protectedCount;
  if (out.err) return out;
  const std::optional<catalogue::KnownRootRecords> known = refresh->written();
  if (auto reconciled = reconcileActiveMediaReferencesLocked(ctx, known ? &*known : nullptr); !reconciled.ok()) {
    out.err = reconciled.error();
  }
  return out;
}

RefreshResult Service::RefreshAll(const base::Context& ctx) {
  base::MutexLock held(mu);
  RefreshResult out;
  if (!catalogue) {
    out.err = ErrProfileLocked;
    return out;
  }
  if (auto scope = requireFullScopeLocked(); !scope.ok()) {
    out.err = scope.error();
    return out;
  }
  out = refreshAllLocked(ctx, kTriggerManual);
  if (out.err) return out;
  if (auto reconciled = reconcileActiveMediaReferencesLocked(ctx); !reconciled.ok()) out.err = reconciled.error();
  return out;
}

}  // namespace zelvane::library
