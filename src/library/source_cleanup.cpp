/*
 * Removes source folders that have become empty, working inside one root and never deleting a
 * file. One function turns file paths into the list of folders above them, and
 * Service::removeOriginalDirectoriesSafely tries the folders of such a list one by one, recording
 * an event for each. It works in the order given, so a parent can go only if its subfolders come
 * earlier in the list. Links, other mounts and folders with anything left in them stay where they
 * are.
 */
#include "library/source_cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "library/error_category.h"
#include "library/folder_plan.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "paths/paths.h"

namespace zelvane::library {

namespace {

// Guards mountProbe, which is shared by the whole process.
std::mutex probeMu;
std::function<bool(const std::string&)> mountProbe;

// ENOTDIR counts as missing too: a part of the path is not a folder, so nothing can exist below
// it.
bool sourceMissing(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

}  // namespace

namespace testhooks {
// Passing an empty function brings back the real mount check.
void SetMountProbe(std::function<bool(const std::string& path)> probe) {
  std::lock_guard<std::mutex> held(probeMu);
  mountProbe = std::move(probe);
}
}  // namespace testhooks

// A mount that cannot be determined counts as another one, so in doubt the folder is left alone.
bool onAnotherMount(const platform::Dir& parent, const std::string& leaf, const platform::MountKey& rootMount) {
  {
    std::lock_guard<std::mutex> held(probeMu);
    // The probe runs with probeMu held, so it must not call SetMountProbe itself.
    if (mountProbe) return mountProbe(parent.PathOf(leaf));
  }
  auto mount = platform::MountKeyAt(parent.fd(), leaf);
  return !mount.ok() || !(*mount == rootMount);
}

// Walks up from each file and collects each folder on the way, but not the root: "a\b\c.jpg" gives
// "a\b" and then "a", and a file directly in the root gives nothing.
std::vector<std::string> protectedSourceDirectories(const std::vector<std::string>& relativePaths) {
  std::vector<std::string> collected;
  for (const std::string& file : relativePaths) {
    std::string dir = paths::WindowsClean(file);
    for (;;) {
      const std::size_t cut = dir.rfind('\\');
      dir = cut == std::string::npos ? "." : paths::WindowsClean(dir.substr(0, cut));
      if (dir.empty() || dir == "." || dir == "\\") break;
      // Ends the climb at a path that is absolute, leads out of the root or names a drive.
      // "C:\x\y.mp4" becomes "C:\x", whose second character is a colon, so nothing is collected
      // from it.
      if (dir[0] == '\\' || dir == ".." || dir.starts_with("..\\") ||
          (dir.size() >= 2 && dir[1] == ':')) {
        break;
      }
      // Files in the same folder add it again each time, so the list can hold duplicates until it
      // is merged.
      collected.push_back(dir);
    }
  }
  return mergeDirectoryManifest({}, collected);
}

// True as soon as one entry of the walk has a status other than "protected_store"; a walk without
// entries gives false.
bool hasReadableEligibleFiles(const std::string& rootPath) {
  const folderWalk walk = observeFolderTree(rootPath, {});
  for (const auto& [key, o] : walk.entries) {
    if (o.status != "protected_store") return true;
  }
  return false;
}

// Returns true if no listed folder had to be left behind; one that is already gone, or that names
// the root itself, does not count against it. A problem with one folder does not stop the loop, so
// the rest are still tried.
bool Service::removeOriginalDirectoriesSafely(const std::string& rootPath, const std::vector<std::string>& manifest) {
  diagnostic("Protect", "ProtectionCleanupStarted",
             {{"root", rootPath},
              {"candidateDirectories", static_cast<std::int64_t>(manifest.size())},
              {"rootPreserved", true}});
  bool complete = true;
  auto root = platform::ConfinedRoot::Open(rootPath);
  // A failure to open the root is not returned at once but carried along in these results, so each
  // listed folder still gets its own event.
  auto rootDir = root.ok() ? root->OpenDir("") : base::Result<platform::Dir>(root.error());
  auto rootMount = rootDir.ok() ? platform::MountKeyOf(rootDir->fd()) : base::Result<platform::MountKey>(rootDir.error());
  for (const std::string& rel : manifest) {
    // Starts with nothing known and nothing done, and is filled in as the checks proceed. The zero
    // counts mean something only once countsKnown is true.
    diagnostics::Fields considered{{"directory", rel},
                                   {"root", rootPath},
                                   {"cleanupConsidered", true},
                                   {"remainingFileCount", std::int64_t{0}},
                                   {"remainingDirectoryCount", std::int64_t{0}},
                                   {"countsKnown", false},
                                   {"deleteAttempted", false},
                                   {"deleteSucceeded", false},
                                   {"deleteSkipped", false},
                                   {"deleteFailed", false}};
    // Leaves complete as it is, because a folder that is already absent is no failure; a caller
    // whose folder remains sets it to false itself. The fail function below always does so.
    auto skip = [&](std::string reason, const base::Error& err = {}) {
      considered["deleteSkipped"] = true;
      considered["skipReason"] = reason;
      if (err) considered["filesystemError"] = err.Text();
      diagnostic("Protect", "ProtectionCleanupDirectoryConsidered", considered);
      diagnostic("Protect", "ProtectionCleanupDirectorySkipped",
                 {{"root", rootPath}, {"relative", rel}, {"reason", std::move(reason)}});
    };
    auto fail = [&](const base::Error& err) {
      considered["deleteFailed"] = true;
      considered["filesystemError"] = err.Text();
      diagnostic("Protect", "ProtectionCleanupDirectoryConsidered", considered);
      diagnostic("Protect", "ProtectionCleanupError",
                 {{"root", rootPath}, {"relative", rel}, {"errorCategory", safeErrorCode(err)}});
      complete = false;
    };
    const std::string cleaned = paths::WindowsClean(rel);
    // An empty path and "." both mean the root, which is kept.
    if (rel.empty() || cleaned == ".") {
      considered["deleteSkipped"] = true;
      considered["skipReason"] = "operation_root";
      diagnostic("Protect", "ProtectionCleanupDirectoryConsidered", considered);
      diagnostic("Protect", "ProtectionCleanupDirectorySkipped", {{"root", rootPath}, {"reason", "operation_root"}});
      continue;
    }
    auto joined = confinedRootPath(rootPath, rel);
    auto canonical = paths::CanonicalRelative(rel);
    if (!joined.ok() || !canonical.ok()) {
      fail(joined.ok() ? canonical.error() : joined.error());
      continue;
    }
    if (!root.ok() || !rootMount.ok()) {
      // A missing root means that its folders are gone too, so this is a skip and not an error.
      if (sourceMissing(root.ok() ? rootMount.error() : root.error())) {
        skip("already_absent");
      } else {
        fail(root.ok() ? rootMount.error() : root.error());
      }
      continue;
    }
    const std::string native = paths::ToNative(*canonical);
    std::string leaf;
    auto parent = root->OpenParent(native, &leaf);
    if (!parent.ok()) {
      // A link on the way is never followed: the entry is not an ordinary
      // folder of this root.
      if (base::Is(parent.error(), platform::ErrSymlink) || base::ErrnoOf(parent.error()) == ELOOP) {
        skip("not_ordinary_directory_or_reparse_point");
        complete = false;
      } else if (sourceMissing(parent.error())) {
        considered["deleteSkipped"] = true;
        considered["skipReason"] = "already_absent";
        diagnostic("Protect", "ProtectionCleanupDirectoryConsidered", considered);
      } else {
        fail(parent.error());
      }
      continue;
    }
    auto info = parent->Lstat(leaf);
    if (!info.ok()) {
      if (sourceMissing(info.error())) {
        considered["deleteSkipped"] = true;
        considered["skipReason"] = "already_absent";
        diagnostic("Protect", "ProtectionCleanupDirectoryConsidered", considered);
      } else {
        fail(info.error());
      }
      continue;
    }
    // Lstat describes the entry itself, so a link to a folder is caught here and not followed. A
    // folder on another mount does not belong to this root's file system and is left.
    if (info->IsSymlink() || !info->IsDir() || onAnotherMount(*parent, leaf, *rootMount)) {
      skip("not_ordinary_directory_or_reparse_point");
      complete = false;
      continue;
    }
    auto dir = root->OpenDir(native);
    auto names = dir.ok() ? dir->Names() : base::Result<std::vector<std::string>>(dir.error());
    if (!names.ok()) {
      skip("inaccessible", names.error());
      complete = false;
      continue;
    }
    std::int64_t folders = 0, others = 0;
    for (const std::string& n : *names) {
      auto child = dir->Lstat(n);
      if (child.ok() && child->IsDir()) {
        ++folders;
      } else {
        // Links land here, and so does an entry that cannot be examined. The counts serve only the
        // event; whether the folder is empty is decided by the list of names.
        ++others;
      }
    }
    considered["countsKnown"] = true;
    considered["remainingFileCount"] = others;
    considered["remainingDirectoryCount"] = folders;
    if (!names->empty()) {
      skip("not_empty");
      complete = false;
      continue;
    }
    considered["deleteAttempted"] = true;
    // rmdir on the parent's descriptor: only an empty folder can go, and
    // nothing inside one is ever deleted.
    if (::unlinkat(parent->fd(), leaf.c_str(), AT_REMOVEDIR) != 0) {
      fail(base::PathErr("remove", *joined, errno));
      continue;
    }
    (void)parent->Sync();
    considered["deleteSucceeded"] = true;
    diagnostic("Protect", "ProtectionCleanupDirectoryConsidered", considered);
    diagnostic("Protect", "ProtectionCleanupDirectoryRemoved", {{"root", rootPath}, {"relative", rel}});
  }
  return complete;
}

}  // namespace zelvane::library
