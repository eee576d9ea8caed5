/*
 * Turns a caller's root-relative path into a canonical and then a native one, and acts on it
 * beneath an open descriptor of the root. The text is checked before the root is opened, so a
 * refused path costs no disk access. Each operation takes the held descriptor if there is one,
 * else opens the root for itself. A new file is meant to go through CreateTempSibling, be written
 * by the caller, and then get its final name through CommitRename.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/bytes.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/random.h"
#include "paths/paths.h"

namespace zelvane::storage {
namespace {

// Sixteen random bytes hardly ever collide; the bound is there to end the loop when a source keeps
// giving the same bytes.
constexpr int kTempAttempts = 16;

// Elements of a canonical path as the native relative form ("a\b" -> "a/b").
base::Result<std::string> nativeBelowRoot(std::string_view rel) {
  auto canonical = CanonicalBelowRoot(rel);
  if (!canonical.ok()) return canonical.error();
  return paths::ToNative(*canonical);
}

// "a/b.txt" gives "a"; a name directly below the root has no slash and gives the empty string.
std::string parentOf(const std::string& native) {
  std::size_t slash = native.rfind('/');
  return slash == std::string::npos ? std::string() : native.substr(0, slash);
}

// On POSIX a new or removed name is sure to survive a crash only once the folder that holds it is
// synced; syncing the file alone does not cover its name.
base::Status flushFolder(const platform::ConfinedRoot& root, const std::string& native) {
  auto dir = root.OpenDir(parentOf(native));
  if (!dir.ok()) return dir.error();
  return dir->Sync();
}

}  // namespace

base::Result<std::string> CanonicalBelowRoot(std::string_view rel) {
  if (rel.empty()) return ErrPathOutsideRoot;
  // An unreadable form and the root itself end in the same error, so callers need to compare
  // against one value only.
  auto canonical = paths::CanonicalRelative(rel);
  if (!canonical.ok() || *canonical == ".") return ErrPathOutsideRoot;
  return *canonical;
}

base::Result<LocalFileStorage> NewLocalFileStorage(const std::string& root) {
  if (root.empty()) return ErrPathOutsideRoot;
  // Never resolved against the working folder.
  if (root.front() != '/') return ErrRootNotAbsolute;
  const std::string abs = base::CleanPOSIX(root);
  struct stat st {};
  // stat follows links, so a link that leads to a folder passes this check.
  if (::stat(abs.c_str(), &st) != 0) return base::Errorf("storage: stat root: %w", base::PathErr("stat", abs, errno));
  if (!S_ISDIR(st.st_mode)) return base::NewError("storage: root is not a directory");
  return LocalFileStorage(abs);
}

// Only the copy carries the descriptor; this object goes on opening the root for each operation.
// Further copies of the result share the descriptor through the shared_ptr, while calling Held on
// the result opens the root's path anew.
base::Result<LocalFileStorage> LocalFileStorage::Held() const {
  auto r = platform::ConfinedRoot::Open(root);
  if (!r.ok()) return r.error();
  LocalFileStorage out(root);
  out.held = std::make_shared<const platform::ConfinedRoot>(std::move(*r));
  return out;
}

// With a held descriptor fresh stays empty. Otherwise the pointer leads into fresh itself, which
// is why the methods here declare it before the call and keep it until they return.
base::Result<const platform::ConfinedRoot*> LocalFileStorage::OpenRoot(
    std::optional<platform::ConfinedRoot>& fresh) const {
  if (held) return held.get();
  auto r = platform::ConfinedRoot::Open(root);
  if (!r.ok()) return r.error();
  fresh.emplace(std::move(*r));
  return &*fresh;
}

// Joins text without opening the root, so a good result does not mean that the entry exists.
base::Result<std::string> LocalFileStorage::Resolve(std::string_view rel) const {
  auto native = nativeBelowRoot(rel);
  if (!native.ok()) return native.error();
  // Without the special case the root "/" and "a" would give "//a".
  return root == "/" ? "/" + *native : root + "/" + *native;
}

base::Result<base::File> LocalFileStorage::OpenRead(std::string_view rel) const {
  auto native = nativeBelowRoot(rel);
  if (!native.ok()) return native.error();
  std::optional<platform::ConfinedRoot> fresh;
  auto r = OpenRoot(fresh);
  if (!r.ok()) return r.error();
  return (*r)->OpenFile(*native, O_RDONLY);
}

base::Result<FileInfo> LocalFileStorage::Stat(std::string_view rel) const {
  auto native = nativeBelowRoot(rel);
  if (!native.ok()) return native.error();
  std::optional<platform::ConfinedRoot> fresh;
  auto r = OpenRoot(fresh);
  if (!r.ok()) return r.error();
  return (*r)->Stat(*native);
}

base::Result<FileInfo> LocalFileStorage::Lstat(std::string_view rel) const {
  auto native = nativeBelowRoot(rel);
  if (!native.ok()) return native.error();
  std::optional<platform::ConfinedRoot> fresh;
  auto r = OpenRoot(fresh);
  if (!r.ok()) return r.error();
  return (*r)->Lstat(*native);
}

base::Result<TempFile> LocalFileStorage::CreateTempSibling(std::string_view rel) const {
  return createTempSibling(rel, nullptr);
}

base::Result<TempFile> LocalFileStorage::createTempSibling(std::string_view rel, base::Reader* random) const {
  auto canonical = CanonicalBelowRoot(rel);
  if (!canonical.ok()) return canonical.error();
  const std::string native = paths::ToNative(*canonical);
  const std::string parent = parentOf(native);
  std::optional<platform::ConfinedRoot> fresh;
  auto r = OpenRoot(fresh);
  if (!r.ok()) return base::Errorf("storage: create destination directory: %w", r.error());
  // Folders made here stay behind even if a later step fails. The temporary file is then opened
  // from this descriptor, not by walking the path again.
  auto dir = (*r)->MakeDirs(parent, 0700);
  if (!dir.ok()) return base::Errorf("storage: create destination directory: %w", dir.error());

  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::array<std::uint8_t, 16> id{};
    // Drawn anew on each attempt, since only a different name can get past a collision. A failing
    // source ends the call at once.
    if (auto s = base::ReadRandom(random, id); !s.ok()) return base::Errorf("storage: temporary name: %w", s.error());
    const std::string name = ".zelvane-" + base::HexEncode(id) + ".bak.tmp";
    // O_EXCL makes the test for the name and its creation one step: a name already taken, even by
    // a dangling link, gives EEXIST and is never opened.
    auto f = dir->OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!f.ok()) {
      if (base::ErrnoOf(f.error()) == EEXIST) continue;
      return base::Errorf("storage: create temporary file: %w", f.error());
    }
    // The canonical parent is the given path's without its last element.
    std::string relParent;
    // For "new\deeper\final.mp4" the last separator is at 10, so the first 11 characters,
    // "new\deeper\", are kept. For "top.mp4" the parent stays empty and the result is the bare
    // name.
    std::size_t sep = canonical->rfind('\\');
    if (sep != std::string::npos) relParent = canonical->substr(0, sep + 1);
    return TempFile{std::move(*f), relParent + name};
  }
  return base::NewError("storage: temporary name collision limit reached");
}

base::Status LocalFileStorage::CommitRename(std::string_view from, std::string_view to, base::Status* flushed) const {
  auto fromNative = nativeBelowRoot(from);
  if (!fromNative.ok()) return fromNative.error();
  auto toNative = nativeBelowRoot(to);
  if (!toNative.ok()) return toNative.error();
  std::optional<platform::ConfinedRoot> fresh;
  auto r = OpenRoot(fresh);
  if (!r.ok()) return base::Errorf("storage: check destination: %w", r.error());

  // Lstat sees a link as an entry of its own, so a dangling link also counts as an existing
  // destination. An error other than "does not exist" stops the rename, as it leaves open whether
  // the name is free.
  auto existing = (*r)->Lstat(*toNative);
  if (existing.ok()) return ErrDestinationExists;
  if (!base::Is(existing.error(), base::ErrNotExist)) {
    return base::Errorf("storage: check destination: %w", existing.error());
  }
  if (auto s = (*r)->RenameNoReplace(*fromNative, *toNative); !s.ok()) {
    // The name can be taken between the look-up above and the rename; the caller then gets the
    // same error as if the look-up had found it.
    if (base::ErrnoOf(s.error()) == EEXIST) return ErrDestinationExists;
    return base::Errorf("storage: commit rename: %w", s.error());
  }
  // The file has moved by now, so a failed flush must not look like a failed rename. *flushed is
  // written only here; the earlier returns leave it as it was.
  base::Status synced = flushFolder(**r, *toNative);
  if (flushed) *flushed = std::move(synced);
  return base::Ok();
}

base::Status LocalFileStorage::RemoveFile(std::string_view rel) const {
  auto native = nativeBelowRoot(rel);
  if (!native.ok()) return native.error();
  std::optional<platform::ConfinedRoot> fresh;
  auto r = OpenRoot(fresh);
  if (!r.ok()) return base::Errorf("storage: remove: %w", r.error());
  std::string leaf;
  auto parent = (*r)->OpenParent(*native, &leaf);
  if (!parent.ok()) return base::Errorf("storage: remove: %w", parent.error());
  // Acts on the leaf's name within the opened folder, so a link is removed itself and its target
  // stays.
  if (::unlinkat(parent->fd(), leaf.c_str(), 0) != 0) {
    return base::Errorf("storage: remove: %w", base::PathErr("remove", parent->PathOf(leaf), errno));
  }
  (void)parent->Sync();
  return base::Ok();
}

base::Status LocalFileStorage::Remove(std::string_view rel) const {
  auto native = nativeBelowRoot(rel);
  if (!native.ok()) return native.error();
  std::optional<platform::ConfinedRoot> fresh;
  auto r = OpenRoot(fresh);
  if (!r.ok()) return base::Errorf("storage: remove: %w", r.error());
  // The removal has happened once this passes, so the result of the flush after it is dropped.
  if (auto s = (*r)->Remove(*native); !s.ok()) return base::Errorf("storage: remove: %w", s.error());
  (void)flushFolder(**r, *native);
  return base::Ok();
}

}  // namespace zelvane::storage
