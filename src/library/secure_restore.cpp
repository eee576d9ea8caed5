/*
 * Restores a protected asset to its plain original through a journalled chain of stages.
 * restoreSecureLocked checks the target, stores a record and hands it to
 * resumeSecureRestoreLocked, which keeps calling the handler for the record's current stage until
 * it reaches an end stage or an error. Plaintext goes first to a temporary file beside the target,
 * is hashed, renamed into place and hashed again, and only then is the protected container
 * deleted. Handlers look at the disk afresh before they advance the record, so a run can start
 * from any stored stage. The stage handlers need the service's mu held throughout.
 */
#include "library/secure_restore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/creation_hook.h"
#include "base/file.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "crypto/crypto.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "library/assets_open.h"
#include "library/leases.h"
#include "library/restore_waiting.h"
#include "library/root_paths.h"
#include "operations/operation.h"
#include "paths/paths.h"
#include "platform/creation_mode.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

// Upper bound for one read, hash and write step, 1,048,576 bytes. It also caps the buffer, so
// memory use doesn't grow with the file.
constexpr std::size_t kPiece = 1 << 20;
// Least gap between two progress reports, about eight a second. The first and last reports of a
// pass are exempt.
constexpr auto kThrottle = std::chrono::milliseconds(125);

// These phase and detail texts go only to the progress callback. The stages that steer a resumed
// run are the operations::kStage values stored in the record.
constexpr std::string_view kPhaseRestoring = "restoring";
constexpr std::string_view kDetailRestoring = "Authenticating and restoring the protected file";
constexpr std::string_view kPhaseVerifying = "verifying";
constexpr std::string_view kDetailVerifying = "Verifying the complete restored output";
constexpr std::string_view kPhasePublished = "published";
constexpr std::string_view kDetailPublished = "Checking the restored original before removing the protected copy";
constexpr std::string_view kPhaseConfirming = "confirming";
constexpr std::string_view kDetailConfirming = "Confirming the restored original after protected-copy removal";
constexpr std::string_view kPhaseComplete = "complete";
constexpr std::string_view kDetailComplete = "Original file restored and verified";

