// Access below a root folder that can never lead outside it: every path is
// resolved from a descriptor of the root with openat2 (beneath the root, no
// symbolic links, no magic links) or, where the kernel refuses openat2, by
// a walk of one element at a time with O_NOFOLLOW. Files are opened with
// O_NOFOLLOW | O_NONBLOCK | O_NOCTTY and checked to be regular, so a link, a FIFO or a
// device inside a root neither leads out, blocks nor gets written. A root
// descriptor lives for one operation only, so a removed drive is not kept
// busy.
//
// Relative paths here are native: elements joined by "/", none of them
// empty, "." or ".."; "" names the root itself. Parsing the stored
// root-relative form is the caller's work.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace zelvane::platform {

// A symbolic link met while resolving a confined path. The error itself is
// the system's ("… too many levels of symbolic links", errno ELOOP) and
// also matches this value, so callers can tell a refused link apart.
inline const base::Error ErrSymlink = base::NewError("symbolic link not followed");
// An entry that was opened as a file but is not a regular file.
inline const base::Error ErrNotRegular = base::NewError("not a regular file");
// A relative path with an empty, "." or ".." element.
inline const base::Error ErrNotBeneath = base::NewError("path is not beneath its root");

struct EntryInfo {
  mode_t mode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedUnixNano = 0;
  dev_t dev = 0;
  ino_t ino = 0;

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
};

EntryInfo InfoFromStat(const struct stat& st);

// A root given by a path that does not begin with "/". Roots are never
// resolved against the process's working folder.
inline const base::Error ErrNotAbsolute = base::NewError("path is not absolute");
// A folder to be created whose name differs only in letter case from one
// already in its parent (MakeDirs with a fold function).
inline const base::Error ErrCaseTwin = base::NewError("a name differing only in letter case exists");

// How a no-replace rename was carried out.
enum class RenameMethod {
  Native,           // renameat2(RENAME_NOREPLACE)
  CheckThenRename,  // the file system refused the flag: look, then a plain rename
};

class Dir {
public:
  Dir() = default;
  Dir(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The folder's absolute path, for error texts and results.
  const std::string& path() const { return path_; }
  std::string PathOf(std::string_view name) const;

  // Opens one entry of this folder as a file. O_NOFOLLOW, O_NONBLOCK,
  // O_NOCTTY and O_CLOEXEC are added (a terminal opened by mistake never
  // becomes our controlling terminal); anything but a regular file fails with
  // ErrNotRegular (after the open, which O_NONBLOCK keeps from blocking).
  base::Result<base::File> OpenFile(std::string_view name, int flags, mode_t mode = 0) const;
  // The entry's own information (links not followed).
  base::Result<EntryInfo> Lstat(std::string_view name) const;
  // The folder's names without "." and "..", in byte order.
  base::Result<std::vector<std::string>> Names() const;
  // Removes a file, a link or an empty folder ("remove <path>: …").
  base::Status Remove(std::string_view name) const;
  // Renames without ever replacing an existing entry; a taken name is an
  // error that matches base::ErrExist. Where the file system refuses the
  // no-replace flag it looks first and then renames (RenameMethod), which
  // is sound only because callers serialise their work on a root; the
  // fallback is reported through the fallback notice. No hard link is ever
  // made, so an interruption leaves either the old name or the new one,
  // never both.
  base::Status RenameNoReplace(std::string_view from, const Dir& toDir, std::string_view to,
                               RenameMethod* method = nullptr) const;
  // fsync of the folder; the folder must have been opened for reading.
  base::Status Sync() const;

private:
  base::Fd fd_;
  std::string path_;
};

class ConfinedRoot {
public:
  // Opens an absolute root folder (links in the root's own path are
  // followed: the user chose it); a path that does not begin with "/" fails
  // with an error matching ErrNotAbsolute.
  static base::Result<ConfinedRoot> Open(const std::string& root);

  const std::string& path() const { return dir_.path(); }
  std::string PathOf(std::string_view rel) const;

  // A file beneath the root, with the same rules as Dir::OpenFile.
  base::Result<base::File> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // Information of the entry; a link anywhere on the way, the last element
  // included, is an error matching ErrSymlink.
  base::Result<EntryInfo> Stat(std::string_view rel) const;
  // Information of the entry itself: its folder is confined, the entry is
  // examined without following it.
  base::Result<EntryInfo> Lstat(std::string_view rel) const;
  // A folder beneath the root, opened for reading ("" is the root).
  base::Result<Dir> OpenDir(std::string_view rel) const;
  // Creates the folder and its missing parents with mode (under the
  // umask, as mkdir does), then opens it. Each folder in which one was
  // created is flushed, so the new entry survives a crash. With a fold
  // function, a missing element is not created when its parent already
  // holds a name that folds alike (the error matches ErrCaseTwin), so no
  // case twin of an existing folder appears.
  base::Result<Dir> MakeDirs(std::string_view rel, mode_t mode,
                             const std::function<std::string(std::string_view)>& fold = nullptr) const;
  base::Status Remove(std::string_view rel) const;
  base::Status RenameNoReplace(std::string_view from, std::string_view to, RenameMethod* method = nullptr) const;

  // The folder that holds rel, and rel's last element.
  base::Result<Dir> OpenParent(std::string_view rel, std::string* leaf) const;

private:
  explicit ConfinedRoot(Dir d) : dir_(std::move(d)) {}
  Dir dir_;
};

// Splits a native relative path into its elements; ErrNotBeneath for an
// empty, "." or ".." element (the empty path has no elements).
base::Result<std::vector<std::string>> SplitRelative(std::string_view rel);

// Called with an event name and details whenever a fallback of this layer
// is taken (openat2 refused, a rename without the no-replace flag), so the
// program can record it in its diagnostics. Null clears it.
void SetFallbackNotice(std::function<void(std::string_view event, std::string_view detail)> notice);

namespace testhooks {
// Forces the per-element walk in place of openat2 (false restores the probe).
void ForceComponentWalk(bool on);
// Makes the no-replace rename fail with renameErrno before it is tried; 0
// turns it off.
void InjectRenameFault(int renameErrno);
// Makes the flush of a folder in which MakeDirs created one fail with
// syncErrno; 0 turns it off.
void InjectMakeDirsSyncFault(int syncErrno);
// Makes Dir::Remove fail with removeErrno before it is tried; 0 turns it
// off.
void InjectRemoveFault(int removeErrno);
}  // namespace testhooks

}  // namespace zelvane::platform
