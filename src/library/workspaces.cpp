// The External Workspace: the plan and the release of readable copies of
// Secure Mode items into a folder the user chose, the record that
// journals them, and the listing. Every step is checkpointed in the
// workspace record first, so an interrupted release is carried on by
// RecoverWorkspace; the copies are written by the verified restore writer,
// which publishes a name only once its bytes matched the container's own
// digest.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "crypto/crypto.h"
#include "library/assets_open.h"
#include "library/errors.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "library/workload.h"
#include "library/workspaces.h"
#include "paths/paths.h"
#include "restore/cryptofile_container.h"
#include "restore/restore.h"

namespace zelvane::library {

namespace {

// 1 << 20 is 1048576 bytes, so hashPlaintext reads a file in blocks of 1 MiB and its memory use
// does not grow with the file.
constexpr std::size_t kHashBlock = 1 << 20;
// cleanupReleaseTemps compares these with a lower-cased name, so both must stay in lower case or
// nothing would match.
constexpr std::string_view kRestoreTempPrefix = ".zelvane-restore-";
constexpr std::string_view kRestoreTempSuffix = ".restore.tmp";

// Cuts at the last separator of either kind, so "a\b/c.jpg" gives "c.jpg". A name that ends in a
// separator gives an empty string.
std::string_view baseName(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool notFound(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return base::Is(err, base::ErrNotExist) || e == ENOENT || e == ENOTDIR;
}

// Tests for overflow before adding, since an unsigned sum would wrap silently. A needed size that
// wrapped to a small number would pass the free space check; here it stops at the largest value.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

localisation::Message keyOnly(std::string_view key) {
  localisation::Message m;
  m.Key = std::string(key);
  return m;
}

// What a caller gets when planning fails before the items are looked at: the destination as it was
// asked for, with the warning already in place.
WorkspacePlan startingPlan(std::string_view destination) {
  WorkspacePlan plan;
  plan.Destination = std::string(destination);
  plan.Warning = std::string(kWorkspacePlanWarning);
  plan.WarningIdentity = keyOnly(kWorkspacePlanWarningKey);
  return plan;
}

}  // namespace

// ---- Records ----

void to_json(nlohmann::ordered_json& j, const WorkspaceProgress& p) {
  j = nlohmann::ordered_json{{"workspaceId", p.WorkspaceID}, {"operation", p.Operation}, {"phase", p.Phase},
                             {"detail", p.Detail}};
  // Written between "detail" and "currentName" because the ordered JSON keeps the order of
  // insertion. The field is left out when there is no message.
  if (p.DetailMessage) j["detailMessage"] = *p.DetailMessage;
  j["currentName"] = p.CurrentName;
  j["fileIndex"] = p.FileIndex;
  j["fileTotal"] = p.FileTotal;
  j["filesCompleted"] = p.FilesCompleted;
  j["bytesProcessed"] = p.BytesProcessed;
  j["bytesTotal"] = p.BytesTotal;
  j["overallProgress"] = p.OverallProgress;
}

void to_json(nlohmann::ordered_json& j, const WorkspacePlan& p) {
  j = nlohmann::ordered_json{{"destination", p.Destination}, {"requiredBytes", p.RequiredBytes},
                             {"freeBytes", p.FreeBytes}, {"canProceed", p.CanProceed}};
  // Created as an array first, so a plan without items is written as [] and not as null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const WorkspacePlanItem& i : p.Items) {
    items.push_back({{"assetId", i.AssetID}, {"name", i.Name}, {"relativePath", i.RelativePath}, {"size", i.Size},
                     {"collision", i.Collision}});
  }
  j["items"] = std::move(items);
  j["collisions"] = p.Collisions.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(p.Collisions);
  j["warning"] = p.Warning;
  if (p.WarningIdentity) j["warningIdentity"] = *p.WarningIdentity;
}

void to_json(nlohmann::ordered_json& j, const WorkspaceView& v) {
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"state", v.State},
                             {"rootPath", v.RootPath},
                             {"createdUnixMs", v.CreatedUnixMs},
                             {"updatedUnixMs", v.UpdatedUnixMs},
                             {"filesTotal", v.FilesTotal},
                             {"filesReleased", v.FilesReleased},
                             {"needsRecovery", v.NeedsRecovery},
                             {"plaintextWarning", v.PlaintextWarning}};
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const WorkspaceEntryView& e : v.Entries) {
    entries.push_back({{"id", e.ID},
                       {"assetId", e.AssetID},
                       {"name", e.Name},
                       {"relativePath", e.RelativePath},
                       {"size", e.Size},
                       {"classification", e.Classification},
                       {"released", e.Released},
                       {"complete", e.Complete}});
  }
  j["entries"] = std::move(entries);
}

