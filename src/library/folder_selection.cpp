// Folder selection: the chosen folders as storage-root folders, looked at
// (PrepareFolderSelection), made real (activateFolderSelection) and
// previewed (PlanFolderSelection).
#include "library/folder_selection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "library/root_paths.h"
#include "library/service.h"

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const FolderSelectionResolution& r) {
  j = nlohmann::ordered_json{{"roots", r.Roots}};
}

void to_json(nlohmann::ordered_json& j, const FolderSelectionPlanView& v) {
  // Starting from array() matters: a default-constructed ordered_json is null, so a view without
  // roots would otherwise print null instead of [].
  nlohmann::ordered_json roots = nlohmann::ordered_json::array();
  for (const auto& r : v.Roots) roots.push_back(r);
  j = nlohmann::ordered_json{{"roots", std::move(roots)},          {"requestedMode", v.RequestedMode},
                             {"expectedState", v.ExpectedState},   {"canProtect", v.CanProtect},
                             {"requiredTempBytes", v.RequiredTempBytes}, {"counts", v.Counts}};
}

// Works in two passes: the first checks each path on disk and drops repeats, the second sorts and
// drops nested folders. The first bad path fails the whole call, so callers never get a partial
// list, and a successful result holds at least one root.
base::Result<std::vector<std::string>> normaliseFolderRoots(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : paths) {
    const std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.empty()) continue;
    auto abs = absoluteFolderPath(trimmed);
    if (!abs.ok()) return abs.error();
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder is seen as a link and refused below;
    // stat would report the target and let it through. A path that does not exist fails here with
    // its errno.
    if (::lstat(abs->c_str(), &st) != 0) return base::PathErr("lstat", *abs, errno);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return ErrSelectionNotFolder;
    if (seen.insert(pathKey(*abs)).second) kept.push_back(std::move(*abs));
  }
  // Tested after the loop, so an empty input and one made only of blanks end the same way.
  if (kept.empty()) return ErrEmptySelection;
  // A folder always has a smaller depth than what lies inside it, so this order puts every
  // possible parent first. Equal depths go by lower-cased spelling, and the stable sort leaves
  // "Media" and "media" in the order they were given.
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    const int da = pathDepth(a), db = pathDepth(b);
    if (da != db) return da < db;
    return base::SimpleLower(a) < base::SimpleLower(b);
  });
  std::vector<std::string> out;
  // One pass is enough because parents come first. Given Media/Films, Media and Other, the sort
  // yields Media, Other, Media/Films; the last is inside the kept Media and is dropped.
  for (std::string& p : kept) {
    const bool inside = std::any_of(out.begin(), out.end(), [&](const std::string& k) { return pathWithin(k, p); });
    if (!inside) out.push_back(std::move(p));
  }
  return out;
}

// A root without exclusions gets no entry, so callers must handle a missing key. Repeated
// exclusions are kept as given, and one bad exclusion fails the whole call.
base::Result<std::map<std::string, std::vector<std::string>>> assignFolderExclusions(
    const std::vector<std::string>& roots, const std::vector<std::string>& exclusions) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& raw : exclusions) {
    // Blank and relative exclusions are refused, never resolved against the
    // process's working folder.
    auto abs = absoluteFolderPath(base::TrimSpace(raw));
    if (!abs.ok()) return abs.error();
    // An exclusion equal to a root is not within it and is refused. Roots from
    // normaliseFolderRoots are never nested, so at most one can match; with nested roots the order
    // of the list would decide.
    auto root = std::find_if(roots.begin(), roots.end(), [&](const std::string& r) { return pathWithin(r, *abs); });
    if (root == roots.end()) return ErrExclusionOutsideSelection;
    out[pathKey(*root)].push_back(std::move(*abs));
  }
  return out;
}