// ENOTDIR counts as missing too: when a folder on the way has become a file, nothing can exist at
// the full path.
bool missing(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

// Something in dir has the name, or a name equal to it after simple
// lower-casing; with regularOnly, only a regular file counts.
base::Result<bool> nameTaken(const platform::Dir& dir, std::string_view leaf, bool regularOnly) {
  auto own = dir.Lstat(leaf);
  if (own.ok()) {
    // With regularOnly, a folder holding the exact name isn't an answer yet, because a regular
    // file may still differ from it only in case. The search goes on through the listing.
    if (!regularOnly || own->IsRegular()) return true;
  } else if (!missing(own.error())) {
    return own.error();
  }
  auto names = dir.Names();
  if (!names.ok()) return names.error();
  const std::string folded = paths::FoldName(leaf);
  for (const std::string& n : *names) {
    // The exact name was settled by the Lstat above, so only case twins matter here: a leaf
    // "Photo.JPG" is matched by an entry "photo.jpg".
    if (n == leaf || paths::FoldName(n) != folded) continue;
    if (!regularOnly) return true;
    auto info = dir.Lstat(n);
    if (info.ok() && info->IsRegular()) return true;
  }
  return false;
}

// The record's three paths in native form beneath the root.
struct restorePaths {
  std::string parentCanonical;  // "." for the top of the root
  std::string parentNative;     // "" for the top of the root
  std::string originalLeaf;
  std::string tempLeaf;
  std::string protectedNative;
};

// Splits at the last slash: "a/b/c.jpg" gives "a/b" and "c.jpg", while "c.jpg" gives an empty
// parent, which stands for the top of the root.
std::pair<std::string, std::string> splitNative(const std::string& native) {
  const std::size_t slash = native.rfind('/');
  if (slash == std::string::npos) return {std::string(), native};
  return {native.substr(0, slash), native.substr(slash + 1)};
}

// confinedRootPath is called for its verdict alone; the result is the relative path in native
// form. "." is refused because it names the root itself and not a file in it.
base::Result<std::string> nativeBelowRoot(const std::string& rootPath, std::string_view rel) {
  if (auto joined = confinedRootPath(rootPath, rel); !joined.ok()) return joined.error();
  auto canonical = paths::CanonicalRelative(rel);
  if (!canonical.ok() || *canonical == ".") return ErrPathOutsideRoot;
  return paths::ToNative(*canonical);
}

// Turns the plan's stored paths into the forms the stages use, and fails if any of them leaves the
// root. The temporary must share the original's parent, since publish renames inside a single
// folder.
base::Result<restorePaths> resolvePaths(const std::string& rootPath, const operations::Plan& plan) {
  auto original = nativeBelowRoot(rootPath, plan.OriginalRelative);
  if (!original.ok()) return original.error();
  auto temp = nativeBelowRoot(rootPath, plan.TempRelative);
  if (!temp.ok()) return temp.error();
  auto protectedPath = nativeBelowRoot(rootPath, plan.ProtectedRelative);
  if (!protectedPath.ok()) return protectedPath.error();
  restorePaths p;
  auto [parent, leaf] = splitNative(*original);
  auto [tempParent, tempLeaf] = splitNative(*temp);
  // The publishing rename never crosses a folder, and the temporary is the
  // journal's own file: anything else is not a record this journal wrote.
  if (tempParent != parent || tempLeaf.rfind(".zelvane-restore-", 0) != 0) return operations::ErrInvalidRecord;
  p.parentNative = parent;
  // Both spellings of the parent are kept because ensureRestoredHierarchy takes the canonical one,
  // with "." for the root, while ConfinedRoot::OpenDir is given the native one, with an empty
  // string for the root.
  p.parentCanonical = parent.empty() ? std::string(".") : *paths::CanonicalRelative(parent);
  p.originalLeaf = leaf;
  p.tempLeaf = tempLeaf;
  p.protectedNative = *protectedPath;
  return p;
}

// The record belongs to this asset: a Secure Mode asset (an empty mode is
// Secure Mode), a Secure restore record, and the same size and digest.
bool recordFitsAsset(const operations::Record& r, const catalogue::Asset& a) {
  const bool secureAsset = a.Private.ProtectionMode != "fast";
  const bool secureRestore = r.Mode == operations::kModeSecure && r.Kind == operations::kKindRestore;
  const bool size = r.Plan.SourceSize == a.Private.PlaintextSize;
  const bool digest = base::ConstantTimeEqual(r.Plan.PlaintextSHA256, a.Private.PlaintextSHA256);
  return secureAsset && secureRestore && size && digest;
}

// Checks a file against the expected size and digest, opening it by leaf through an already open
// folder. The close result is dropped because nothing was written.
base::Status verifyBeneath(const base::Context& ctx, const platform::Dir& dir, std::string_view leaf,
                           std::uint64_t size, const PlaintextProgressFunc& progress,
                           const std::array<std::uint8_t, 32>& sha256) {
  auto file = dir.OpenFile(leaf, O_RDONLY);
  if (!file.ok()) return file.error();
  base::Status st = verifyPlaintextFileWithProgress(ctx, *file, size, progress, sha256);
  (void)file->Close();
  return st;
}

// Separates a check that was interrupted from one that found bad content. ensureTemp depends on
// this to avoid deleting a temporary that may be complete.
bool cancelled(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

}  // namespace

// The prefix must stay the same as the one resolvePaths tests, or stored records would be refused
// as invalid. A record ID "abc" gives ".zelvane-restore-abc.tmp".
std::string secureRestoreTempName(std::string_view recordID) {
  return ".zelvane-restore-" + std::string(recordID) + ".tmp";
}

void emitRestoreProgress(const RestoreProgressFunc& progress, const std::string& name, std::string_view phase,
                         std::string_view detail, std::uint64_t processed, std::uint64_t total) {
  if (!progress) return;
  RestoreProgress p;
  p.Phase = std::string(phase);
  p.Detail = std::string(detail);
  p.Name = name;
  p.BytesProcessed = processed;
  p.BytesTotal = total;
  progress(p);
}

// Returns null when there is no callback, so callers can test the result before using it. The time
// of the last report sits behind a shared pointer, so copies of the returned function throttle
// together. The clock is held by reference and must outlive the function.
PlaintextProgressFunc throttledRestoreProgress(const RestoreProgressFunc& progress, std::string name,
                                               std::string phase, std::string detail, const base::Clock& clock) {
  if (!progress) return nullptr;
  auto last = std::make_shared<std::optional<base::SteadyTime>>();
  return [progress, name = std::move(name), phase = std::move(phase), detail = std::move(detail), &clock,
          last](std::uint64_t processed, std::uint64_t total) {
    const base::SteadyTime now = clock.SteadyNow();
    // Zero and the full total get through whatever the time. In between, with a report at 0 ms,
    // one at 40 ms is dropped and one at 130 ms passes. A dropped report leaves the time mark
    // alone, so frequent calls can't postpone the next one for ever.
    if (processed > 0 && processed < total && *last && now - **last < kThrottle) return;
    *last = now;
    emitRestoreProgress(progress, name, phase, detail, processed, total);
  };
}

// A name collision can arrive as a storage error, a base error or a bare EEXIST. All three become
// the one error the name checks also return; other errors pass through unchanged.
base::Error mapRestorePublishError(const base::Error& err) {
  if (base::Is(err, storage::ErrDestinationExists) || base::Is(err, base::ErrExist) ||
      base::ErrnoOf(err) == EEXIST) {
    return ErrOriginalFilenameExists;
  }
  return err;
}

// Copies the plaintext from source into a new file, hashing exactly the bytes it writes. Success
// means that the digest matched and that both file and folder were synced; after a failure past
// the open, the guard removes the file.
base::Status writeSecureRestoreTemp(const base::Context& ctx, const base::ReaderAt& source,
                                    const platform::Dir& folder, const std::string& name, std::uint64_t size,
                                    const std::string& displayName, const RestoreProgressFunc& progress,
                                    const base::Clock& clock, const std::array<std::uint8_t, 32>& sha256,
                                    const secureRestoreStepFunc& step) {
  // ReadAt takes a signed 64-bit offset, so a larger size could not be addressed by the cast in
  // the loop.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return cryptofile::ErrInvalidFormat;
  }
  // O_EXCL refuses an existing name, which is why ensureTemp clears a stale temporary first. The
  // guard is set up only after this open succeeds, so a refused open never deletes the file
  // already there. Mode 0600 keeps the plaintext to its owner until publish sets the default mode.
  auto opened = folder.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened.ok()) return opened.error();
  base::File& file = *opened;
  // Until the file is whole, hashed and flushed with its folder, every way
  // out closes and removes it.
  struct removeUnlessKept {
    const platform::Dir& dir;
    const std::string& name;
    base::File& file;
    bool kept = false;
    ~removeUnlessKept() {
      if (kept) return;
      // The file may already be closed when the folder sync fails, so it is closed only if still
      // valid; the name is removed either way.
      if (file.valid()) (void)file.Close();
      (void)dir.Remove(name);
    }
  } guard{folder, name, file};

  const PlaintextProgressFunc report =
      throttledRestoreProgress(progress, displayName, std::string(kPhaseRestoring), std::string(kDetailRestoring), clock);
  if (report) report(0, size);

  // A 3,000-byte file gets a 3,000-byte buffer. Size zero gives an empty buffer and skips the
  // loop, leaving an empty file whose digest is still compared.
  base::Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)));
  // The buffer holds plaintext, so it is wiped on every way out, errors included.
  struct wipeOnExit {
    base::Bytes& b;
    ~wipeOnExit() { base::Wipe(b); }
  } wipe{buf};
  crypto::Sha256Hasher hasher;
  std::uint64_t written = 0;
  while (written < size) {
    if (base::Error err = ctx.Err()) return err;
    // With full reads, a size of 2,500,000 is copied as 1,048,576, 1,048,576 and 402,848 bytes. A
    // short read just makes the next piece start earlier.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, kPiece));
    base::IOResult r = source.ReadAt(base::MutableByteView(buf.data(), want), static_cast<std::int64_t>(written));
    // End of file may come together with the last bytes, so it isn't an error in itself. No bytes
    // at all before size is reached means the source is too short, and without the next check the
    // loop would never end.
    if (r.err && !base::Is(r.err, base::ErrEOF)) return r.err;
    if (r.n == 0) return cryptofile::ErrAuthenticationFailed;
    const std::size_t n = std::min(r.n, want);
    base::IOResult w = base::WriteAll(file, base::ByteView(buf.data(), n));
    if (w.err) return w.err;
    hasher.Update(base::ByteView(buf.data(), n));
    const bool first = written == 0;
    written += n;
    if (report) report(written, size);
    if (first && step) step("temp:first_piece");
  }
  const crypto::Digest digest = hasher.Final();
  // Compared before the syncs, so content with the wrong digest is removed by the guard and never
  // reported as written.
  if (!base::ConstantTimeEqual(digest, sha256)) return cryptofile::ErrAuthenticationFailed;
  if (step) step("temp:before_sync");
  // The contents are flushed first, then the folder that holds the name. The guard lets go only
  // after both, so the record can't move on to a temporary that was not fully flushed.
  ZV_TRY(file.Sync());
  ZV_TRY(file.Close());
  ZV_TRY(folder.Sync());
  guard.kept = true;
  return base::Ok();
}

