// The Family Library: its password, and which items and folders a Family
// session may see. Every operation here belongs to the Full Library.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/family_views.h"
#include "library/id_list.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "paths/paths.h"

namespace zelvane::library {

namespace {

// A bulk call resolves every id's group, so its size is bounded.
constexpr std::size_t kMaxFamilyBulkIDs = 500;


// An entry counts as visible when either its own id or its asset's id is marked, so hiding one
// means clearing both. Only the presence of a key matters here, not the value stored with it.
bool entryVisible(const catalogue::IndexedMedia& e, const std::map<std::string, bool>& visible) {
  if (visible.contains(e.ID)) return true;
  return !e.Private.AssetID.empty() && visible.contains(e.Private.AssetID);
}

// The folder a caller names, in the lower-cased canonical form; empty means
// the whole root. A form the root-relative rules refuse matches nothing.
std::optional<std::string> folderIdentity(std::string_view folder) {
  // Keeps two results apart: an empty string selects the whole root, nullopt selects nothing.
  // Blank text and "." both give the empty string.
  std::string_view trimmed = base::TrimSpace(folder);
  if (trimmed.empty()) return std::string();
  auto id = paths::IdentityForm(trimmed);
  if (!id.ok()) return std::nullopt;
  if (*id == ".") return std::string();
  return *id;
}

// Both sides are in the identity form, so case does not matter. The whole root is answered before
// the path is looked at, so it also takes in entries whose path has no such form.
bool inFolder(const catalogue::IndexedMedia& e, std::string_view rootID, const std::string& folder) {
  if (e.StorageRootID != rootID) return false;
  if (folder.empty()) return true;
  auto path = paths::IdentityForm(e.Private.RelativePath);
  if (!path.ok()) return false;
  if (*path == folder) return true;
  // The character after the prefix must be a separator: folder "trips" matches "trips\a.jpg" but
  // not "trips2\a.jpg".
  return path->size() > folder.size() && path->compare(0, folder.size(), folder) == 0 &&
         (*path)[folder.size()] == '\\';
}

}  // namespace

// These overloads are found by the JSON library through the argument's type. An ordered object
// keeps its keys in the order they are written here.
void to_json(nlohmann::ordered_json& j, const FamilyLibrarySettings& s) {
  j = nlohmann::ordered_json{{"enabled", s.Enabled}};
}

void to_json(nlohmann::ordered_json& j, const FamilyBulkResult& r) {
  j = nlohmann::ordered_json::object();
  j["requested"] = r.Requested;
  j["changed"] = r.Changed;
}

void to_json(nlohmann::ordered_json& j, const FamilyFolderResult& r) {
  j = nlohmann::ordered_json::object();
  j["changed"] = r.Changed;
  j["visible"] = r.Visible;
  j["total"] = r.Total;
}

void to_json(nlohmann::ordered_json& j, const FamilyFolderBranchView& v) {
  j = nlohmann::ordered_json::object();
  j["rootId"] = v.RootID;
  j["relativePath"] = v.RelativePath;
  j["name"] = v.Name;
  j["total"] = v.Total;
  j["visible"] = v.Visible;
}

// Inside Service the plain name finds this method, so the type is written with its namespace. A
// stat failure other than a missing file is returned as an error and not read as "off".
base::Result<library::FamilyLibrarySettings> Service::FamilyLibrarySettings() {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  // The credential file alone says whether the Family Library is on.
  struct stat st;
  if (::stat(familyPath.c_str(), &st) == 0) return library::FamilyLibrarySettings{true};
  if (errno == ENOENT) return library::FamilyLibrarySettings{false};
  return base::PathErr("stat", familyPath, errno);
}

base::Result<library::FamilyLibrarySettings> Service::SetFamilyPassword(std::string_view password) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  // The password is copied into a secret buffer, and both the check against the profile and the
  // derivation work from that copy.
  base::SecretBuffer pw = base::SecretBuffer::CopyOf(base::AsBytes(password));
  auto record = readExact(profilePath, profile::kRecordSize);
  if (!record.ok()) return record.error();
  // Refused before the costly derivation of the new credential: a shared
  // password would always open the Full Library.
  if (profile::Unlock(record->view(), pw.view()).ok()) return ErrFamilyPasswordSame;
  auto made = profile::CreateFamilyCredential(pw.view(), wrapParams, nullptr, master);
  if (!made.ok()) return made.error();
  // The credential moves to a secret buffer before the plain result is wiped; the other order
  // would copy wiped bytes.
  base::SecretBuffer credential = base::SecretBuffer::CopyOf(*made);
  base::Wipe(base::MutableByteView(made->data(), made->size()));

