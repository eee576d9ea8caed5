/*
 * Lists folders for the window's browser and sorts a selection of folders into accepted, rejected
 * and covered ones. Browsing begins with a blank path, which gives the root, the home folder and
 * mounted disks; each path returned can be passed back to list the level below. A selection goes
 * through cleaning, a check on disk, removal of repeats and nested folders, and last a lookup of
 * the storage root that holds it. Later steps compare paths as plain text, so they rely on the
 * cleaning done first. Nothing is kept between calls.
 */
#include "app/folder_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/fs.h"
#include "base/bytes.h"
#include "base/text.h"
#include "platform/volume.h"

namespace zelvane::app {

void to_json(nlohmann::ordered_json& j, const FolderTreeNode& n) {
  j = nlohmann::ordered_json{{"path", n.Path}, {"name", n.Name}, {"expandable", n.Expandable}};
  // The key is written only when true, so a reader must take its absence as false.
  if (n.Unavailable) j["unavailable"] = true;
}

void to_json(nlohmann::ordered_json& j, const FolderSelectionValidation& v) {
  // The three arrays are created up front so that an empty list is sent as [] and not left out or
  // null.
  j = nlohmann::ordered_json{{"roots", nlohmann::ordered_json::array()},
                             {"rejected", nlohmann::ordered_json::array()},
                             {"covered", nlohmann::ordered_json::array()}};
  for (const auto& r : v.Roots) j["roots"].push_back(r);
  for (const auto& r : v.Rejected) j["rejected"].push_back(r);
  for (const auto& c : v.Covered) j["covered"].push_back({{"path", c.Path}, {"root", c.Root}});
}

namespace {

bool isFolderFollowingLinks(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An ordinary folder: the path itself is a directory, not a link to one.
bool isOwnFolder(const std::string& path) {
  // The path must be cleaned first: with a trailing slash, lstat would follow a link and report
  // the folder behind it.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// `inner` lies inside (or is) `outer`; both are clean absolute paths, which
// on Linux compare exactly.
bool within(const std::string& inner, const std::string& outer) {
  // The root needs its own case because it already ends in a slash: for "/home" the character at
  // index 1 is "h", so the test below would fail.
  if (outer == "/") return true;
  // The slash check keeps siblings apart: "/a/Media2" starts with "/a/Media", but its next
  // character is "2". Reading that index is within bounds, since a string that has the prefix and
  // is not equal to it must be longer.
  return inner == outer || (startsWith(inner, outer) && inner[outer.size()] == '/');
}

base::Result<std::string> absoluteClean(std::string_view given) {
  std::string trimmed(base::TrimSpace(given));
  // Blank input is refused before it is made absolute, so it cannot turn into some real folder.
  if (trimmed.empty()) return base::NewError("the path is empty");
  auto abs = base::Absolute(trimmed);
  if (!abs.ok()) return abs.error();
  return base::CleanPOSIX(*abs);
}

}  // namespace

std::vector<FolderTreeNode> ListStartingFolders(const std::string& mountInfo, const std::string& home) {
  std::vector<FolderTreeNode> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& path, std::string name) {
    // The path is marked as seen before it is checked on disk, so each one is probed at most once.
    // If home is also a mounted disk, it keeps its earlier place and is not listed twice. A
    // relative home is dropped.
    if (path.empty() || path[0] != '/' || !seen.insert(path).second) return;
    // Following links: a home folder reached through one is still home.
    if (!isFolderFollowingLinks(path)) return;
    out.push_back({path, std::move(name), true, false});
  };
  add("/", "/");
  if (!home.empty()) {
    std::string h = base::CleanPOSIX(home);
    add(h, base::BaseName(h));
  }
  // Only disks: a network mount's folder can hang on a stat.
  std::vector<std::string> disks;
  for (const auto& m : platform::ParseMountInfo(mountInfo)) {
    if (!startsWith(m.source, "/dev/") || platform::IsNetworkFileSystem(m.fsType)) continue;
    // The trailing slashes limit this to mounts below these folders: a disk mounted at "/mnt"
    // itself does not match, "/mnt/data" does.
    for (std::string_view under : {"/media/", "/mnt/", "/run/media/"}) {
      if (startsWith(m.mountPoint, under)) disks.push_back(m.mountPoint);
    }
  }
  std::sort(disks.begin(), disks.end());
  for (const auto& d : disks) add(d, base::BaseName(d));
  return out;
}

base::Result<std::vector<FolderTreeNode>> ListFolderTree(const std::string& path) {
  if (base::TrimSpace(path).empty()) {
    std::string mounts;
    // If the mount table cannot be read, the text stays empty and the list still offers the root
    // and the home folder.
    if (auto text = base::ReadFileBounded("/proc/self/mountinfo", 64 << 20); text.ok()) mounts = std::string(base::AsString(*text));
    const char* home = std::getenv("HOME");
    return ListStartingFolders(mounts, home ? home : "");
  }
  auto folder = absoluteClean(path);
  if (!folder.ok()) return folder.error();
  base::Fd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return base::PathErr("open", *folder, errno);
  DIR* d = ::fdopendir(dir.get());
  if (!d) return base::PathErr("readdir", *folder, errno);
  // After fdopendir succeeds, the stream owns the descriptor and closedir closes it. Releasing it
  // only now means it is still closed if fdopendir fails, and never closed twice.
  dir.release();
  std::vector<FolderTreeNode> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks the entry up relative to the open folder and without following links. An entry that
    // vanished since it was read fails the call and is skipped, so it does not fail the listing.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Subfolders are not opened to see whether they have children, so a folder marked expandable
    // may turn out to be empty.
    out.push_back({base::JoinPath(*folder, name), name, true, false});
  }
  ::closedir(d);
  std::vector<std::pair<std::string, FolderTreeNode>> keyed;
  keyed.reserve(out.size());
  // Each lower-cased key is computed once, not at every comparison. It is made from the name
  // before the node is moved, as std::move alone moves nothing.
  for (auto& n : out) keyed.emplace_back(base::SimpleLower(n.Name), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (auto& [key, n] : keyed) out.push_back(std::move(n));
  return out;
}

FolderSelectionValidation ValidateFolderSelection(const std::vector<std::string>& paths, const CoveringRoot& covering) {
  FolderSelectionValidation v;
  std::set<std::string> seen;
  std::vector<std::string> candidates;
  for (const auto& given : paths) {
    auto folder = absoluteClean(given);
    if (!folder.ok() || !isOwnFolder(*folder)) {
      // Keeps the caller's own text, spaces included, so it can be matched to what was selected.
      // Repeated rejects are not merged.
      v.Rejected.push_back(given);
      continue;
    }
    if (seen.insert(*folder).second) candidates.push_back(*folder);
  }
  // A parent path is always shorter than the paths inside it, so sorting by length puts it first
  // and one pass is enough: "/m/Films" (8) is accepted before "/m/Films/A" (10) is tested. Equal
  // lengths keep the order given.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> accepted;
  for (const auto& c : candidates) {
    bool inside = std::any_of(accepted.begin(), accepted.end(), [&](const std::string& a) { return within(c, a); });
    if (!inside) accepted.push_back(c);
  }
  for (const auto& a : accepted) {
    std::optional<std::string> root = covering ? covering(a) : std::nullopt;
    // A folder that is itself a storage root goes to Roots; only one strictly inside a root counts
    // as covered. With no covering function, every accepted folder goes to Roots.
    if (root && *root != a) {
      v.Covered.push_back({a, *root});
    } else {
      v.Roots.push_back(a);
    }
  }
  return v;
}

}  // namespace zelvane::app