// One run of one record: what the preamble read and resolved, and the
// stages from the stored one onward.
struct secureRestoreJournal::run {
  // The service, context and options are references, so a run must not outlive the call that made
  // it. The record is a working copy, and its Stage decides which handler runs next.
  Service& s;
  const base::Context& ctx;
  const options& o;
  operations::Record rec;
  catalogue::StorageRoot root;
  catalogue::Asset asset;
  restorePaths p;
  // Empty until preamble opens it. The handlers use it without a check, so preamble must have
  // succeeded first.
  std::optional<platform::ConfinedRoot> confined;
  // Held from the deletion of the container until the call returns, so no
  // key conversion can put a container back beside a restored original.
  std::shared_ptr<base::Closer> replacement;

  void step(std::string_view point) const {
    if (s.lifecycleSeams && s.lifecycleSeams->secureRestoreStep) s.lifecycleSeams->secureRestoreStep(point);
  }
  secureRestoreStepFunc stepFunc() const {
    return [this](std::string_view point) { step(point); };
  }
  PlaintextProgressFunc throttled(std::string_view phase, std::string_view detail) const {
    return throttledRestoreProgress(o.progress, asset.Private.OriginalName, std::string(phase), std::string(detail),
                                    *s.clock);
  }

  // Loads what the handlers rely on: root, asset, confined folder access and resolved paths. The
  // record is matched against the asset as the catalogue holds it now, before any path in the plan
  // is resolved or touched.
  base::Status preamble() {
    s.mu.AssertHeld();  // the journal runs under mu
    auto stored = s.catalogue->GetStorageRoot(ctx, rec.Plan.StorageRootID);
    if (!stored.ok()) return stored.error();
    root = std::move(*stored);
    auto store = s.availableOriginalStorage(root);
    if (!store.ok()) return store.error();
    auto opened = platform::ConfinedRoot::Open(store->Root());
    if (!opened.ok()) return ErrOriginalStorageUnavailable;
    confined.emplace(std::move(*opened));
    auto stock = s.catalogue->GetAsset(ctx, rec.Plan.AssetID);
    if (!stock.ok()) return stock.error();
    asset = std::move(*stock);
    if (!recordFitsAsset(rec, asset)) return operations::ErrInvalidRecord;
    auto resolved = resolvePaths(root.Path, rec.Plan);
    if (!resolved.ok()) return resolved.error();
    p = std::move(*resolved);
    return base::Ok();
  }

