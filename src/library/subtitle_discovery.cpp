// Subtitle discovery: SRT sidecars dropped next to protected videos are
// matched to their video by name, protected in Secure Mode as its children
// through the persisted import job (which retires the plain file once the
// protected copy is verified), and entered in the root's folder manifest.
#include <algorithm>
#include <optional>
#include <map>
#include <set>
#include <thread>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/job_store.h"
#include "jobs/engine.h"
#include "library/import_job.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "library/subtitle_discovery_seams.h"
#include "library/subtitles.h"
#include "scanner/scanner.h"
#include "storage/storage.h"

namespace zelvane::library {

// Both hooks are plain globals read without a lock, and an empty one tests false: the run then
// uses the catalogue's own job store and calls no step.
std::function<std::unique_ptr<jobs::Store>(jobs::Store& inner)> subtitleJobStoreSeam;
std::function<void(std::string_view point)> subtitleDiscoveryStep;

namespace {

// Ends the whole run, unlike an unsettled file, which is merely passed over.
const base::Error errInsufficientSubtitleSpace =
    base::NewError("library: insufficient free space for the current Secure Mode file");

struct sidecarName {
  std::string dir;   // "" at the root
  std::string name;  // base name
  std::string stem;  // base name without its extension
};

// Cuts at the last separator of either kind and then at the last dot of the name alone, so a dot
// in a folder name does no harm. "Films\Movie.en.srt" gives dir "Films", name "Movie.en.srt" and
// stem "Movie.en"; the language part stays in the stem for the matching to read.
sidecarName splitSidecar(std::string_view rel) {
  sidecarName p;
  const std::size_t sep = rel.find_last_of("\\/");
  p.dir = sep == std::string_view::npos ? std::string() : std::string(rel.substr(0, sep));
  p.name = std::string(sep == std::string_view::npos ? rel : rel.substr(sep + 1));
  const std::size_t dot = p.name.rfind('.');
  p.stem = dot == std::string::npos ? p.name : p.name.substr(0, dot);
  return p;
}

// S + 20 per 4 MiB chunk (rounded up) + 65,728, saturating.
std::uint64_t secureSpaceNeeded(std::uint64_t size) {
  constexpr std::uint64_t chunk = 4 * 1024 * 1024;
  constexpr std::uint64_t max = UINT64_MAX;
  // Rounds up without adding to size first, which could overflow. A 35-byte file is 1 chunk and
  // needs 35 + 20 + 65,728 = 65,783 bytes; one of 5 MiB is 2 chunks and needs 5,242,880 + 40 +
  // 65,728 = 5,308,648.
  const std::uint64_t chunks = size / chunk + (size % chunk != 0 ? 1 : 0);
  std::uint64_t need = size;
  const std::uint64_t tags = chunks > max / 20 ? max : chunks * 20;
  // The limit is tested before each addition: a sum that wrapped round would come out small and
  // pass the free space check.
  need = need > max - tags ? max : need + tags;
  need = need > max - 65728 ? max : need + 65728;
  return need;
}

// A folder named ".zelvane" in any letter case is the hidden store.
bool insideHiddenStore(std::string_view rel) {
  // Only folder parts are compared, so ".ZELVANE\Movie.srt" is inside, while a file that itself
  // bears the name is not. The path must use backslashes, the one separator looked for here.
  std::size_t from = 0;
  for (;;) {
    const std::size_t sep = rel.find('\\', from);
    const std::string_view part = rel.substr(from, sep == std::string_view::npos ? std::string_view::npos : sep - from);
    if (sep == std::string_view::npos) return false;  // the file's own name
    if (base::EqualFold(part, ".zelvane")) return true;
    from = sep + 1;
  }
}

}  // namespace

// A null parent means no match. The pointer leads into the caller's list of assets, which must
// outlive the match and stay where it is.
struct subtitleMatch {
  const catalogue::Asset* parent = nullptr;
  std::string language;
  bool forced = false;
  bool isDefault = false;
};

// The first candidate that fits wins, so the caller puts the longest stems first. Both stems are
// lowered, which makes the match blind to letter case and the returned language lower case.
subtitleMatch matchSubtitleParent(std::string_view rel, const std::vector<const catalogue::Asset*>& candidates) {
  const std::string stem = base::SimpleLower(splitSidecar(rel).stem);
  for (const catalogue::Asset* v : candidates) {
    const std::string vstem = base::SimpleLower(splitSidecar(v->Private.RelativePath).stem);
    if (stem == vstem) return {v, "", false, false};
    // The dot must follow the video's stem directly: "movie.en" fits "movie" and leaves the suffix
    // "en", while "movie2" does not fit. A suffix that does not parse moves on to the next
    // candidate.
    if (stem.size() > vstem.size() && stem.starts_with(vstem) && stem[vstem.size()] == '.') {
      subtitleSuffix s = parseSubtitleSuffix(std::string_view(stem).substr(vstem.size() + 1));
      if (s.ok) return {v, s.language, s.forced, s.isDefault};
    }
  }
  return {};
}

// Works in two halves around one wait: first collect, match and note each file's size and time,
// then look again and run one job per file. On an error the result still carries the count of
// subtitles protected before it.
Service::subtitlePass Service::protectNewSubtitlesLocked(const base::Context& ctx, const catalogue::StorageRoot& root,
                                                         const std::vector<std::string>* walked) {
  subtitlePass out;
  if (!catalogue) {
    out.err = ErrProfileLocked;
    return out;
  }
  // The scanner's walk: confined to the root, links never followed, other
  // mounts and names the canonical form cannot carry left out. It comes
  // first: a root without a new subtitle file needs no read of the assets.
  const auto store = storage::NewLocalFileStorage(root.Path);
  if (!store.ok()) {
    out.err = store.error();
    return out;
  }
  struct found {
    std::string rel;
    subtitleMatch match;
    std::optional<platform::EntryInfo> seen;  // the first look, before the settling time
  };
  std::vector<found> sidecars;
  auto offer = [&](const std::string& rel) {
    if (!insideHiddenStore(rel)) sidecars.push_back({rel, {}, std::nullopt});
  };
  // A null list means walk the root here; an empty one means the caller found nothing, and the run
  // ends without reading the assets or waiting.
  if (walked) {
    for (const std::string& rel : *walked) offer(rel);
  } else {
    const scanner::Scanner walker = scanner::New({std::string(kSubtitleSidecarExtension)}, {});
    for (const scanner::Candidate& c : walker.Scan(root.Path).Candidates) {
      // Files still changing are taken too, since the second look after the wait decides about
      // them.
      if (c.Status == scanner::StatusSupportedStable || c.Status == scanner::StatusSupportedChanging) offer(c.RelativePath);
    }
  }
  if (sidecars.empty()) return out;

  auto listed = catalogue->ListAssets(ctx);
  if (!listed.ok()) {
    out.err = listed.error();
    return out;
  }
  // The video groups and the matches point into this vector, so nothing may be added to it or
  // moved out of it for the rest of the run.
  std::vector<catalogue::Asset> assets = std::move(*listed);
  std::set<std::string> known;
  std::map<std::string, std::vector<const catalogue::Asset*>> videos;  // by folder key
  for (const catalogue::Asset& a : assets) {
    // Restored and hidden assets neither claim their path nor serve as a parent, so a plain file
    // at the path of a restored subtitle can be protected again.
    if (a.StorageRootID != root.ID || a.State == catalogue::kAssetRestored || a.State == catalogue::kAssetHidden) {
      continue;
    }
    // Noted before the tests for a video, so that the paths of protected subtitles count as known
    // as well.
    known.insert(relativePathKey(a.Private.RelativePath));
    if (!a.Private.ObjectKind.empty() && a.Private.ObjectKind != "playable_media") continue;
    if (!base::SimpleLower(a.Private.Facts.MIMEType).starts_with("video/")) continue;
    videos[relativePathKey(splitSidecar(a.Private.RelativePath).dir)].push_back(&a);
  }
  for (auto& [folder, list] : videos) {
    // With "Movie.mkv" and "Movie.en.mkv" side by side, "Movie.en.srt" must meet the longer stem
    // first, or it would become the English subtitle of "Movie". Equal lengths keep the
    // catalogue's order.
    std::stable_sort(list.begin(), list.end(), [](const catalogue::Asset* a, const catalogue::Asset* b) {
      return splitSidecar(a->Private.RelativePath).stem.size() > splitSidecar(b->Private.RelativePath).stem.size();
    });
  }

  std::erase_if(sidecars, [&](const found& f) { return known.contains(relativePathKey(f.rel)); });
  // The order fixes the index in each label, so it must not depend on how the folder was walked.
  std::sort(sidecars.begin(), sidecars.end(), [](const found& a, const found& b) {
    return base::SimpleLower(a.rel) < base::SimpleLower(b.rel);
  });
  std::vector<found> kept;
  for (found& f : sidecars) {
    static const std::vector<const catalogue::Asset*> none;
    auto group = videos.find(relativePathKey(splitSidecar(f.rel).dir));
    f.match = matchSubtitleParent(f.rel, group == videos.end() ? none : group->second);
    if (!f.match.parent) {
      diagnostic("Subtitle", "DiscoverySkipped",
                 {{"rootId", root.ID}, {"relativePath", f.rel}, {"reason", "no_unique_protected_video_match"}});
      continue;
    }
    // A failed look is no error here: the entry stays empty and the file is looked at afresh after
    // the wait.
    if (auto info = store->Lstat(f.rel); info.ok()) f.seen = *info;
    kept.push_back(std::move(f));
  }
  if (kept.empty()) return out;
  // Set before the wait, so a run cancelled during it still reports that it waited. One wait
  // serves all the files.
  out.waited = true;
  if (ctx.WaitFor(stableDelay)) {
    out.err = ctx.Err();
    return out;
  }

  // The engine uses the chosen store and a wrapper may refer to catalogueJobs, so this order of
  // declaration matters: they are destroyed in reverse.
  catalogue::CatalogueJobStore catalogueJobs(*catalogue, jobStageDurability);
  std::unique_ptr<jobs::Store> wrapped = subtitleJobStoreSeam ? subtitleJobStoreSeam(catalogueJobs) : nullptr;
  jobs::Store& jobStore = wrapped ? *wrapped : catalogueJobs;
  std::vector<std::string> addedParents;  // of the subtitles protected in this run
  jobs::Engine engine(jobStore, *clock);
  for (const found& f : kept) {
    if (!confinedRootPath(root.Path, f.rel).ok()) continue;
    // Two looks at the entry itself, never through a link: a file still
    // being written, or one replaced by something else, waits for the next
    // run.
    std::optional<platform::EntryInfo> first = f.seen;
    if (!first) {
      if (auto info = store->Lstat(f.rel); info.ok()) first = *info;
    }
    // Rules out a negative size before it is cast to unsigned below.
    if (!first || !first->IsRegular() || first->size < 0) continue;
    auto second = store->Lstat(f.rel);
    if (!second.ok() || !second->IsRegular() || second->size != first->size ||
        second->modifiedUnixNano != first->modifiedUnixNano) {
      continue;
    }
    // Asked anew for each file, because the jobs before it have changed the free space.
    auto free = workspaceFreeSpace(root.Path);
    if (!free.ok()) {
      out.err = free.error();
      return out;
    }
    // Exactly the needed amount is enough. The check comes before the job is created, so a refusal
    // leaves no unfinished job behind.
    if (*free < secureSpaceNeeded(static_cast<std::uint64_t>(second->size))) {
      out.err = errInsufficientSubtitleSpace;
      return out;
    }
    const catalogue::Asset& parent = *f.match.parent;
    // One more than the parent's subtitles so far: those in the list read at the start, whatever
    // their state, plus those added since. With two from before and one from this run the index is
    // 4.
    int index = 1;
    for (const catalogue::Asset& a : assets) {
      if (a.Private.ObjectKind == "subtitle" && a.Private.ParentAssetID == parent.ID) ++index;
    }
    index += static_cast<int>(std::count(addedParents.begin(), addedParents.end(), parent.ID));
    jobs::Plan plan;
    plan.Version = 1;
    plan.StorageRootID = root.ID;
    plan.SourceRelative = f.rel;
    plan.OriginalName = splitSidecar(f.rel).name;
    plan.SourceSize = static_cast<std::uint64_t>(second->size);
    plan.SourceModifiedUnixNano = second->modifiedUnixNano;
    plan.RetireSource = true;
    plan.ObjectKind = "subtitle";
    plan.ParentAssetID = parent.ID;
    plan.SubtitleLanguage = f.match.language;
    plan.SubtitleLabel = subtitleLabel(f.match.language, f.match.forced, f.match.isDefault, index);
    // Takes the finished label as input, so the label must be set first.
    plan.SubtitleLabelIdentity =
        subtitleLabelIdentity(f.match.language, f.match.forced, f.match.isDefault, index, plan.SubtitleLabel);
    plan.SubtitleFormat = "srt";
    plan.SubtitleForced = f.match.forced;
    plan.SubtitleDefault = f.match.isDefault;
    auto job = engine.Create(ctx, plan);
    if (!job.ok()) {
      out.err = job.error();
      return out;
    }
    jobOutcome ran = processJobLocked(ctx, engine, *job, nullptr);
    if (!ran.ok()) {
      out.err = ran.err;
      return out;
    }
    if (subtitleDiscoveryStep) subtitleDiscoveryStep("job_done");
    // The new asset counts for the next sidecar's index.
    const std::string parentID = parent.ID;
    addedParents.push_back(parentID);
    known.insert(relativePathKey(f.rel));
    // The asset already exists at this point, so a cancel must not stop its manifest entry from
    // being written.
    if (base::Status recorded = recordDiscoveredSubtitleLocked(base::WithoutCancel(ctx), ran.asset); !recorded.ok()) {
      out.err = recorded.error();
      return out;
    }
    diagnostic("Subtitle", "DiscoveredAndProtected",
               {{"assetId", ran.asset.ID}, {"parentAssetId", parentID}, {"format", "srt"}});
    // Counted last: a subtitle whose manifest entry failed is protected but not in the count.
    ++out.protectedCount;
  }
  return out;
}

// Adds or replaces one entry and writes the whole record back, so a repeat for the same asset
// leaves a single entry. The catalogue must be open.
base::Status Service::recordDiscoveredSubtitleLocked(const base::Context& ctx, const catalogue::Asset& asset) {
  auto record = catalogue->GetFolderRecordByRoot(ctx, asset.StorageRootID);
  if (!record.ok()) {
    // A root without a folder record has no manifest to keep, which is no failure.
    if (base::Is(record.error(), catalogue::ErrNotFound)) return base::Ok();
    return record.error();
  }
  catalogue::FolderEntry entry;
  entry.AssetID = asset.ID;
  entry.RelativePath = asset.Private.RelativePath;
  entry.Kind = "subtitle";
  entry.ActualMethod = "secure";
  entry.ParentAssetID = asset.Private.ParentAssetID;
  entry.SubtitleLanguage = asset.Private.SubtitleLanguage;
  entry.SubtitleLabel = asset.Private.SubtitleLabel;
  entry.SubtitleLabelIdentity = asset.Private.SubtitleLabelIdentity;
  entry.SubtitleFormat = asset.Private.SubtitleFormat;
  entry.SubtitleForced = asset.Private.SubtitleForced;
  entry.SubtitleDefault = asset.Private.SubtitleDefault;
  // The size of the plain subtitle, not of its encrypted file.
  entry.Size = asset.Private.PlaintextSize;
  entry.State = "protected";
  auto& entries = record->Private.Entries;
  const std::string key = relativePathKey(entry.RelativePath);
  // A match by path as well as by asset lets a subtitle protected again under a new ID take over
  // the old entry instead of standing beside it.
  auto same = std::find_if(entries.begin(), entries.end(), [&](const catalogue::FolderEntry& e) {
    return e.AssetID == entry.AssetID || relativePathKey(e.RelativePath) == key;
  });
  if (same != entries.end()) {
    *same = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
  // A fully protected folder stays so; from any other state, such as restored, one protected
  // subtitle makes it partially protected.
  if (record->State != catalogue::kFolderFullyProtected) record->State = std::string(catalogue::kFolderPartiallyProtected);
  record->UpdatedUnixMS = clock->NowUnixMilli();
  return catalogue->PutFolderRecord(ctx, std::move(*record));
}

}  // namespace zelvane::library