// Builds the view from the record alone and does not look at the disk, so it can also describe a
// run that has just failed.
WorkspaceView workspaceView(const workspace::Record& record) {
  WorkspaceView v;
  v.ID = record.ID;
  v.State = record.State;
  v.RootPath = record.Manifest.RootPath;
  v.CreatedUnixMs = record.CreatedUnixMS;
  v.UpdatedUnixMs = record.UpdatedUnixMS;
  v.FilesTotal = static_cast<std::int64_t>(record.Manifest.Entries.size());
  // A run sets a later state at its end. A record still in one of these two states therefore
  // belongs to a run that has not finished.
  v.NeedsRecovery = record.State == workspace::kStateReleasing || record.State == workspace::kStateReprotecting;
  v.PlaintextWarning = std::string(kWorkspacePlaintextWarning);
  for (const workspace::Entry& e : record.Manifest.Entries) {
    if (e.Released) ++v.FilesReleased;
    v.Entries.push_back({e.ID, e.AssetID, e.OriginalName, e.RelativePath,
                         e.ObservedSize != 0 ? e.ObservedSize : e.ExpectedSize, e.Classification, e.Released,
                         e.Complete});
  }
  return v;
}

std::string safeWorkspaceRelative(std::string_view relativePath, std::string_view fileName) {
  // The canonical form drops leading separators and refuses volume forms
  // and climbs out of the root, which is every case that falls back here.
  auto canonical = paths::CanonicalRelative(relativePath);
  // "." is the root folder itself and cannot name a file. In that case, and for a refused path,
  // the item goes directly into the root under its base name: "x/y.jpg" becomes "y.jpg".
  if (!canonical.ok() || *canonical == ".") return std::string(baseName(fileName));
  return *canonical;
}

// Maps d of t onto a band that starts at a, is w wide and is capped at c. With 5, 90 and 95, 50 of
// 200 gives floor(0.25 * 90) = 22 and so 27; 200 of 200 gives 95. A total of 0 has nothing to
// divide by and gives c.
std::int64_t workspaceBand(std::int64_t a, std::uint64_t d, std::uint64_t t, std::int64_t w, std::int64_t c) {
  if (t == 0) return c;
  const double part = std::floor(static_cast<double>(d) / static_cast<double>(t) * static_cast<double>(w));
  return std::min(c, a + static_cast<std::int64_t>(part));
}

void workspaceReporter::report(std::string_view phase, std::string_view detail, std::uint64_t done,
                               std::uint64_t bytesTotal, std::int64_t percent, bool fileDone) const {
  // Progress is optional: both a null pointer and an empty function mean that nobody listens.
  if (!emit || !*emit) return;
  WorkspaceProgress p;
  p.WorkspaceID = workspaceID;
  p.Operation = operation;
  p.Phase = std::string(phase);
  p.Detail = std::string(detail);
  p.CurrentName = name;
  p.FileIndex = index;
  p.FileTotal = total;
  // The index counts from 1, so while file 3 is being worked on 2 are complete, and 3 once it is
  // done.
  p.FilesCompleted = fileDone ? index : index - 1;
  p.BytesProcessed = done;
  p.BytesTotal = bytesTotal;
  // Each file has the same weight, whatever its size. File 2 of 4 at 50 percent gives (50 + 100) /
  // 4 = 37.
  std::int64_t overall = total <= 0 ? 0 : (percent + (index - 1) * 100) / total;
  p.OverallProgress = std::clamp<std::int64_t>(overall, 0, 100);
  (*emit)(p);
}

// ---- Files ----