  // The context is a parameter because published must pass one that can't be cancelled. The
  // callback only announces points such as "advance:before:complete" to the step hook, and its
  // empty error lets the move go ahead.
  base::Status advance(std::string_view next, const base::Context& c) {
    s.mu.AssertHeld();  // the journal runs under mu
    return s.advanceOperationLocked(c, rec, next, [this](std::string_view when, std::string_view stage) {
      step("advance:" + std::string(when) + ":" + std::string(stage));
      return base::Error();
    });
  }

  // The original's folder; missing when it (or a folder above it) is gone.
  base::Result<platform::Dir> folder() const { return confined->OpenDir(p.parentNative); }

  // A missing folder means that the name is free, not that the lookup failed; ensureTemp recreates
  // the folder later.
  base::Result<bool> originalTaken(bool regularOnly) const {
    auto dir = folder();
    if (!dir.ok()) {
      if (missing(dir.error())) return false;
      return dir.error();
    }
    return nameTaken(*dir, p.originalLeaf, regularOnly);
  }

  // Anything holding the name counts, a folder included, unlike the regular-file check made before
  // the record is written.
  base::Status refuseTakenOriginal() const {
    auto taken = originalTaken(false);
    if (!taken.ok()) return taken.error();
    if (*taken) return ErrOriginalFilenameExists;
    return base::Ok();
  }

