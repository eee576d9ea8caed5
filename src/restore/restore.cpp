/*
 * Copies a container's plaintext into a temporary file beside the destination and renames it into
 * place once its SHA-256 matches the header. The paths are first judged as text by confine; the
 * folders are then opened or made below a descriptor of the root, and taken looks for a name in
 * the way. From the creation of the temporary on, a guard removes it on every return until the
 * rename has succeeded. The check for an occupied name runs before the copy, to fail early, and
 * again after it, because the copy can take long.
 */
#include "restore/restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/bytes.h"
#include "base/creation_hook.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "paths/paths.h"
#include "platform/creation_mode.h"

namespace zelvane::restore {
namespace {

// With 128 random bits a collision is next to impossible; the limit keeps a source that repeats
// itself from looping for ever.
constexpr int kTempAttempts = 16;

// A root given by a relative path: never resolved against the working
// folder. It is one of the refusals callers know as ErrRestoreOutsideRoot.
class RootNotAbsolute final : public base::ErrorImpl {
public:
  RootNotAbsolute() : base::ErrorImpl("restore: root path is not absolute") {}
  // Lets base::Is recognise ErrRestoreOutsideRoot while the text still names the actual reason.
  bool matches(const base::Error& target) const override { return target == ErrRestoreOutsideRoot; }
};

struct Destination {
  std::string absRoot;
  std::string parentNative;  // "" for the root itself
  std::string leaf;
  std::string path;
};

// Splits the destination without creating anything. Root "/r" with "a/./b/../c.mp4" gives parent
// "a", leaf "c.mp4" and path "/r/a/c.mp4". The relative path is judged before the form of the
// root, so a bad one gives plain ErrRestoreOutsideRoot even under a relative root.
base::Result<Destination> confine(const std::string& root, const std::string& rel) {
  if (root.empty() || rel.empty()) return ErrRestoreOutsideRoot;
  auto canonical = paths::CanonicalRelative(rel);
  // "." is the root itself, which cannot be the name of a file to write.
  if (!canonical.ok() || *canonical == ".") return ErrRestoreOutsideRoot;
  if (root.front() != '/') return base::MakeError<RootNotAbsolute>();
  const std::string abs = base::CleanPOSIX(root);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ErrRestoreOutsideRoot;
  const std::string native = paths::ToNative(*canonical);
  Destination d;
  d.absRoot = abs;
  std::size_t slash = native.rfind('/');
  d.parentNative = slash == std::string::npos ? std::string() : native.substr(0, slash);
  d.leaf = slash == std::string::npos ? native : native.substr(slash + 1);
  // The root "/" already ends in the separator; joining as usual would give "//name".
  d.path = abs == "/" ? "/" + native : abs + "/" + native;
  return d;
}

// Something already has the name, or a name equal to it after simple
// lower-casing.
base::Result<bool> taken(const platform::Dir& dir, const std::string& leaf) {
  // Lstat looks at the entry itself, so a link that points nowhere counts as taken too.
  auto own = dir.Lstat(leaf);
  if (own.ok()) return true;
  // Only a definite "does not exist" leads on to the scan. Another failure is reported, not read
  // as a free name.
  if (!base::Is(own.error(), base::ErrNotExist)) return own.error();
  auto names = dir.Names();
  if (!names.ok()) return names.error();
  const std::string fold = paths::FoldName(leaf);
  // The exact name is free, but "case.mp4" must still be refused beside "Case.MP4", and only a
  // walk through the folder's names can show that.
  for (const std::string& n : *names) {
    if (paths::FoldName(n) == fold) return true;
  }
  return false;
}

// Closes the temporary on every way out and removes it unless committed.
class TempGuard {
public:
  TempGuard(const platform::Dir& dir, TempFile& tmp) : dir_(dir), tmp_(tmp) {}
  ~TempGuard() {
    if (tmp_.file.valid()) (void)tmp_.file.Close();
    if (!committed) (void)dir_.Remove(tmp_.name);
  }
  // Set after the rename, when the temporary name no longer belongs to this restore.
  bool committed = false;

private:
  // Both are references, so the folder and the temporary must be declared before the guard and
  // thus destroyed after it.
  const platform::Dir& dir_;
  TempFile& tmp_;
};

}  // namespace

base::Result<std::string> confinedPath(const std::string& root, const std::string& rel) {
  auto d = confine(root, rel);
  if (!d.ok()) return d.error();
  return d->path;
}

base::Status writeFull(base::Writer& w, base::ByteView data) {
  // Empty data returns success without a call to Write.
  while (!data.empty()) {
    base::IOResult r = w.Write(data);
    if (r.err) return r.err;
    if (r.n == 0) return base::ErrShortWrite;
    // The count is capped so that a writer claiming more than it was given cannot push subspan
    // past the end.
    data = data.subspan(std::min(r.n, data.size()));
  }
  return base::Ok();
}

base::Result<TempFile> createTemp(const platform::Dir& folder, base::Reader* random) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::array<std::uint8_t, 16> id{};
    if (auto s = base::ReadRandom(random, id); !s.ok()) {
      return base::Errorf("restore: random temporary name: %w", s.error());
    }
    std::string name = ".zelvane-restore-" + base::HexEncode(id) + ".restore.tmp";
    // O_EXCL makes an occupied name fail with EEXIST, which is the one error worth another name.
    // Mode 0600 keeps the unverified plaintext from other users during the copy.
    auto f = folder.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f.ok()) {
      if (base::ErrnoOf(f.error()) == EEXIST) continue;
      return base::Errorf("restore: create temporary file: %w", f.error());
    }
    return TempFile{std::move(*f), std::move(name)};
  }
  return base::NewError("restore: temporary name collision limit reached");
}

