// Builds the logical folder tree for the desktop and for remote sessions,
// and keeps the display names the user gives its folders.
#include "library/logical_folders.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/errors.h"
#include "library/remote_visibility.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "paths/paths.h"
#include "servermode/errors.h"

namespace zelvane::library {
namespace {

// Children are owned through the map, so dropping a root node frees its whole subtree. FileCount
// stays untouched while rows are being placed; finish fills it in once the tree is complete.
struct logicalFolderNode {
  servermode::LogicalFolder folder;
  std::map<std::string, std::unique_ptr<logicalFolderNode>> children;  // by lower-cased name
};

// Sorts, sums and writes the subtree depth-first, parents first.
std::int64_t finish(logicalFolderNode& node, std::vector<servermode::LogicalFolder>& out) {
  std::sort(node.folder.MediaIDs.begin(), node.folder.MediaIDs.end());
  // The position is kept, not a reference, because the recursive calls push more folders into out
  // and may reallocate it. The copy pushed next still lacks its FileCount, which is written
  // through this index once the children are summed.
  const std::size_t at = out.size();
  out.push_back(node.folder);
  std::vector<std::pair<std::string, logicalFolderNode*>> kids;
  for (auto& [lower, child] : node.children) kids.emplace_back(lower, child.get());
  std::sort(kids.begin(), kids.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->folder.ID < b.second->folder.ID;
  });
  std::int64_t total = node.folder.DirectFileCount;
  // Each call returns its subtree's sum to its parent. With Er holding 1 file, Deep 0 and Action
  // 2, the calls return 1, 1 and 3; a root with 2 files of its own then ends at 5.
  for (auto& [lower, child] : kids) total += finish(*child, out);
  out[at].FileCount = total;
  return total;
}

// One ASCII letter and a colon are enough, so "C:c.mp4" matches as well as "C:\c.mp4". The size
// test must come first, since p[1] is read right after it.
bool volumeForm(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

// An empty result means there is no usable override, whether the id has no entry or its stored
// text is blank; the callers then keep the derived name.
std::string overrideName(const catalogue::QUARN7SettingsPrivate& settings, const std::string& id) {
  auto it = settings.FolderDisplayNames.find(id);
  if (it == settings.FolderDisplayNames.end()) return "";
  return std::string(base::TrimSpace(it->second));
}

}  // namespace

logicalRootNameResult logicalRootName(std::string_view rootPath) {
  std::string clean(base::TrimSpace(rootPath));
  // Cleaning drops a trailing slash that would otherwise leave an empty last element:
  // "/media/usb/" becomes "/media/usb" and yields "usb". A bare "/" stays as it is, so nothing
  // follows its slash and the fallback name is used.
  if (!clean.empty() && clean.front() == '/') clean = base::CleanPOSIX(clean);
  const std::size_t slash = clean.find_last_of('/');
  std::string last(base::TrimSpace(slash == std::string::npos ? std::string_view(clean)
                                                               : std::string_view(clean).substr(slash + 1)));
  if (last.empty() || last == "." || last == "\\") return {std::string(kFallbackRootName), true};
  return {last, false};
}

std::optional<std::vector<std::string>> logicalDirectoryParts(std::string_view rel) {
  const std::string_view trimmed = base::TrimSpace(rel);
  // These checks read the text before it is cleaned, and the blank test has to stand first because
  // front() needs at least one character.
  if (trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '\\' || volumeForm(trimmed)) return std::nullopt;
  const std::string clean = paths::WindowsClean(trimmed);
  if (clean == ".") return std::vector<std::string>{};
  // The separator is part of the prefix test, so a folder whose name merely begins with two dots,
  // such as "..old", is still accepted.
  if (clean == ".." || clean.starts_with("..\\")) return std::nullopt;
  // Only the backslash is searched for, which relies on the cleaned path using it throughout.
  // Without one the item lies directly in the root: "a\..\c.mp4" cleans to "c.mp4" and gives an
  // empty list, not none.
  const std::size_t sep = clean.find_last_of('\\');
  if (sep == std::string::npos) return std::vector<std::string>{};
  std::vector<std::string> parts;
  const std::string_view dir = std::string_view(clean).substr(0, sep);
  std::size_t start = 0;
  // For "a\b\c.mp4" dir is "a\b": the pieces are "a" at 0 and "b" at 2, then start becomes 4, past
  // the size of 3, and the loop ends. Setting end to dir.size() for the last piece is what
  // guarantees that exit.
  while (start <= dir.size()) {
    std::size_t end = dir.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = dir.size();
    const std::string_view piece = dir.substr(start, end - start);
    if (piece == "." || piece == "..") return std::nullopt;
    if (!piece.empty()) parts.emplace_back(piece);
    start = end + 1;
  }
  return parts;
}

bool folderItemCounts(std::string_view objectKind, std::string_view rel) {
  // The kind is tested first so that a protected subtitle is excluded whatever its name.
  // Unprotected rows arrive with an empty kind and are judged by extension alone, dot included and
  // lower-cased; a name without a dot counts.
  if (objectKind == "subtitle") return false;
  const std::string_view name = lastElement(rel);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  return !subtitleExtensions.contains(base::SimpleLower(name.substr(dot)));
}

bool validFolderDisplayName(std::string_view name) {
  if (name == "." || name == ".." || !base::ValidUTF8(name)) return false;
  std::size_t count = 0;
  // Length is counted in code points, so 119 letters and one "é" make 121 bytes but pass as 120.
  // The range test refuses 0 to 31 and 127 to 159 along with both slashes. Surrounding blanks are
  // not trimmed here; the caller does that first.
  for (std::size_t i = 0; i < name.size();) {
    const base::DecodedRune r = base::DecodeRune(name, i);
    if (r.rune == '/' || r.rune == '\\' || r.rune <= 31 || (r.rune >= 127 && r.rune <= 159)) return false;
    ++count;
    i += r.width;
  }
  return count >= 1 && count <= 120;
}

// The caller must hold mu. Settings, roots, records and visibility are read up front, then a
// single pass filters the rows and places each in its folder. A failed read ends the build with
// its error, so no partial tree is returned. requestScope matters only when remote is true; local
// calls use the session's scope.
base::Result<logicalTreeBuild> Service::logicalFolderTreeLocked(const base::Context& ctx, bool remote,
                                                                std::string_view requestScope) {
  if (!catalogue) return ErrProfileLocked;
  auto rows = catalogue->ListIndexedMedia(ctx);
  if (!rows.ok()) return rows.error();
  auto roots = catalogue->ListStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  auto records = catalogue->ListFolderRecords(ctx);
  if (!records.ok()) return records.error();
  std::set<std::string> hidden;
  for (const auto& r : *records) {
    // One hidden record is enough to leave out its whole storage root.
    if (r.Private.Hidden) hidden.insert(r.StorageRootID);
  }
  // Stays empty for local calls, which is how the restricted and hidden-root policy below is
  // confined to remote ones.
  std::optional<remoteVisibilityPolicy> policy;
  if (remote) {
    auto p = remoteVisibilityPolicyLocked(ctx);
    if (!p.ok()) return p.error();
    policy = std::move(*p);
  }
  catalogue::FamilyVisibilitySet family = catalogue->FamilyVisibility(ctx);
  if (family.err) return family.err;
  const bool familyScope = remote ? requestScope == kScopeFamily : sessionScope() == kScopeFamily;
  // The empty id is refused outright because unprotected rows carry no AssetID. An entry must also
  // hold true; its mere presence is not enough.
  auto visibleToFamily = [&](const std::string& id) {
    auto it = family.Visible.find(id);
    return !id.empty() && it != family.Visible.end() && it->second;
  };

  // The map points into *roots, so that list must not be changed while the rows are being placed.
  std::unordered_map<std::string, const catalogue::StorageRoot*> rootsByID;
  for (const auto& r : *roots) rootsByID[r.ID] = &r;

  logicalTreeBuild out;
  out.generation = settings->FolderGeneration;
  std::unordered_map<std::string, std::unique_ptr<logicalFolderNode>> rootNodes;
  for (const catalogue::IndexedMedia& row : *rows) {
    const auto& pr = row.Private;
    if (pr.PendingReview || pr.ReviewDismissed || pr.Unavailable) continue;
    if (hidden.contains(row.StorageRootID)) continue;
    if (familyScope && !visibleToFamily(row.ID) && !visibleToFamily(pr.AssetID)) continue;
    if (policy && (policy->hiddenFolderRoots.contains(row.StorageRootID) ||
                   (!policy->allowRestricted && policy->restrictedRoots.contains(row.StorageRootID)))) {
      continue;
    }
    // The generation climbs from the settings' value to the newest stamp among the rows that reach
    // this point. Rows filtered out above don't raise it, but one dropped below for its asset's
    // state still does. The test for a positive stamp keeps a negative one from turning into a
    // huge unsigned number.
    if (row.UpdatedUnixMS > 0 && static_cast<std::uint64_t>(row.UpdatedUnixMS) > out.generation) {
      out.generation = static_cast<std::uint64_t>(row.UpdatedUnixMS);
    }
    std::string kind;
    if (pr.Kind == catalogue::kMediaIndexProtected) {
      auto asset = catalogue->GetAsset(ctx, pr.AssetID);
      if (!asset.ok()) {
        // An index row whose asset no longer exists is skipped, while any other catalogue error
        // fails the whole build.
        if (base::Is(asset.error(), catalogue::ErrNotFound)) continue;
        return asset.error();
      }
      const std::string& st = asset->State;
      if (st == catalogue::kAssetHidden || st == catalogue::kAssetRestored || st == catalogue::kAssetPending ||
          st == catalogue::kAssetError) {
        continue;
      }
      kind = asset->Private.ObjectKind;
    }
    auto root = rootsByID.find(row.StorageRootID);
    if (root == rootsByID.end()) continue;

    // Root nodes are made on the first row that passes the filters, so a root with nothing visible
    // gets no folder.
    auto& rootNode = rootNodes[row.StorageRootID];
    if (!rootNode) {
      auto id = catalogue->FolderIdentity(row.StorageRootID, "");
      if (!id.ok()) return id.error();
      rootNode = std::make_unique<logicalFolderNode>();
      rootNode->folder.ID = *id;
      rootNode->folder.Root = true;
      const logicalRootNameResult name = logicalRootName(root->second->Path);
      if (name.fallback) ++out.fallbackRoots;
      const std::string given = overrideName(*settings, *id);
      rootNode->folder.Name = given.empty() ? name.name : given;
    }
    logicalFolderNode* node = rootNode.get();
    // When the path can't be placed, node still points at the root and the item is listed there.
    if (auto parts = logicalDirectoryParts(pr.RelativePath)) {
      std::string joined;
      for (const std::string& part : *parts) {
        // The identity is taken from the whole path so far, "Action" and then "Action\Deep", so
        // folders of the same name in different places stay distinct.
        joined = joined.empty() ? part : joined + "\\" + part;
        // Lower-casing the key merges "Action" and "action" into one node, which keeps the
        // spelling of the row that created it.
        auto& child = node->children[base::SimpleLower(part)];
        if (!child) {
          auto id = catalogue->FolderIdentity(row.StorageRootID, joined);
          if (!id.ok()) return id.error();
          child = std::make_unique<logicalFolderNode>();
          child->folder.ID = *id;
          child->folder.ParentID = node->folder.ID;
          const std::string given = overrideName(*settings, *id);
          child->folder.Name = given.empty() ? part : given;
          ++out.derivedNodes;
        }
        node = child.get();
      }
    }
    // Every placed row is listed but subtitles aren't counted, so a folder can hold more media ids
    // than its DirectFileCount.
    node->folder.MediaIDs.push_back(row.ID);
    if (folderItemCounts(kind, pr.RelativePath)) {
      ++node->folder.DirectFileCount;
    } else {
      ++out.excludedSidecars;
    }
  }
  // Walking the root list gives the output a definite order, which the unordered rootNodes can't.
  for (const auto& r : *roots) {
    auto it = rootNodes.find(r.ID);
    if (it != rootNodes.end()) finish(*it->second, out.items);
  }
  return out;
}

base::Result<servermode::LogicalFolderTree> Service::ListLogicalFolders(const base::Context& ctx) {
  logicalTreeBuild built;
  {
    // The lock covers only the build; the diagnostic and the result use the local copy after it is
    // released.
    base::MutexLock held(mu);
    auto tree = logicalFolderTreeLocked(ctx, false, "");
    if (!tree.ok()) return tree.error();
    built = std::move(*tree);
  }
  diagnostic("FolderView", "LogicalTreeResolved",
             {{"folderCount", static_cast<std::int64_t>(built.items.size())},
              {"derivedNodes", built.derivedNodes},
              {"fallbackRoots", built.fallbackRoots},
              {"excludedSidecars", built.excludedSidecars}});
  return servermode::LogicalFolderTree{std::move(built.items), built.generation};
}

// The tree is built twice: first to prove that the id names a folder now in it, then to return
// that folder with its new name and counts. The name is checked before the lock is taken, so a bad
// one is refused whatever state the profile is in.
base::Result<servermode::LogicalFolder> Service::RenameLogicalFolder(const base::Context& ctx, std::string_view id,
                                                                     std::string_view name) {
  const std::string trimmed(base::TrimSpace(name));
  if (!validFolderDisplayName(trimmed)) return ErrInvalidSearchRequest;
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  // The pointer leads into the tree passed in, so that tree must outlive its use.
  auto find = [&](const logicalTreeBuild& t) -> const servermode::LogicalFolder* {
    for (const auto& f : t.items) {
      if (f.ID == id) return &f;
    }
    return nullptr;
  };
  auto before = logicalFolderTreeLocked(ctx, false, "");
  if (!before.ok()) return before.error();
  if (!find(*before)) return catalogue::ErrNotFound;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  settings->FolderDisplayNames[std::string(id)] = trimmed;
  // Taken in Unix milliseconds, the same unit as the row stamps it is compared with when the
  // tree's generation is worked out.
  settings->FolderGeneration = static_cast<std::uint64_t>(clock->NowUnixMilli());
  if (auto put = catalogue->PutQUARN7Settings(ctx, *settings); !put.ok()) return put.error();
  auto after = logicalFolderTreeLocked(ctx, false, "");
  if (!after.ok()) return after.error();
  const servermode::LogicalFolder* renamed = find(*after);
  if (!renamed) return catalogue::ErrNotFound;
  diagnostic("FolderView", "DisplayNameOverrideSaved", {{"folderId", std::string(id)}});
  return *renamed;
}

base::Result<servermode::LogicalFolderTree> Service::RemoteLogicalFolders(const base::Context& ctx,
                                                                          std::uint64_t epoch,
                                                                          std::string_view scope) {
  // The request's scope travels with it; one that is missing or unknown
  // never stands for Full.
  if (epoch == 0 || epoch != securityEpoch.load() || (scope != kScopeFull && scope != kScopeFamily)) {
    return servermode::ErrServerRequestUnavailable;
  }
  base::MutexLock held(mu);
  // The epoch is compared again because it may have moved on while this call waited for the lock.
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrServerRequestUnavailable;
  auto tree = logicalFolderTreeLocked(ctx, true, scope);
  // Every build failure becomes the same error, so a remote caller isn't told the cause.
  if (!tree.ok()) return servermode::ErrServerRequestUnavailable;
  return servermode::LogicalFolderTree{std::move(tree->items), tree->generation};
}

}  // namespace zelvane::library