hashedPlaintext hashPlaintext(const base::Context& ctx, const storage::LocalFileStorage& store, std::string_view rel,
                              const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  // The size, digest, device and inode in the result all come from one open handle, so they
  // describe the same file even if its name is given to another one meanwhile. On failure err is
  // set and the other fields must not be used.
  hashedPlaintext out;
  auto f = store.OpenRead(rel);
  if (!f.ok()) {
    // The open refuses links, FIFOs and devices before anything is read.
    out.err = base::Is(f.error(), platform::ErrSymlink) || base::Is(f.error(), platform::ErrNotRegular)
                  ? ErrWorkspaceStorageUnavailable
                  : f.error();
    return out;
  }
  struct stat st {};
  // Checks the opened handle and not the path, and refuses a negative size before it is cast to an
  // unsigned one.
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    (void)f->Close();
    out.err = ErrWorkspaceStorageUnavailable;
    return out;
  }
  const auto statSize = static_cast<std::uint64_t>(st.st_size);
  if (progress) progress(0, statSize);
  crypto::Sha256Hasher hash;
  base::Bytes block(kHashBlock);
  std::uint64_t count = 0;
  for (;;) {
    // Asked once per block, so a cancel takes effect after at most one further read. This exit,
    // like the others below it, wipes the block because it holds readable content.
    if (base::Error e = ctx.Err()) {
      (void)f->Close();
      base::Wipe(block);
      out.err = e;
      return out;
    }
    base::IOResult r = f->Read(block);
    // The bytes are hashed before the error is looked at. A read may return its last bytes
    // together with the end of file, and the other order would drop them.
    if (r.n > 0) {
      hash.Update(base::ByteView(block.data(), r.n));
      count = saturatingAdd(count, r.n);
      if (progress) progress(count, statSize);
    }
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF)) break;
      (void)f->Close();
      base::Wipe(block);
      out.err = r.err;
      return out;
    }
  }
  base::Wipe(block);
  (void)f->Close();
  const crypto::Digest digest = hash.Final();
  std::copy(digest.begin(), digest.end(), out.sha256.begin());
  // The count of bytes really hashed, not the size from fstat, which serves progress alone. A file
  // that grew or shrank while being read is thus reported with the size that belongs to its
  // digest.
  out.size = count;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return out;
}

// Walks the workspace folder and deletes the restore writer's temporary files that an interrupted
// run left behind. They may hold readable content, so a folder that cannot be opened or listed
// ends the walk with an error.
base::Status cleanupReleaseTemps(const std::string& root) {
  auto folder = absoluteFolderPath(root);
  if (!folder.ok()) return ErrWorkspaceStorageUnavailable;
  struct stat rootStat {};
  if (::stat(folder->c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) return ErrWorkspaceStorageUnavailable;
  auto confined = platform::ConfinedRoot::Open(*folder);
  if (!confined.ok()) return ErrWorkspaceStorageUnavailable;
  auto top = confined->OpenDir("");
  if (!top.ok()) return top.error();
  struct stat topStat {};
  if (::fstat(top->fd(), &topStat) != 0) return base::PathErr("stat", *folder, errno);
  // Depth first over native relative folders; a folder on another mount
  // (another device) is left alone, as a link is.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    // The name is moved out before pop_back destroys its slot. Taking the last entry finishes a
    // branch before its neighbours and needs no recursion, however deep the tree is.
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    auto dir = confined->OpenDir(rel);
    if (!dir.ok()) return dir.error();
    auto names = dir->Names();
    if (!names.ok()) return names.error();
    for (const std::string& name : *names) {
      auto info = dir->Lstat(name);
      if (!info.ok()) return info.error();
      const std::string child = rel.empty() ? name : rel + "/" + name;
      // Comes before the folder test so that a link is neither followed nor deleted, whatever it
      // points to.
      if (info->IsSymlink()) continue;
      if (info->IsDir()) {
        if (info->dev == topStat.st_dev) pending.push_back(child);
        continue;
      }
      const std::string lower = base::SimpleLower(name);
      // The prefix has 17 characters and the suffix 12, so a name shorter than 29 cannot be a
      // match. Lower-casing lets a temporary file be found whose name changed its case.
      if (lower.size() >= kRestoreTempPrefix.size() + kRestoreTempSuffix.size() &&
          lower.starts_with(kRestoreTempPrefix) && lower.ends_with(kRestoreTempSuffix)) {
        if (auto st = dir->Remove(name); !st.ok()) {
          return base::Errorf("library: remove abandoned plaintext temporary file: %w", st.error());
        }
      }
    }
  }
  return base::Ok();
}