// Only reads the catalogue: it works out which roots a selection would lead to, while
// activateFolderSelection creates them.
base::Result<FolderSelectionResolution> Service::PrepareFolderSelection(const base::Context& ctx,
                                                                        const std::vector<std::string>& folders) {
  // Runs before the lock is taken, so disk checks do not hold up other users of mu. It also means
  // a bad path is reported ahead of a locked profile.
  auto first = normaliseFolderRoots(folders);
  if (!first.ok()) return first.error();
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (sessionScope() == kScopeFamily) return ErrFullScopeRequired;
  auto active = catalogue->ListActiveStorageRoots(ctx);
  if (!active.ok()) return active.error();
  std::vector<std::string> replaced;
  for (const std::string& f : *first) {
    // A folder that is, or lies inside, an active root is replaced by that root in the catalogue's
    // spelling. Both tests are needed, since pathWithin does not match a path against itself.
    auto cover = std::find_if(active->begin(), active->end(), [&](const catalogue::StorageRoot& r) {
      return pathsEqual(r.Path, f) || pathWithin(r.Path, f);
    });
    replaced.push_back(cover == active->end() ? f : cover->Path);
  }
  // Replacing can create repeats: with Media active, Media/Films and Media/Music both become
  // Media. The second run merges them and also checks that the active roots put in still exist as
  // folders.
  auto roots = normaliseFolderRoots(replaced);
  if (!roots.ok()) return roots.error();
  FolderSelectionResolution out;
  out.Roots = std::move(*roots);
  // Marks a root that strictly encloses an active one, such as Outer when Outer/Inner is active.
  // PlanFolderSelection looks these keys up, so they must be built with pathKey from the final
  // roots.
  for (const std::string& r : out.Roots) {
    if (std::any_of(active->begin(), active->end(),
                    [&](const catalogue::StorageRoot& a) { return pathWithin(r, a.Path); })) {
      out.promoted.insert(pathKey(r));
    }
  }
  return out;
}

// Holds mu from the catalogue check to the end, as ensureStorageRootForTaskLocked needs. A locked
// profile is therefore reported before a bad path, the reverse of PrepareFolderSelection.
base::Result<FolderSelectionResolution> Service::activateFolderSelection(const base::Context& ctx,
                                                                         const std::vector<std::string>& folders,
                                                                         std::string_view taskID) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto selected = normaliseFolderRoots(folders);
  if (!selected.ok()) return selected.error();
  auto listed = catalogue->ListActiveStorageRoots(ctx);
  if (!listed.ok()) return listed.error();
  std::vector<std::string> ensured;
  std::set<std::string> promoting;
  for (const std::string& f : *selected) {
    // Judged against the list read before the loop, because ensuring an enclosing folder takes the
    // inner root out of the active ones.
    const bool encloses = std::any_of(listed->begin(), listed->end(),
                                      [&](const catalogue::StorageRoot& r) { return pathWithin(f, r.Path); });
    auto root = ensureStorageRootForTaskLocked(ctx, f, true, taskID);
    if (!root.ok()) return root.error();
    // Uses the path that came back, which can differ from f: with Media active, Media/Films yields
    // Media. Keys must match the roots returned below.
    if (encloses) promoting.insert(pathKey(root->Path));
    ensured.push_back(root->Path);
  }
  auto roots = normaliseFolderRoots(ensured);
  if (!roots.ok()) return roots.error();
  return FolderSelectionResolution{std::move(*roots), std::move(promoting)};
}

// Plans each resolved root separately and folds the results into one view. The mode is checked
// first, so a bad mode is reported before any path, lock or scope error. PrepareFolderSelection
// has released mu by the time the loop runs.
base::Result<FolderSelectionPlanView> Service::PlanFolderSelection(const base::Context& ctx,
                                                                   const std::vector<std::string>& folders,
                                                                   const std::vector<std::string>& exclusions,
                                                                   std::string_view mode) {
  if (mode != "fast" && mode != "secure") return ErrInvalidProtectionMode;
  auto resolved = PrepareFolderSelection(ctx, folders);
  if (!resolved.ok()) return resolved.error();
  auto assigned = assignFolderExclusions(resolved->Roots, exclusions);
  if (!assigned.ok()) return assigned.error();
  FolderSelectionPlanView view;
  view.RequestedMode = std::string(mode);
  for (const std::string& root : resolved->Roots) {
    const std::string key = pathKey(root);
    // A named empty list lets the conditional below bind to an existing vector, without copying
    // the exclusions of a root that has some.
    static const std::vector<std::string> none;
    auto own = assigned->find(key);
    auto plan = planFolderWithExclusions(ctx, root, own == assigned->end() ? none : own->second, mode);
    if (!plan.ok()) return plan.error();
    const FolderPlanView& rv = plan->View;
    view.Counts += rv.Counts;
    // A plain sum of unsigned values would wrap on overflow and show a tiny space requirement.
    view.RequiredTempBytes = saturatingAdd(view.RequiredTempBytes, rv.RequiredTempBytes);
    // One root that can be protected is enough for the whole selection. A promoted root also
    // counts when nothing in it is blocked, because its own plan may be empty while promotion is
    // still work to do.
    if (rv.CanProtect || (resolved->promoted.contains(key) && rv.Counts.Blocked == 0)) view.CanProtect = true;
    // The state starts as "FullyProtected" and can only drop: a single root with another state
    // settles it for the selection.
    if (rv.ExpectedState != "FullyProtected") view.ExpectedState = "PartiallyProtected";
    // Must stay last in the loop, as rv refers to the view being moved from.
    view.Roots.push_back(std::move(plan->View));
  }
  return view;
}

}  // namespace zelvane::library
