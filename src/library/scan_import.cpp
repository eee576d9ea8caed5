// Folder scan and folder import. A scan walks the folder twice, a fixed
// delay apart, so that a file still being copied in is not offered; an
// import scans again, makes the folder a storage root and drives one Secure
// Mode job per stable file, each deleting its source only once the
// protected copy is verified.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/job_store.h"
#include "jobs/engine.h"
#include "library/facts_ahead.h"
#include "library/import_job.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/service.h"
#include "library/workload.h"
#include "mediafile/capability.h"
#include "scanner/library_scanner.h"

namespace zelvane::library {

namespace {

ScanReport scanView(const std::string& folder, const scanner::ScanResult& scan) {
  ScanReport report;
  report.Root = folder;
  report.Candidates.reserve(scan.Candidates.size());
  for (const scanner::Candidate& c : scan.Candidates) {
    Candidate out;
    out.RelativePath = c.RelativePath;
    out.Status = c.Status;
    if (auto cap = mediafile::ForExtension(lastElement(c.RelativePath))) {
      out.MediaType = cap->MediaType;
      out.MediaFormat = cap->Format;
      out.MediaCapability = cap->Status;
      out.CapabilityNote = cap->Message;
      out.CapabilityNoteIdentity = cap->MessageIdentity;
    }
    out.Size = c.Snapshot.Size;
    out.ModifiedUnixNano = c.Snapshot.ModifiedUnixNano;
    if (out.Status == scanner::StatusSupportedStable) ++report.Stable;
    if (c.Reason == scanner::ReasonInvalidUTF8) ++report.InvalidNames;
    report.Candidates.push_back(std::move(out));
  }
  return report;
}


}  // namespace

void to_json(nlohmann::ordered_json& j, const Candidate& c) {
  j = nlohmann::ordered_json::object();
  j["relativePath"] = c.RelativePath;
  j["status"] = c.Status;
  if (!c.MediaType.empty()) j["mediaType"] = c.MediaType;
  if (!c.MediaFormat.empty()) j["mediaFormat"] = c.MediaFormat;
  if (!c.MediaCapability.empty()) j["mediaCapability"] = c.MediaCapability;
  if (!c.CapabilityNote.empty()) j["capabilityNote"] = c.CapabilityNote;
  if (c.CapabilityNoteIdentity) j["capabilityNoteIdentity"] = *c.CapabilityNoteIdentity;
  j["size"] = c.Size;
}

void to_json(nlohmann::ordered_json& j, const ScanReport& r) {
  j = nlohmann::ordered_json::object();
  j["root"] = r.Root;
  // A list that was never filled is sent as null, as every result list is.
  if (r.Candidates.empty()) {
    j["candidates"] = nullptr;
  } else {
    j["candidates"] = nlohmann::ordered_json::array();
    for (const Candidate& c : r.Candidates) j["candidates"].push_back(c);
  }
  j["stable"] = r.Stable;
  if (r.InvalidNames > 0) j["invalidNames"] = r.InvalidNames;
}

void to_json(nlohmann::ordered_json& j, const ImportFailure& f) {
  j = nlohmann::ordered_json{{"itemId", f.ItemID}, {"errorCode", f.ErrorCode}};
}

void to_json(nlohmann::ordered_json& j, const ImportResult& r) {
  j = nlohmann::ordered_json::object();
  if (r.Imported.empty()) {
    j["imported"] = nullptr;
  } else {
    j["imported"] = nlohmann::ordered_json::array();
    for (const AssetView& v : r.Imported) j["imported"].push_back(v);
  }
  j["scan"] = r.Scan;
  if (r.Failures.empty() && !r.FailuresListed) {
    j["failures"] = nullptr;
  } else {
    j["failures"] = nlohmann::ordered_json::array();
    for (const ImportFailure& f : r.Failures) j["failures"].push_back(f);
  }
  j["incomplete"] = r.Incomplete;
  if (!r.TaskID.empty()) j["taskId"] = r.TaskID;
  if (!r.TaskState.empty()) j["taskState"] = r.TaskState;
}

base::Status Service::markCatalogueDuplicatesLocked(const base::Context& ctx, std::string_view folder,
                                                    ScanReport& report) {
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  auto absolute = absoluteFolderPath(folder);
  if (!absolute.ok()) return absolute.error();

  std::map<std::string, std::string> rootPaths;
  std::unordered_set<std::string> held;
  for (const catalogue::Asset& asset : *assets) {
    // An "error" asset is one whose protection failed: its file was never
    // protected, and counting it would keep the file from being imported
    // again for good.
    if (asset.State == catalogue::kAssetError) continue;
    auto known = rootPaths.find(asset.StorageRootID);
    if (known == rootPaths.end()) {
      auto root = catalogue->GetStorageRoot(ctx, asset.StorageRootID);
      if (!root.ok()) return root.error();
      known = rootPaths.emplace(asset.StorageRootID, root->Path).first;
    }
    // Roots compare exactly, as the file system does.
    if (!pathsEqual(known->second, *absolute)) continue;
    held.insert(pathKey(asset.Private.RelativePath));
  }
  for (Candidate& c : report.Candidates) {
    if (c.Status != scanner::StatusSupportedStable) continue;
    if (!held.contains(pathKey(c.RelativePath))) continue;
    c.Status = std::string(kStatusDuplicateCandidate);
    --report.Stable;
  }
  return base::Ok();
}

base::Result<ScanReport> Service::Scan(const base::Context& ctx, std::string_view folder) {
  std::chrono::nanoseconds delay{};
  {
    base::MutexLock held(mu);
    ZV_TRY(requireFullScopeLocked());
    delay = stableDelay;
  }
  // A relative folder is never walked against the process's own folder.
  if (auto absolute = absoluteFolderPath(folder); !absolute.ok()) return absolute.error();
  const std::string root(folder);
  const scanner::Scanner scan = scanner::NewLibraryScanner();
  const scanner::ScanResult first = scan.Scan(root);
  if (ctx.WaitFor(delay)) return ctx.Err();
  const scanner::ScanResult second = scan.Scan(root, &first.NewSnapshots);
  ScanReport report = scanView(root, second);

  // The library may have been locked and opened in another scope during
  // the walks: the duplicate marks come from every asset, hidden ones too.
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  ZV_TRY(markCatalogueDuplicatesLocked(ctx, folder, report));
  return report;
}

ImportOutcome Service::ImportFolder(const base::Context& ctx, std::string_view folder) {
  return ImportFolderWithProgress(ctx, folder, nullptr);
}

ImportOutcome Service::ImportFolderWithProgress(const base::Context& ctx, std::string_view folder,
                                                const ImportProgressFunc& progress) {
  criticalWorkGuard critical{beginCriticalMediaWork()};
  ImportOutcome out;
  if (progress) {
    ImportProgress p;
    p.Phase = "checking";
    p.Detail = "Rechecking confirmed media before replacement";
    p.DetailMessage = localisation::Presentation("manage_media.instruction.rechecking_confirmed_media_before_replacement");
    progress(p);
  }

  auto scanned = Scan(ctx, folder);
  if (!scanned.ok()) {
    out.err = scanned.error();
    return out;
  }
  std::vector<const Candidate*> files;
  for (const Candidate& c : scanned->Candidates) {
    if (c.Status == scanner::StatusSupportedStable) files.push_back(&c);
  }
  if (files.empty()) {
    out.result.Scan = std::move(*scanned);
    out.err = ErrNoStableMedia;
    return out;
  }
  std::vector<std::pair<std::string, const Candidate*>> ordered;
  ordered.reserve(files.size());
  for (const Candidate* c : files) ordered.emplace_back(base::SimpleLower(c->RelativePath), c);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto sizeOf = [](const Candidate* c) { return static_cast<std::uint64_t>(std::max<std::int64_t>(c->Size, 0)); };
  std::uint64_t budget = 0;
  for (const auto& [key, c] : ordered) budget = saturatingAdd(budget, saturatingMul(sizeOf(c), 4));

  base::MutexLock held(mu);
  // The library may have been locked, or opened in another scope, while
  // the folder was walked.
  if (auto scope = requireFullScopeLocked(); !scope.ok()) {
    out.err = scope.error();
    return out;
  }
  auto root = ensureStorageRootForTaskLocked(ctx, folder, false, "");
  if (!root.ok()) {
    out.err = root.error();
    return out;
  }
  // Marked before the first job and cleared at the end: an import a crash,
  // a kill or a power cut stops leaves the mark, and the next refresh of
  // the root lists the files it never reached for review, with the reason.
  // A cancelled run clears it on its way out (the user stopped it and is
  // told so); any other failure keeps it, as it keeps its job for the next
  // unlock.
  if (auto marked = catalogue->SetFolderImportMark(ctx, root->ID, catalogue::kFolderImportRunning); !marked.ok()) {
    out.err = marked.error();
    return out;
  }
  catalogue::Catalogue& store = *catalogue;
  auto clearMark = [&] { (void)store.ClearFolderImportMark(base::WithoutCancel(ctx), root->ID); };
  struct clearWhenCancelled {
    const base::Context& ctx;
    decltype(clearMark)& clear;
    ~clearWhenCancelled() {
      if (ctx.Err()) clear();
    }
  } cancelled{ctx, clearMark};
  catalogue::CatalogueJobStore jobStore(*catalogue, jobStageDurability);
  jobs::Engine engine(jobStore, *clock);
  out.result.Scan = std::move(*scanned);

  const std::int64_t n = static_cast<std::int64_t>(ordered.size());
  auto factsStore = storage::NewLocalFileStorage(root->Path);
  std::vector<std::string> relatives;
  for (const auto& [key, c] : ordered) relatives.push_back(c->RelativePath);
  sourceFactsAhead::Gather gather;
  if (factsStore.ok()) {
    gather = [this, &ctx, &store = *factsStore](const std::string& rel) { return gatherSourceFacts(ctx, store, rel); };
  }
  sourceFactsAhead ahead(std::move(relatives), std::move(gather));
  std::uint64_t done = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const Candidate& file = *ordered[static_cast<std::size_t>(i)].second;
    if (ctx.Err()) {
      out.err = ctx.Err();
      return out;
    }
    const std::uint64_t size = sizeOf(&file);
    fileProgressReporter reporter{progress, std::string(lastElement(file.RelativePath)), i + 1, n, done, budget};
    reporter.report("preparing", "Preparing one protected replacement", 0, size, 0);

    jobs::Plan plan;
    plan.Version = 1;
    plan.StorageRootID = root->ID;
    plan.SourceRelative = file.RelativePath;
    plan.OriginalName = std::string(lastElement(file.RelativePath));
    plan.SourceSize = size;
    plan.SourceModifiedUnixNano = file.ModifiedUnixNano;
    plan.RetireSource = true;
    auto job = engine.Create(ctx, plan);
    if (!job.ok()) {
      out.err = job.error();
      return out;
    }
    std::optional<gatheredSourceFacts> facts = ahead.take(static_cast<std::size_t>(i));
    processJobOptions options;
    options.facts = facts ? &*facts : nullptr;
    jobOutcome ran = processJobLocked(ctx, engine, *job, &reporter, options);
    if (!ran.ok()) {
      // Only a cancelled run withdraws its job (and only before verified);
      // any other failure leaves it for the resume at the next unlock.
      if (ran.failure == jobFailure::cancelled) (void)cancelJobLocked(ctx, engine, job->ID, root->ID);
      out.err = ran.err;
      return out;
    }
    out.result.Imported.push_back(assetView(ran.asset));
    done = saturatingAdd(done, saturatingMul(size, 4));
  }