base::Result<VerifiedRestoreResult> ToRootWithProgress(const base::Context* ctx, const Container* container,
                                                       const std::string& root, const std::string& relativePath,
                                                       const ProgressFunc& progress) {
  if (!ctx || !container) return ErrRestoreOutsideRoot;
  auto dest = confine(root, relativePath);
  if (!dest.ok()) return dest.error();
  // Read before any folder is made, so a container that cannot give its header leaves no trace in
  // the root.
  auto header = container->Header();
  if (!header.ok()) return header.error();
  // Offsets and progress are signed 64-bit numbers, so a size of 2^63 or more must be refused
  // before the cast below.
  if (header->PlaintextSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ErrPlaintextAuthenticationFailed;
  }
  const std::int64_t total = static_cast<std::int64_t>(header->PlaintextSize);

  auto rootDir = platform::ConfinedRoot::Open(dest->absRoot);
  if (!rootDir.ok()) return base::Errorf("restore: create destination directory: %w", rootDir.error());
  // Folders made for restored media take the user's default mode. A
  // missing folder whose name equals an existing one's after simple
  // lower-casing is not made: that twin would hide the user's folder from
  // the scanner, so the destination counts as existing.
  auto dir = rootDir->MakeDirs(dest->parentNative, platform::DefaultFolderMode(),
                               [](std::string_view n) { return paths::FoldName(n); });
  if (!dir.ok()) {
    if (base::Is(dir.error(), platform::ErrCaseTwin)) return ErrRestoreDestinationExists;
    return base::Errorf("restore: create destination directory: %w", dir.error());
  }

  auto exists = taken(*dir, dest->leaf);
  if (!exists.ok()) return base::Errorf("restore: inspect destination: %w", exists.error());
  if (*exists) return ErrRestoreDestinationExists;

  // Made in the destination's own folder, so that the final rename does not cross file systems.
  auto tmp = createTemp(*dir, nullptr);
  if (!tmp.ok()) return tmp.error();
  TempGuard guard(*dir, *tmp);

  crypto::Sha256Hasher hasher;
  if (progress) progress(0, total);
  base::Bytes buf(kCopyBufferSize);
  // Declared after buf and therefore destroyed before it: the decrypted bytes are wiped while the
  // memory is still owned.
  struct WipeOnExit {
    base::Bytes& b;
    ~WipeOnExit() { base::Wipe(b); }
  } wipe{buf};

  std::int64_t done = 0;
  while (done < total) {
    // Checked before each read, so a cancel from the progress callback takes effect at the next
    // chunk. After the last chunk it has no effect and the file is published.
    if (base::Error e = ctx->Err()) return base::Errorf("restore: cancelled: %w", e);
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(total - done, kCopyBufferSize));
    base::IOResult r = container->ReadAt(base::MutableByteView(buf.data(), want), done);
    // The end of the file is not an error by itself, since the last bytes may come with it. The
    // header's size decides when the copy is complete.
    if (r.err && !base::Is(r.err, base::ErrEOF)) return base::Errorf("restore: decrypt: %w", r.err);
    // No bytes before the promised size means that the content is shorter than the header says;
    // without this return the loop would not end.
    if (r.n == 0) return ErrPlaintextAuthenticationFailed;
    const std::size_t n = std::min(r.n, want);
    if (auto s = writeFull(tmp->file, base::ByteView(buf.data(), n)); !s.ok()) {
      return base::Errorf("restore: write plaintext: %w", s.error());
    }
    hasher.Update(base::ByteView(buf.data(), n));
    done += static_cast<std::int64_t>(n);
    if (progress) progress(done, total);
  }

  const crypto::Digest digest = hasher.Final();
  if (!crypto::ConstantTimeEqual(digest, header->PlaintextSHA256)) return ErrPlaintextAuthenticationFailed;

  // The published file takes the mode the user's programs would give it;
  // file systems without modes (FAT, exFAT) refuse, which is no failure.
  if (base::Fchmod(tmp->file.fd(), platform::DefaultFileMode()) != 0 && errno != EPERM && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    return base::Errorf("restore: flush temporary file: %w", base::PathErr("chmod", dir->PathOf(tmp->name), errno));
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // had not reached the disk.
  if (auto s = tmp->file.Sync(); !s.ok()) return base::Errorf("restore: flush temporary file: %w", s.error());
  if (auto s = tmp->file.Close(); !s.ok()) return base::Errorf("restore: close temporary file: %w", s.error());

  // The rename below guards just the exact name; a twin differing in case has to be looked for
  // again here. If this look fails, the rename still decides about the exact name.
  auto twin = taken(*dir, dest->leaf);
  if (twin.ok() && *twin) return ErrRestoreDestinationExists;
  if (auto s = dir->RenameNoReplace(tmp->name, *dir, dest->leaf); !s.ok()) {
    // The rename may fail with some other error although the name is occupied, so the destination
    // itself is asked before the failure is reported as a commit error.
    auto now = dir->Lstat(dest->leaf);
    if (now.ok() || base::ErrnoOf(s.error()) == EEXIST) return ErrRestoreDestinationExists;
    return base::Errorf("restore: commit output: %w", s.error());
  }
  guard.committed = true;
  (void)dir->Sync();

  VerifiedRestoreResult out;
  out.Path = dest->path;
  out.Size = total;
  out.SHA256 = digest;
  return out;
}

}  // namespace zelvane::restore