  struct stat st;
  // A first password creates the file and a later one replaces it. errno is read straight after
  // the stat, before another call can change it.
  if (::stat(familyPath.c_str(), &st) == 0) {
    ZV_TRY(replaceFile(familyPath, credential.view(), 0600));
  } else if (errno == ENOENT) {
    ZV_TRY(writeExclusive(familyPath, credential.view(), 0600));
  } else {
    return base::PathErr("stat", familyPath, errno);
  }
  return library::FamilyLibrarySettings{true};
}

// Only the credential goes. The visibility marks in the catalogue are left alone, so a password
// set later finds the same items shared.
base::Status Service::DisableFamilyLibrary() {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  // A stale "family.zlv.new" goes first, so no later replace can bring the
  // credential back; missing files are not errors.
  return base::RemoveStateFile(familyPath);
}

// Writes the whole group, the item together with its asset, so the two do not disagree. An id that
// is neither is reported as not found.
base::Status Service::SetAssetFamilyVisible(const base::Context& ctx, std::string_view id, bool visible) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto group = assetFamilyIDsLocked(ctx, id);
  if (!group.ok()) return group.error();
  return catalogue->SetFamilyVisibleBatch(ctx, *group, visible);
}

base::Result<FamilyBulkResult> Service::SetAssetsFamilyVisible(const base::Context& ctx,
                                                               const std::vector<std::string>& ids, bool visible) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  // Duplicates go before the limit is checked, so 600 ids of which 200 are distinct pass, and
  // Requested is then 200.
  const std::vector<std::string> requested = distinctNonEmpty(ids);
  if (requested.size() > kMaxFamilyBulkIDs) return catalogue::ErrInvalidRecord;
  catalogue::FamilyVisibilitySet current = catalogue->FamilyVisibility(ctx);
  if (current.err) return current.err;

  std::vector<std::string> writes;
  int changed = 0;
  // Filled by the first id that names an asset and not an indexed item, then reused, so the index
  // is listed at most once per call.
  std::optional<std::vector<catalogue::IndexedMedia>> index;
  for (const std::string& id : requested) {
    auto group = assetFamilyIDsLocked(ctx, id, &index);
    // The only write comes after the loop, so one unknown id fails the call with nothing changed.
    if (!group.ok()) return group.error();
    // One marked member makes the group count as visible. The marks were read once before the
    // loop, so an item and its asset named in the same call each add to Changed, while their ids
    // are written once.
    const bool now = std::any_of(group->begin(), group->end(),
                                 [&](const std::string& g) { return current.Visible.contains(g); });
    if (now == visible) continue;
    writes.insert(writes.end(), group->begin(), group->end());
    ++changed;
  }
  ZV_TRY(catalogue->SetFamilyVisibleBatch(ctx, distinctNonEmpty(writes), visible));
  return FamilyBulkResult{static_cast<int>(requested.size()), changed};
}

base::Result<FamilyFolderResult> Service::SetFolderFamilyVisible(const base::Context& ctx, std::string_view rootID,
                                                                 std::string_view folder, bool visible) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  // An unknown root is an error, but a folder form that is refused, or one that holds nothing,
  // gives a result of zeros.
  if (!catalogue->GetStorageRoot(ctx, rootID).ok()) return catalogue::ErrNotFound;
  const std::optional<std::string> wanted = folderIdentity(folder);
  auto index = catalogue->ListIndexedMedia(ctx);
  if (!index.ok()) return index.error();

  std::vector<const catalogue::IndexedMedia*> matching;
  std::vector<std::string> writes;
  if (wanted) {
    for (const catalogue::IndexedMedia& e : *index) {
      if (!inFolder(e, rootID, *wanted)) continue;
      // These pointers lead into the index, which is not changed again before they are read below.
      matching.push_back(&e);
      writes.push_back(e.ID);
      // Both ids are written because entryVisible accepts either. An entry without an asset adds
      // an empty id, which is dropped before the write.
      writes.push_back(e.Private.AssetID);
    }
  }
  ZV_TRY(catalogue->SetFamilyVisibleBatch(ctx, distinctNonEmpty(writes), visible));

  // Read again after the write, so Visible reports what the catalogue now holds and not what was
  // asked for.
  catalogue::FamilyVisibilitySet after = catalogue->FamilyVisibility(ctx);
  if (after.err) return after.err;
  FamilyFolderResult out;
  // Both are the number of matching entries, including those that already had the wanted state.
  out.Total = out.Changed = static_cast<int>(matching.size());
  for (const catalogue::IndexedMedia* e : matching) {
    if (entryVisible(*e, after.Visible)) ++out.Visible;
  }
  return out;
}