  // Every file is protected: nothing is left for a review to list, and the
  // refresh below must not take the run for one cut short.
  clearMark();
  if (auto stored = catalogue->GetStorageRoot(ctx, root->ID); stored.ok()) {
    // A subtitle beside an imported video is taken as when the root is
    // refreshed or checked: protected as the video's child, not left plain.
    // The import itself is done; a subtitle that cannot be taken now stays
    // plain for the next refresh to try.
    std::optional<scanner::ScanResult> walked;
    subtitlePass subtitles = walkAndProtectNewSubtitlesLocked(ctx, *stored, walked);
    if (subtitles.err && ctx.Err()) {
      out.err = subtitles.err;
      return out;
    }
    if (subtitles.err) walked.reset();
    RefreshResult refreshed = refreshRootLocked(ctx, false, *stored, walked ? &*walked : nullptr);
    if (refreshed.err) {
      out.err = refreshed.err;
      return out;
    }
  }
  if (progress) {
    ImportProgress p;
    p.Phase = "complete";
    p.Detail = "All confirmed files are protected and originals retired";
    p.DetailMessage = localisation::Presentation("manage_media.instruction.all_confirmed_files_are_protected_and_originals_retired");
    p.FileTotal = n;
    p.FilesCompleted = n;
    p.OverallProcessed = budget;
    p.OverallTotal = budget;
    progress(p);
  }
  enqueueAutomaticThumbnails(out.result.Imported);
  return out;
}

base::Result<std::vector<std::string>> Service::ListMonitoredFolders(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (sessionScope() == kScopeFamily) return std::vector<std::string>{};
  auto roots = catalogue->ListActiveStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  std::vector<std::string> out;
  for (const catalogue::StorageRoot& r : *roots) {
    // Paths compare exactly on this file system: two roots that differ in
    // letter case are two folders.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& p) { return pathsEqual(p, r.Path); });
    if (!seen) out.push_back(r.Path);
  }
  return out;
}

}  // namespace zelvane::library