// Walks down the path one element at a time and tells three cases apart: the exact name, a twin
// that differs in case, or missing. With "Trip/a.jpg" wanted and a folder "trip" present, the
// answer is twin at the first element already. A failure is reported in err.
foldedPresence lookFolded(const std::string& root, std::string_view rel) {
  foldedPresence out;
  auto canonical = storage::CanonicalBelowRoot(rel);
  if (!canonical.ok()) {
    out.err = canonical.error();
    return out;
  }
  auto elements = platform::SplitRelative(paths::ToNative(*canonical));
  if (!elements.ok()) {
    out.err = elements.error();
    return out;
  }
  auto confined = platform::ConfinedRoot::Open(root);
  if (!confined.ok()) {
    out.err = confined.error();
    return out;
  }
  std::string prefix;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const std::string& name = (*elements)[i];
    auto dir = confined->OpenDir(prefix);
    if (!dir.ok()) {
      out.err = dir.error();
      return out;
    }
    // The exact name is tried first; the folder is listed for twins when that lookup finds
    // nothing.
    auto own = dir->Lstat(name);
    if (own.ok()) {
      if (i + 1 == elements->size()) {
        out.kind = foldedPresence::exact;
        out.info = *own;
        return out;
      }
      // An element in the middle of the path must be a real folder. A link is reported as ELOOP
      // and not followed, so the walk cannot leave the root.
      if (!own->IsDir()) {
        out.err = base::PathErr("lstat", dir->PathOf(name), own->IsSymlink() ? ELOOP : ENOTDIR);
        return out;
      }
      prefix = prefix.empty() ? name : prefix + "/" + name;
      continue;
    }
    if (!notFound(own.error())) {
      out.err = own.error();
      return out;
    }
    auto names = dir->Names();
    if (!names.ok()) {
      out.err = names.error();
      return out;
    }
    const std::string fold = paths::FoldName(name);
    for (const std::string& n : *names) {
      if (paths::FoldName(n) == fold) {
        out.kind = foldedPresence::twin;
        return out;
      }
    }
    // Neither the name nor a twin exists at this level, so nothing below it can exist either and
    // the remaining elements need no look.
    return out;
  }
  return out;
}

// ---- Service operations ----

base::Status Service::updateWorkspaceRecord(const base::Context& ctx, workspace::Record& record,
                                            std::string_view state) {
  if (!catalogue) return ErrProfileLocked;
  // Works on a copy: when the catalogue refuses the update, the caller's record keeps its old
  // state, sequence and time.
  workspace::Record next = record;
  next.Sequence = record.Sequence + 1;
  next.State = std::string(state);
  next.UpdatedUnixMS = clock->NowUnixMilli();
  // The old state and sequence go along with the new record, so a record at sequence 4 is written
  // as 5 with 4 named as the one it replaces. The caller's record moves on after the write has
  // succeeded.
  ZV_TRY(catalogue->UpdateWorkspace(ctx, next, record.State, record.Sequence));
  record = std::move(next);
  return base::Ok();
}

void Service::workspaceStepReached(std::string_view point) {
  // Calls a step function if one is set, and does nothing otherwise.
  if (workspaceStep) workspaceStep(point);
}