  // ensureSecureRestoreTemp: a complete temporary is reused, anything else
  // at its name is removed and the temporary written afresh from the
  // container.
  base::Status ensureTemp() {
    s.mu.AssertHeld();  // the journal runs under mu
    const std::uint64_t size = rec.Plan.SourceSize;
    if (auto dir = folder(); dir.ok()) {
      auto info = dir->Lstat(p.tempLeaf);
      if (info.ok()) {
        // The whole content is hashed, since a temporary with the right name and size may still be
        // incomplete or altered. No progress is passed, so this check runs silently.
        base::Status proved = verifyBeneath(ctx, *dir, p.tempLeaf, size, nullptr, rec.Plan.PlaintextSHA256);
        if (proved.ok()) return base::Ok();
        // A cancelled check says nothing against the file: keep it.
        if (cancelled(proved.error())) return proved.error();
        if (auto st = dir->Remove(p.tempLeaf); !st.ok()) {
          return base::Errorf("library: remove incomplete restore output: %w", st.error());
        }
        (void)dir->Sync();
      } else if (!missing(info.error())) {
        return base::Errorf("library: remove incomplete restore output: %w", info.error());
      }
    } else if (!missing(dir.error())) {
      return dir.error();
    }
    // The original's folder may have been deleted since the record was written. It is recreated,
    // then opened again below, because the earlier handle may never have existed.
    if (auto st = ensureRestoredHierarchy(root.Path, p.parentCanonical); !st.ok()) {
      return base::Errorf("library: recreate original folders: %w", st.error());
    }
    auto dir = folder();
    if (!dir.ok()) return base::Errorf("library: recreate original folders: %w", dir.error());

    auto opened = o.anyScope ? s.openAssetInAnyScope(ctx, asset.ID) : s.openAsset(ctx, asset.ID);
    if (!opened.ok()) return opened.error();
    // Closes what the open call handed over on every return below, which is after
    // writeSecureRestoreTemp has finished reading from the container.
    struct closeAll {
      std::vector<std::shared_ptr<base::Closer>>& closers;
      ~closeAll() {
        for (auto& c : closers) (void)c->Close();
      }
    } closing{opened->closers};

    // The container must describe the same asset as the catalogue and the record before any
    // plaintext is written. This compares only the header's claims; writeSecureRestoreTemp then
    // checks the digest of the actual bytes.
    auto header = opened->file->Header();
    if (!header.ok()) return header.error();
    auto named = protectedObjectIDForAsset(opened->asset);
    const bool idOK = named.ok() && base::ConstantTimeEqual(header->AssetID, *named);
    const bool sizeOK = header->PlaintextSize == size;
    const bool digestOK = base::ConstantTimeEqual(header->PlaintextSHA256, rec.Plan.PlaintextSHA256);
    const bool assetOK = opened->asset.ID == asset.ID;
    const bool nameOK = header->OriginalName == asset.Private.OriginalName;
    const bool pathOK = pathsEqual(header->RelativePath, asset.Private.RelativePath);
    if (!idOK || !sizeOK || !digestOK || !assetOK || !nameOK || !pathOK) return cryptofile::ErrAuthenticationFailed;
    return writeSecureRestoreTemp(ctx, *opened->file, *dir, p.tempLeaf, size, asset.Private.OriginalName,
                                  o.progress, *s.clock, rec.Plan.PlaintextSHA256, stepFunc());
  }