// Counts each entry once in its root and once in every folder above it: "Trips\2020\a.jpg" adds to
// the root, "Trips\2020" and "Trips". A folder's totals therefore include its subfolders.
base::Result<std::vector<FamilyFolderBranchView>> Service::ListFamilyFolderBranches(const base::Context& ctx) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto index = catalogue->ListIndexedMedia(ctx);
  if (!index.ok()) return index.error();
  catalogue::FamilyVisibilitySet visible = catalogue->FamilyVisibility(ctx);
  if (visible.err) return visible.err;

  struct branch {
    FamilyFolderBranchView view;
    std::string lowerPath;
  };
  // Keyed by root id, a zero byte and the lower-cased folder.
  std::map<std::string, branch> branches;
  // The root itself is the first branch of its entries, named after its
  // folder: a folder imported whole keeps its items directly in the root,
  // and without this branch it could not be shared at all. Its empty
  // relative path is what the folder operation reads as the whole root.
  std::map<std::string, std::string> rootNames;
  // Looks each root up once. The returned reference stays good because a map does not move its
  // elements when others are added.
  auto rootName = [&](const std::string& id) -> const std::string& {
    auto [it, fresh] = rootNames.try_emplace(id);
    if (fresh) {
      mu.AssertHeld();
      auto root = catalogue->GetStorageRoot(ctx, id);
      // A root that cannot be read gives an empty path and not an error, so the listing still goes
      // on.
      const std::string path = root.ok() ? base::CleanPOSIX(root->Path) : std::string();
      const std::string_view name = lastElement(path);
      it->second = name.empty() ? path : std::string(name);
    }
    return it->second;
  };
  for (const catalogue::IndexedMedia& e : *index) {
    // This form goes into the view, and lower-casing is done separately for the key. An entry
    // whose path is refused is counted in no branch, not even its root's.
    auto path = paths::CanonicalRelative(e.Private.RelativePath);
    if (!path.ok()) continue;
    const bool shown = entryVisible(e, visible.Visible);
    {
      std::string key = e.StorageRootID;
      // The zero byte keeps the two parts of the key apart, so the end of a root id cannot be
      // taken for the start of a folder.
      key.push_back('\0');
      auto [it, fresh] = branches.try_emplace(std::move(key));
      if (fresh) {
        it->second.view.RootID = e.StorageRootID;
        it->second.view.Name = rootName(e.StorageRootID);
      }
      ++it->second.view.Total;
      if (shown) ++it->second.view.Visible;
    }
    std::string folder = *path;
    for (;;) {
      // The first cut takes off the file name, and each later one moves up to the parent folder.
      const std::size_t cut = folder.rfind('\\');
      if (cut == std::string::npos) break;  // the root: no branch
      folder.resize(cut);
      if (folder.empty()) break;
      const std::string lower = base::SimpleLower(folder);
      std::string key = e.StorageRootID;
      key.push_back('\0');
      key += lower;
      auto [it, fresh] = branches.try_emplace(std::move(key));
      // Folders that differ only in case share a branch, and the first entry met sets the
      // spelling: "Trips\a.jpg" then "trips\b.jpg" give one "Trips" with a total of 2.
      if (fresh) {
        const std::size_t nameAt = folder.rfind('\\');
        it->second.view.RootID = e.StorageRootID;
        it->second.view.RelativePath = folder;
        it->second.view.Name = nameAt == std::string::npos ? folder : folder.substr(nameAt + 1);
        it->second.lowerPath = lower;
      }
      ++it->second.view.Total;
      if (shown) ++it->second.view.Visible;
    }
  }

  std::vector<branch*> ordered;
  ordered.reserve(branches.size());
  for (auto& [key, b] : branches) ordered.push_back(&b);
  // The empty path puts a root before its folders, and a folder comes before what it contains. A
  // sibling may stand between them: "a", "a b", "a\x".
  std::sort(ordered.begin(), ordered.end(), [](const branch* a, const branch* b) {
    if (a->view.RootID != b->view.RootID) return a->view.RootID < b->view.RootID;
    return a->lowerPath < b->lowerPath;
  });
  std::vector<FamilyFolderBranchView> out;
  out.reserve(ordered.size());
  // Moves the views out of the map, which is not read again.
  for (branch* b : ordered) out.push_back(std::move(b->view));
  return out;
}

}  // namespace zelvane::library