// Both callers hold mu and have checked the scope before this runs. Collisions and lack of space
// are not errors here: they are noted in the plan and make CanProceed false, while err is for a
// plan that could not be made.
WorkspacePlanOutcome Service::planWorkspaceLocked(const base::Context& ctx, const std::vector<std::string>& assetIDs,
                                                  std::string_view destination) {
  WorkspacePlanOutcome out;
  out.plan = startingPlan(destination);
  if (assetIDs.empty()) {
    out.err = ErrSelectProtectedAsset;
    return out;
  }
  // The folder must be absolute (never resolved against the working
  // folder), exist as a folder, and open as a confined root. It is never
  // created.
  auto folder = absoluteFolderPath(destination);
  if (!folder.ok()) {
    out.err = folder.error();
    return out;
  }
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.err = ErrWorkspaceStorageUnavailable;
    return out;
  }
  auto store = storage::NewLocalFileStorage(*folder);
  if (!store.ok()) {
    out.err = ErrWorkspaceStorageUnavailable;
    return out;
  }
  // From here on the plan names the absolute folder, which ReleaseWorkspace later stores as the
  // root of the workspace.
  out.plan.Destination = *folder;

  // Used once items are being planned: the failure comes back with a blank plan, so half a list is
  // never taken for a whole one.
  auto empty = [&](base::Error err) {
    WorkspacePlanOutcome failed;
    failed.err = std::move(err);
    return failed;
  };
  std::set<std::string> seen;
  std::set<std::string> plannedKeys;
  for (const std::string& id : assetIDs) {
    // A repeated ID is passed over, so a, b, a plans two items and counts their bytes once.
    if (!seen.insert(id).second) continue;
    if (base::Error e = ctx.Err()) return empty(e);
    auto asset = catalogue->GetAsset(ctx, id);
    if (!asset.ok()) return empty(asset.error());
    // An item qualifies when it is encrypted and its mode is not "fast". One item that does not
    // qualify fails the whole plan.
    if (asset->State != catalogue::kAssetEncrypted || asset->Private.ProtectionMode == "fast") {
      return empty(base::Errorf("%w: asset is not protected", ErrSelectProtectedAsset));
    }
    const std::string output = safeWorkspaceRelative(asset->Private.RelativePath, asset->Private.OriginalName);
    if (auto resolved = store->Resolve(output); !resolved.ok()) return empty(resolved.error());
    WorkspacePlanItem item{asset->ID, asset->Private.OriginalName, output, asset->Private.PlaintextSize, false};
    // Two different assets may lead to the same output path. The second one is marked, yet it
    // stays in the list so that the plan shows the whole selection.
    if (!plannedKeys.insert(relativePathKey(output)).second) {
      item.Collision = true;
      out.plan.Collisions.push_back(output + " (duplicate selected name)");
    }
    // A name equal after simple lower-casing counts as taken, as it does
    // for the writer, so a plan that passes here cannot fail midway.
    const foldedPresence there = lookFolded(*folder, output);
    // A place that cannot be inspected counts as taken, because it is not known whether a file
    // would be in the way.
    if (there.err && !notFound(there.err)) {
      item.Collision = true;
      out.plan.Collisions.push_back(output + " (cannot be inspected)");
    } else if (there.kind != foldedPresence::missing) {
      item.Collision = true;
      out.plan.Collisions.push_back(output + " (already exists)");
    }
    // Items with a collision are counted too, so the figure is the need of the whole selection.
    out.plan.RequiredBytes = saturatingAdd(out.plan.RequiredBytes, asset->Private.PlaintextSize);
    out.plan.Items.push_back(std::move(item));
  }
  auto free = workspaceFreeSpace(*folder);
  if (!free.ok()) {
    out.err = ErrWorkspaceStorageUnavailable;
    return out;
  }
  out.plan.FreeBytes = *free;
  // Free space exactly equal to the need is enough. One collision of any kind blocks the plan.
  out.plan.CanProceed = out.plan.Collisions.empty() && out.plan.FreeBytes >= out.plan.RequiredBytes;
  return out;
}

WorkspacePlanOutcome Service::PlanWorkspace(const base::Context& ctx, const std::vector<std::string>& assetIDs,
                                            std::string_view destination) {
  base::MutexLock held(mu);
  if (base::Status st = requireFullScopeLocked(); !st.ok()) return {{}, st.error()};
  return planWorkspaceLocked(ctx, assetIDs, destination);
}