  base::Status verifyTemp(const PlaintextProgressFunc& progress) const {
    auto dir = folder();
    if (!dir.ok()) return dir.error();
    return verifyBeneath(ctx, *dir, p.tempLeaf, rec.Plan.SourceSize, progress, rec.Plan.PlaintextSHA256);
  }

  // Takes its own context because the last stage must finish this check even after the caller has
  // cancelled.
  base::Status verifyOriginal(const base::Context& c, const PlaintextProgressFunc& progress) const {
    auto dir = folder();
    if (!dir.ok()) return dir.error();
    return verifyBeneath(c, *dir, p.originalLeaf, rec.Plan.SourceSize, progress, rec.Plan.PlaintextSHA256);
  }

  // The temporary takes the user's default file mode and then the
  // original's name, never over anything that has it (or a case twin of it).
  base::Status publish() const {
    auto dir = folder();
    if (!dir.ok()) return dir.error();
    {
      auto tmp = dir->OpenFile(p.tempLeaf, O_RDONLY);
      if (!tmp.ok()) return tmp.error();
      // File systems without modes (FAT, exFAT) refuse, which is no failure.
      if (base::Fchmod(tmp->fd(), platform::DefaultFileMode()) != 0 && errno != EPERM && errno != ENOTSUP &&
          errno != EOPNOTSUPP) {
        // Saved at once, because the Close that follows may overwrite errno.
        const int e = errno;
        (void)tmp->Close();
        return base::PathErr("chmod", dir->PathOf(p.tempLeaf), e);
      }
      (void)tmp->Close();
    }
    // The rename itself refuses only what the file system sees as the same name. This check also
    // catches a twin in other case where names are case-sensitive.
    auto twin = nameTaken(*dir, p.originalLeaf, false);
    if (!twin.ok()) return twin.error();
    if (*twin) return ErrOriginalFilenameExists;
    step("publish:before_rename");
    // A file that takes the exact name after the check above still makes this fail, and the
    // mapping gives the same error as the check. The folder sync then flushes the rename before
    // the record says published.
    if (auto st = dir->RenameNoReplace(p.tempLeaf, *dir, p.originalLeaf); !st.ok()) {
      return mapRestorePublishError(st.error());
    }
    return dir->Sync();
  }

  // Only a regular file counts as the protected copy; a missing path or another kind of entry
  // gives false without an error. Other lookup failures are returned, so "could not look" is never
  // taken for "gone".
  base::Status protectedCopyPresent(bool& present) const {
    auto info = confined->Lstat(p.protectedNative);
    present = info.ok() && info->IsRegular();
    if (!info.ok() && !missing(info.error())) return info.error();
    return base::Ok();
  }

  base::Status prepared() {
    s.mu.AssertHeld();  // the journal runs under mu
    ZV_TRY(refuseTakenOriginal());
    ZV_TRY(ensureTemp());
    return advance(operations::kStageOutputWritten, ctx);
  }

  // A resumed run may start here, so the temporary is proved or rebuilt first. The second pass
  // reads the file back with progress, which also covers one that ensureTemp has just written.
  base::Status outputWritten() {
    s.mu.AssertHeld();  // the journal runs under mu
    ZV_TRY(refuseTakenOriginal());
    ZV_TRY(ensureTemp());
    ZV_TRY(verifyTemp(throttled(kPhaseVerifying, kDetailVerifying)));
    return advance(operations::kStageOutputVerified, ctx);
  }

  // What is on disk decides the step. Original and temporary together mean the name was taken by
  // something else, so it refuses. The original alone may be this journal's own finished rename,
  // and its content settles that. The temporary alone is published; with neither, it is rebuilt
  // and verified first.
  base::Status outputVerified() {
    s.mu.AssertHeld();  // the journal runs under mu
    auto original = originalTaken(false);
    if (!original.ok()) return original.error();
    bool temp = false;
    if (auto dir = folder(); dir.ok()) {
      auto info = dir->Lstat(p.tempLeaf);
      if (!info.ok() && !missing(info.error())) return info.error();
      temp = info.ok();
    } else if (!missing(dir.error())) {
      return dir.error();
    }
    if (*original && temp) return ErrOriginalFilenameExists;
    if (*original) {
      // Published before an interruption, or someone else's file.
      if (!verifyOriginal(ctx, nullptr).ok()) return ErrOriginalFilenameExists;
    } else {
      if (!temp) {
        ZV_TRY(ensureTemp());
        ZV_TRY(verifyTemp(nullptr));
      }
      ZV_TRY(publish());
    }
    return advance(operations::kStagePublished, ctx);
  }

