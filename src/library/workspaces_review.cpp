// What the user does with a released workspace before taking it back: the
// review that classifies every file against its record (and adopts media
// that appeared in the folder), leaving the copies readable, playing them
// in a separately installed player, and showing the folder.
//
// No link is followed inside the folder: a link planted at an entry's path
// makes the review refuse ("workspace storage is unavailable") until it is
// removed, and the launch leaves it out.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "library/errors.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "library/workspaces.h"
#include "scanner/library_scanner.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

// Counts ENOTDIR as missing too: it comes back when a parent folder in the entry's path has been
// replaced by a plain file, so the copy cannot be there either.
bool reviewNotFound(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return base::Is(err, base::ErrNotExist) || e == ENOENT || e == ENOTDIR;
}

}  // namespace

// The caller holds the service mutex. The record is changed in place entry by entry but stored
// only by the last line, so an early return leaves the stored record as it was.
base::Status Service::reviewWorkspaceLocked(const base::Context& ctx, workspace::Record& record,
                                            const WorkspaceProgressFunc& progress) {
  auto store = storage::NewLocalFileStorage(record.Manifest.RootPath);
  if (!store.ok()) return ErrWorkspaceStorageUnavailable;
  std::set<std::string> known;
  // Entries and scan candidates are compared through the same key function, so a file already on
  // record is not adopted a second time below.
  for (const workspace::Entry& e : record.Manifest.Entries) known.insert(relativePathKey(e.RelativePath));

  const auto n = static_cast<std::int64_t>(record.Manifest.Entries.size());
  for (std::int64_t i = 0; i < n; ++i) {
    if (base::Error e = ctx.Err()) return e;
    workspace::Entry& entry = record.Manifest.Entries[static_cast<std::size_t>(i)];
    const workspaceReporter rep{&progress, record.ID, "review", entry.OriginalName, i + 1, n};
    ZV_TRY(store->Resolve(entry.RelativePath));
    auto info = store->Stat(entry.RelativePath);
    // An error that also matches ErrSymlink must not count as missing. It falls through to the
    // refusal below, because a link at the path says nothing about the user's copy.
    if (!info.ok() && reviewNotFound(info.error()) && !base::Is(info.error(), platform::ErrSymlink)) {
      entry.Classification = "missing";
      // Clears what an earlier review observed, so a missing file does not keep the size and hash
      // of a copy that has gone.
      entry.ObservedSize = 0;
      entry.ObservedSHA256 = {};
      rep.report("classifying", "Readable workspace file is missing; the protected copy will be retained", 0,
                 entry.ExpectedSize, 100, true);
      continue;
    }
    // Stops the whole review for a folder or other non-regular file at an entry's path, and for
    // errors other than not found.
    if (!info.ok() || !info->IsRegular()) return ErrWorkspaceStorageUnavailable;
    const hashedPlaintext h = hashPlaintext(ctx, *store, entry.RelativePath, [&](std::uint64_t d, std::uint64_t t) {
      rep.report("classifying", "Comparing workspace file with its encrypted release manifest", d, t,
                 workspaceBand(0, d, t, 100, 100), false);
    });
    if (h.err) return h.err;
    entry.ObservedSize = h.size;
    entry.ObservedSHA256 = h.sha256;
    // Tested before the hashes: an entry adopted by an earlier review has no asset yet and stays
    // "new" whatever its bytes are now.
    if (entry.AssetID.empty()) {
      // The size is compared first, which settles most edits cheaply; an edit that keeps the
      // length, such as 4000 other bytes for 4000, is caught by the hash.
      entry.Classification = "new";
    } else if (h.size == entry.ExpectedSize && base::ConstantTimeEqual(h.sha256, entry.ExpectedSHA256)) {
      entry.Classification = "unchanged";
    } else {
      entry.Classification = "edited";
    }
    rep.report("classifying", "Workspace file classified as " + entry.Classification, h.size, h.size, 100, true);
  }

  // Media that appeared in the folder and stayed at rest between two walks.
  const scanner::Scanner scan = scanner::NewLibraryScanner();
  scanner::ScanResult first = scan.Scan(store->Root());
  // A context that ends during the pause stops the review before the second walk, and with it
  // before anything is stored.
  if (ctx.WaitFor(stableDelay)) return ctx.Err();
  // The second walk gets the first one's snapshots to compare with; a file still being written
  // should not come out as stable and is left for a later review.
  scanner::ScanResult second = scan.Scan(store->Root(), &first.NewSnapshots);
  for (const scanner::Candidate& c : second.Candidates) {
    if (c.Status != scanner::StatusSupportedStable) continue;
    if (known.contains(relativePathKey(c.RelativePath))) continue;
    ZV_TRY(store->Resolve(c.RelativePath));
    const hashedPlaintext h = hashPlaintext(ctx, *store, c.RelativePath, nullptr);
    if (h.err) return h.err;
    workspace::Entry e;
    e.ID = workspace::NewID();
    e.RelativePath = c.RelativePath;
    e.OriginalName = std::string(lastElement(c.RelativePath));
    // Expected and observed values start out equal, and AssetID stays empty, which is what marks
    // the entry as new from here on. Released is set so that a launch includes the file.
    e.ExpectedSize = h.size;
    e.ObservedSize = h.size;
    e.ExpectedSHA256 = h.sha256;
    e.ObservedSHA256 = h.sha256;
    e.Released = true;
    e.Classification = "new";
    e.DestinationStorageRootID = record.Manifest.DefaultStorageRootID;
    known.insert(relativePathKey(c.RelativePath));
    record.Manifest.Entries.push_back(std::move(e));
  }
  // Sorted only now, after the loops that index and append. Lower-casing puts "Films\new.mkv"
  // after "c.mkv", where a plain byte order would put it first. LaunchWorkspace hands files over
  // in this order.
  std::stable_sort(record.Manifest.Entries.begin(), record.Manifest.Entries.end(),
                   [](const workspace::Entry& a, const workspace::Entry& b) {
                     return base::SimpleLower(a.RelativePath) < base::SimpleLower(b.RelativePath);
                   });
  // Passing the record's own state keeps it, so reviewing a workspace that was left unprotected
  // does not undo that choice.
  return updateWorkspaceRecord(ctx, record, record.State);
}