WorkspaceOutcome Service::ReleaseWorkspace(const base::Context& ctx, const std::vector<std::string>& assetIDs,
                                           std::string_view destination, const WorkspaceProgressFunc& progress) {
  // Declared before the lock for two reasons: thumbnail work gives way while this call still waits
  // for mu, and on return the lock is released before the count is lowered.
  criticalWorkGuard critical{beginCriticalMediaWork()};
  base::MutexLock held(mu);
  if (base::Status st = requireFullScopeLocked(); !st.ok()) return {{}, st.error()};
  // Plans again under the same lock that covers the release, so what the user saw in an earlier
  // plan is checked against the folder and catalogue as they are now.
  WorkspacePlanOutcome planned = planWorkspaceLocked(ctx, assetIDs, destination);
  if (planned.err) return {{}, planned.err};
  const WorkspacePlan& plan = planned.plan;
  // Collisions are refused before space, so a plan with both problems reports the collision.
  if (!plan.Collisions.empty()) return {{}, ErrWorkspaceOutputCollision};
  if (plan.FreeBytes < plan.RequiredBytes) return {{}, ErrWorkspaceFreeSpace};

  workspace::Record record;
  record.ID = workspace::NewID();
  record.Sequence = 1;
  record.State = std::string(workspace::kStateReleasing);
  record.CreatedUnixMS = clock->NowUnixMilli();
  record.UpdatedUnixMS = record.CreatedUnixMS;
  record.Manifest.Version = 1;
  record.Manifest.RootPath = plan.Destination;
  // The manifest keeps the size and SHA-256 of each item as the catalogue has them now. A resumed
  // run compares the files with these values.
  for (const WorkspacePlanItem& item : plan.Items) {
    auto asset = catalogue->GetAsset(ctx, item.AssetID);
    if (!asset.ok()) return {{}, asset.error()};
    // The first item with a storage root sets the default; the later ones do not change it.
    if (record.Manifest.DefaultStorageRootID.empty()) record.Manifest.DefaultStorageRootID = asset->StorageRootID;
    workspace::Entry e;
    e.ID = workspace::NewID();
    e.AssetID = asset->ID;
    e.RelativePath = item.RelativePath;
    e.OriginalName = asset->Private.OriginalName;
    e.ExpectedSize = asset->Private.PlaintextSize;
    e.ExpectedSHA256 = asset->Private.PlaintextSHA256;
    e.DestinationStorageRootID = asset->StorageRootID;
    e.PreviousProtected = std::string(kHiddenStore) + "\\" + asset->OpaqueBasename;
    e.Classification = "pending";
    record.Manifest.Entries.push_back(std::move(e));
  }
  // The record is stored before the first readable byte is written, so a run cut short at any
  // later point leaves a manifest to resume from.
  if (base::Status st = catalogue->CreateWorkspace(ctx, record); !st.ok()) return {{}, st.error()};
  base::Status run = resumeWorkspaceRelease(ctx, record, progress);
  // The view goes back even when the run failed, so the caller learns the workspace ID and how
  // many files were released.
  return {workspaceView(record), run.ok() ? base::Error() : run.error()};
}