  base::Status published() {
    s.mu.AssertHeld();  // the journal runs under mu
    // Readers of the item let go within moments of its playback stopping;
    // a conversion holding the lease may itself wait for mu, so the wait
    // is bounded and the record stays at "published" when it runs out.
    replacement = s.mediaLeases->tryAcquireReplacement(asset.ID);
    if (!replacement) return ErrMediaTemporarilyUnavailable;
    // The last check before the container goes: after the removal, the restored file is the copy
    // that has to be right.
    if (auto st = verifyOriginal(ctx, throttled(kPhasePublished, kDetailPublished)); !st.ok()) {
      return base::Errorf("library: published restored file failed verification: %w", st.error());
    }
    bool present = false;
    base::Status looked = protectedCopyPresent(present);
    // A copy that is already gone is no error, so a run interrupted between the removal and the
    // advance can pass through here again. The parent folder is opened so that the removal can be
    // flushed through the same handle.
    if (looked.ok() && present) {
      std::string leaf;
      auto dir = confined->OpenParent(p.protectedNative, &leaf);
      looked = dir.ok() ? dir->Remove(leaf) : base::Status(dir.error());
      if (looked.ok()) looked = dir->Sync();
    }
    if (!looked.ok()) {
      return base::Errorf("library: restored original is safe, but protected copy could not be removed: %w",
                          looked.error());
    }
    // From here on the caller's cancellation no longer stops the run.
    return advance(operations::kStageProtectedRemoved, base::WithoutCancel(ctx));
  }

  base::Status protectedRemoved() {
    s.mu.AssertHeld();  // the journal runs under mu
    // The container has been removed by now, so cancelling could only leave the catalogue behind
    // the disk.
    const base::Context quiet = base::WithoutCancel(ctx);
    if (auto st = verifyOriginal(quiet, throttled(kPhaseConfirming, kDetailConfirming)); !st.ok()) {
      return base::Errorf("library: restored original is no longer valid: %w", st.error());
    }
    bool present = false;
    ZV_TRY(protectedCopyPresent(present));
    if (present) return ErrProtectedCopyReappeared;
    // Changes go to a copy, and the run's asset is replaced only once the catalogue has accepted
    // the completion.
    catalogue::Asset restored = asset;
    restored.State = std::string(catalogue::kAssetRestored);
    restored.UpdatedUnixMS = s.clock->NowUnixMilli();
    step("advance:before:complete");
    auto completed = s.catalogue->CompleteOperationWithAsset(quiet, restored, rec);
    if (!completed.ok()) return completed.error();
    rec = std::move(*completed);
    asset = std::move(restored);
    step("advance:after:complete");
    emitRestoreProgress(o.progress, asset.Private.OriginalName, kPhaseComplete, kDetailComplete,
                        rec.Plan.SourceSize, rec.Plan.SourceSize);
    return base::Ok();
  }
};