// Refuses while a release or re-protection is unfinished, since their entries are still being
// worked through. A review that stops midway returns its error together with a view of the
// classifications made so far.
WorkspaceOutcome Service::ReviewWorkspace(const base::Context& ctx, std::string_view id,
                                          const WorkspaceProgressFunc& progress) {
  base::MutexLock held(mu);
  if (base::Status st = requireFullScopeLocked(); !st.ok()) return {{}, st.error()};
  auto record = catalogue->GetWorkspace(ctx, id);
  if (!record.ok()) return {{}, record.error()};
  if (record->State == workspace::kStateReleasing || record->State == workspace::kStateReprotecting) {
    return {workspaceView(*record), ErrWorkspaceState};
  }
  base::Status st = reviewWorkspaceLocked(ctx, *record, progress);
  return {workspaceView(*record), st.ok() ? base::Error() : st.error()};
}

WorkspaceOutcome Service::LeaveWorkspaceUnprotected(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  if (base::Status st = requireFullScopeLocked(); !st.ok()) return {{}, st.error()};
  auto record = catalogue->GetWorkspace(ctx, id);
  if (!record.ok()) return {{}, record.error()};
  // Only the first call writes; repeating it returns the same view without another update. No file
  // is touched, only the state.
  if (record->State == workspace::kStateUnprotected) {
    if (base::Status st = updateWorkspaceRecord(ctx, *record, workspace::kStateLeftUnprotected); !st.ok()) {
      return {{}, st.error()};
    }
  } else if (record->State != workspace::kStateLeftUnprotected) {
    return {workspaceView(*record), ErrWorkspaceState};
  }
  return {workspaceView(*record), {}};
}

// Resolves each released entry to a real path and passes those that are regular files to the
// player. A path that fails to resolve ends the launch, while a file that is merely absent is
// skipped.
base::Status Service::LaunchWorkspace(const base::Context& ctx, std::string_view id, std::string_view executable) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto record = catalogue->GetWorkspace(ctx, id);
  if (!record.ok()) return record.error();
  if (record->State != workspace::kStateUnprotected && record->State != workspace::kStateLeftUnprotected) {
    return ErrWorkspaceState;
  }
  auto store = storage::NewLocalFileStorage(record->Manifest.RootPath);
  if (!store.ok()) return ErrWorkspaceStorageUnavailable;
  std::vector<std::string> files;
  for (const workspace::Entry& e : record->Manifest.Entries) {
    if (!e.Released) continue;
    auto path = store->Resolve(e.RelativePath);
    if (!path.ok()) return path.error();
    // A link at the entry's path is left out, as a missing file is.
    auto info = store->Stat(e.RelativePath);
    if (info.ok() && info->IsRegular()) files.push_back(*path);
  }
  // With nothing left to play, the launcher is not called at all.
  if (files.empty()) return ErrWorkspaceStorageUnavailable;
  if (base::Status st = workspaceLaunch(std::string(executable), files); !st.ok()) {
    return base::Errorf("%w: %v", ErrChooseExternalPlayer, st.error());
  }
  return base::Ok();
}

// Has no state check, so a folder can be shown in the middle of a release as well; a folder that
// is gone is left for the opener to refuse.
base::Status Service::RevealWorkspace(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto record = catalogue->GetWorkspace(ctx, id);
  if (!record.ok()) return record.error();
  return workspaceReveal(record->Manifest.RootPath);
}

}  // namespace zelvane::library