base::Status Service::resumeWorkspaceRelease(const base::Context& ctx, workspace::Record& record,
                                             const WorkspaceProgressFunc& progress) {
  // Serves a new release and one being carried on alike. Both must be in the releasing state;
  // entries already done are skipped below.
  if (record.State != workspace::kStateReleasing) return ErrWorkspaceState;
  // Old temporary files go first, before this run creates its own in the same folders.
  ZV_TRY(cleanupReleaseTemps(record.Manifest.RootPath));
  const auto n = static_cast<std::int64_t>(record.Manifest.Entries.size());
  for (std::int64_t i = 0; i < n; ++i) {
    if (base::Error e = ctx.Err()) return e;
    workspace::Entry& entry = record.Manifest.Entries[static_cast<std::size_t>(i)];
    const workspaceReporter rep{&progress, record.ID, "release", entry.OriginalName, i + 1, n};
    // Copied by value because updateWorkspaceRecord replaces the whole record, entries included.
    // The reference entry must not be used after that call.
    const std::uint64_t expected = entry.ExpectedSize;
    // The checkpoint is enough here: the file itself is not read again, since the user may have
    // changed it after its release.
    if (entry.Released) {
      rep.report("complete", "Verified plaintext release already committed", expected, expected, 100, true);
      continue;
    }
    rep.report("preparing", "Checking the protected source and workspace destination", 0, expected, 0, false);
    auto store = storage::NewLocalFileStorage(record.Manifest.RootPath);
    if (!store.ok()) return ErrWorkspaceStorageUnavailable;
    ZV_TRY(store->Resolve(entry.RelativePath));

    // The folder is inspected again for each file, because names may have appeared since the plan
    // was made, above all when a run is resumed later.
    const foldedPresence there = lookFolded(store->Root(), entry.RelativePath);
    if (there.err && !notFound(there.err)) return ErrWorkspaceOutputCollision;
    if (there.kind == foldedPresence::twin) return ErrWorkspaceOutputCollision;
    if (there.kind == foldedPresence::exact) {
      // Left by an interrupted run between the writer's rename and the
      // checkpoint: adopted when it is exactly the manifest's content.
      const hashedPlaintext h = hashPlaintext(ctx, *store, entry.RelativePath, nullptr);
      if (h.err || h.size != expected || !base::ConstantTimeEqual(h.sha256, entry.ExpectedSHA256)) {
        // A cancel or timeout while hashing says nothing about the content, so it is passed on as
        // it is and not turned into a collision.
        if (h.err && (base::Is(h.err, base::ErrCanceled) || base::Is(h.err, base::ErrDeadlineExceeded))) return h.err;
        return ErrWorkspaceOutputCollision;
      }
      entry.Released = true;
      ZV_TRY(updateWorkspaceRecord(ctx, record, workspace::kStateReleasing));
      rep.report("complete", "Recovered an already verified plaintext release", h.size, h.size, 100, true);
      continue;
    }

    auto opened = openAsset(ctx, entry.AssetID);
    if (!opened.ok()) return opened.error();
    restore::CryptofileContainer container(*opened->file);
    // The writer may report the full size more than once. The flag lets the step function run for
    // the first of these reports alone.
    bool completeReported = false;
    auto written = restore::ToRootWithProgress(
        &ctx, &container, store->Root(), entry.RelativePath, [&](std::int64_t done, std::int64_t total) {
          // The writer counts in signed numbers. A negative one is raised to 0 before the cast,
          // which would otherwise turn it into a huge value.
          const auto d = static_cast<std::uint64_t>(std::max<std::int64_t>(done, 0));
          const auto t = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
          // Writing fills the band from 5 to 95 percent. 0 belongs to the preparing report and 100
          // to the report after the checkpoint, so no file shows as complete before it is
          // recorded.
          rep.report("releasing", "Authenticating and releasing readable media", d, t,
                     workspaceBand(5, d, t, 90, 95), false);
          if (done == total && !completeReported) {
            completeReported = true;
            workspaceStepReached("release_temp_complete");
          }
        });
    // The handles are closed before the result is examined, so a failed write does not leave them
    // open.
    for (const auto& c : opened->closers) (void)c->Close();
    if (!written.ok()) return written.error();
    workspaceStepReached("release_renamed");
    // The file is also held against the manifest, whose size and digest were taken from the
    // catalogue when the release began. On a mismatch the entry stays unreleased.
    if (static_cast<std::uint64_t>(written->Size) != expected ||
        !base::ConstantTimeEqual(written->SHA256, entry.ExpectedSHA256)) {
      return restore::ErrPlaintextAuthenticationFailed;
    }
    // Set after the rename and the comparison, then saved at once. A run that stops between the
    // rename and this save leaves a finished file, which the exact-name branch above adopts next
    // time.
    entry.Released = true;
    ZV_TRY(updateWorkspaceRecord(ctx, record, workspace::kStateReleasing));
    rep.report("complete", "Readable file verified and tracked", expected, expected, 100, true);
  }
  // Reached when every entry is released; an early return leaves the state at releasing, so the
  // workspace can be resumed.
  ZV_TRY(updateWorkspaceRecord(ctx, record, workspace::kStateUnprotected));
  if (progress) {
    // Built by hand because the reporter speaks for one file at a time, while this last message
    // stands for the whole workspace and names no file.
    WorkspaceProgress last;
    last.WorkspaceID = record.ID;
    last.Operation = "release";
    last.Phase = "complete";
    last.Detail = "Verified external-player workspace is ready and remains unprotected";
    last.DetailMessage = keyOnly("recovery.instruction.verified_external-player_workspace_is_ready_and_remains_unprotected");
    last.FileTotal = n;
    last.FilesCompleted = n;
    last.OverallProgress = 100;
    progress(last);
  }
  return base::Ok();
}

base::Result<std::vector<WorkspaceView>> Service::ListWorkspaces(const base::Context& ctx) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  // The selection is left to the catalogue, which is asked for outstanding workspaces; each record
  // is then turned into a view without touching the disk.
  auto records = catalogue->ListOutstandingWorkspaces(ctx);
  if (!records.ok()) return records.error();
  std::vector<WorkspaceView> out;
  for (const workspace::Record& r : *records) out.push_back(workspaceView(r));
  return out;
}

}  // namespace zelvane::library