// Each handler either advances the record or returns an error, which ends the call with the record
// at the last stage reached. A record stored at published thus runs published, then
// protectedRemoved, and returns at complete. Records already complete or failed return Ok without
// any work.
base::Status secureRestoreJournal::resumeSecureRestoreLocked(Service& s, const base::Context& ctx,
                                                             const options& o, const operations::Record& record) {
  if (record.Stage == operations::kStageComplete || record.Stage == operations::kStageFailed) return base::Ok();
  if (!s.catalogue) return ErrProfileLocked;
  // The initialisers follow the field order of run, so a field added or moved there must be
  // matched here.
  run r{s, ctx, o, record, {}, {}, {}, std::nullopt, nullptr};
  ZV_TRY(r.preamble());
  for (;;) {
    const std::string stage = r.rec.Stage;
    if (stage == operations::kStagePrepared) {
      ZV_TRY(r.prepared());
    } else if (stage == operations::kStageOutputWritten) {
      ZV_TRY(r.outputWritten());
    } else if (stage == operations::kStageOutputVerified) {
      ZV_TRY(r.outputVerified());
    } else if (stage == operations::kStagePublished) {
      ZV_TRY(r.published());
    } else if (stage == operations::kStageProtectedRemoved) {
      ZV_TRY(r.protectedRemoved());
    } else if (stage == operations::kStageComplete || stage == operations::kStageFailed) {
      return base::Ok();
    } else {
      // A stage of the Fast Mode chains: not a record of this journal.
      return operations::ErrInvalidRecord;
    }
  }
}

// Starts a new restore and runs it to the end, returning the original's full path. Errors before
// CreateOperation leave no record, though folders may have been created; a later error leaves the
// stored record for the journal to resume.
base::Result<std::string> Service::restoreSecureLocked(const base::Context& ctx, const RestoreProgressFunc& progress,
                                                       const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->restoreSecure) return lifecycleSeams->restoreSecure(ctx, progress, asset);
  if (!catalogue) return ErrProfileLocked;
  auto root = catalogue->GetStorageRoot(ctx, asset.StorageRootID);
  if (!root.ok()) return root.error();
  auto store = availableOriginalStorage(*root);
  if (!store.ok()) return store.error();
  auto target = confinedRootPath(root->Path, asset.Private.RelativePath);
  if (!target.ok()) return target.error();
  auto canonical = paths::CanonicalRelative(asset.Private.RelativePath);
  if (!canonical.ok() || *canonical == ".") return ErrPathOutsideRoot;
  const std::string native = paths::ToNative(*canonical);
  const auto [parentNative, leaf] = splitNative(native);
  const std::string parentCanonical = parentNative.empty() ? std::string(".") : *paths::CanonicalRelative(parentNative);
  // The folders are made before the name check, which has to open the parent.
  ZV_TRY(ensureRestoredHierarchy(root->Path, parentCanonical));

  // Only a regular file refuses here: a folder of that name lets the record
  // be written and stops it at its first stage.
  {
    auto confined = platform::ConfinedRoot::Open(root->Path);
    if (!confined.ok()) return ErrOriginalStorageUnavailable;
    auto dir = confined->OpenDir(parentNative);
    if (!dir.ok()) return dir.error();
    auto taken = nameTaken(*dir, leaf, true);
    if (!taken.ok()) return taken.error();
    if (*taken) return ErrOriginalFilenameExists;
  }

  operations::Plan plan;
  plan.Version = 1;
  plan.AssetID = asset.ID;
  plan.StorageRootID = root->ID;
  plan.OriginalRelative = *canonical;
  plan.ProtectedRelative = protectedRelativeForAsset(asset);
  plan.OriginalName = asset.Private.OriginalName;
  plan.MIMEType = asset.Private.Facts.MIMEType;
  plan.SourceSize = asset.Private.PlaintextSize;
  plan.PlaintextSHA256 = asset.Private.PlaintextSHA256;
  auto record = operations::NewRecord(operations::kModeSecure, operations::kKindRestore, plan, clock);
  if (!record.ok()) return record.error();
  // The temporary's name contains the record's ID, so this path can be filled in only after
  // NewRecord, and must be before the record is stored. Canonical paths use backslashes: parent
  // "a\b" and ID "abc" give "a\b\.zelvane-restore-abc.tmp".
  const std::string tempName = secureRestoreTempName(record->ID);
  record->Plan.TempRelative = parentNative.empty() ? tempName : parentCanonical + "\\" + tempName;
  // Stored before any plaintext reaches the disk, so an interrupted run leaves a record that names
  // its temporary.
  ZV_TRY(catalogue->CreateOperation(ctx, *record));

  secureRestoreJournal::options o;
  o.progress = progress;
  ZV_TRY(secureRestoreJournal::resumeSecureRestoreLocked(*this, ctx, o, *record));
  return *target;
}

}  // namespace zelvane::library
