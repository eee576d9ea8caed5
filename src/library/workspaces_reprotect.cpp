// Taking a workspace back: unchanged copies are deleted once their
// protected object re-authenticates, edited and new files become new
// Secure Mode objects under the Main key, committed to the catalogue
// before their readable copy and the object they replace are deleted, and
// missing files leave their protected object as it was. Every step of an
// entry is a checkpoint of the workspace record; once the new object is
// committed the rest ignores cancellation, so a run never leaves a
// committed object beside a half-handled copy. Nothing readable is deleted
// unless a verified object holds its exact bytes, and only while the entry
// on disk is still the very file that was hashed.
#include <fcntl.h>

#include <set>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "cryptofile/writer.h"
#include "library/assets_open.h"
#include "library/errors.h"
#include "library/import_job.h"
#include "library/leases.h"
#include "library/media_facts.h"
#include "library/roots_refresh.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "library/workload.h"
#include "library/workspaces.h"
#include "mediafile/capability.h"
#include "metaprobe/probe_result.h"
#include "paths/paths.h"
#include "platform/confine.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

// True when the path leads to nothing. ENOTDIR counts too: it means a parent in the path is no
// longer a folder, so the file below it cannot exist either.
bool reprotectNotFound(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return base::Is(err, base::ErrNotExist) || e == ENOENT || e == ENOTDIR;
}

// Tells a stopped run from a failed one. The hash checks ask this first, because otherwise a
// user's cancel would be reported as ErrWorkspaceFileChanged.
bool cancelled(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) ||
         base::Is(err, cryptofile::ErrOperationCancelled);
}

using progressFunc = std::function<void(std::uint64_t, std::uint64_t)>;

// The object is a protected file under the key whose header names the
// expected identity, size and digest, and every chunk authenticates.
base::Status verifyWorkspaceProtected(const base::Context& ctx, const storage::LocalFileStorage& store,
                                      std::string_view rel, std::uint64_t size, const progressFunc& progress,
                                      const cryptofile::Key& key, const std::array<std::uint8_t, 16>& identity,
                                      const std::array<std::uint8_t, 32>& sha256) {
  // Two sizes are in play here: the physical size of the object on disk, which the reader needs to
  // open it, and the caller's size, which is the plaintext length the header must state.
  auto handle = store.OpenRead(rel);
  if (!handle.ok()) return handle.error();
  auto physical = handle->Size();
  if (!physical.ok()) {
    (void)handle->Close();
    return physical.error();
  }
  auto file = cryptofile::Open(&*handle, *physical, key);
  if (!file.ok()) {
    (void)handle->Close();
    return file.error();
  }
  // From here the result is collected instead of returned, so that every outcome passes the two
  // closes below, the reader before the handle it reads from.
  base::Status out = base::Ok();
  auto header = (*file)->Header();
  if (!header.ok()) {
    // The header is compared before the chunks are read, so a wrong object is refused without
    // streaming it. An object that decrypts well but carries another identity, size or digest
    // fails in the same way as a damaged one.
    out = header.error();
  } else if (header->AssetID != identity || header->PlaintextSize != size ||
             !base::ConstantTimeEqual(header->PlaintextSHA256, sha256)) {
    out = cryptofile::ErrAuthenticationFailed;
  } else {
    out = (*file)->VerifyWithProgress(ctx, progress);
  }
  (void)(*file)->Close();
  (void)handle->Close();
  return out;
}

// A root-relative file below the root opened for writing, created when
// missing (0600) and emptied only once it is known to be regular.
base::Result<base::File> openForRewrite(const storage::LocalFileStorage& store, std::string_view rel) {
  // The confined open works on the canonical form, so a path that has none below the root is
  // refused before the root is even opened.
  auto canonical = storage::CanonicalBelowRoot(rel);
  if (!canonical.ok()) return canonical.error();
  auto root = platform::ConfinedRoot::Open(store.Root());
  if (!root.ok()) return root.error();
  auto f = root->OpenFile(paths::ToNative(*canonical), O_RDWR | O_CREAT, 0600);
  if (!f.ok()) return f.error();
  // Emptying goes through the open descriptor, not the path, so it hits the file that was just
  // opened. Without it, bytes of a longer earlier content would remain behind the new ones.
  if (auto st = f->Truncate(0); !st.ok()) return st.error();
  return f;
}

// The media facts of the readable copy, read from its descriptor.
metaprobe::ProbeResult readableFacts(const base::Context& ctx, const storage::LocalFileStorage& store,
                                     std::string_view rel, std::string_view name) {
  auto f = store.OpenRead(rel);
  std::int64_t size = 0;
  // A copy that cannot be opened is no error here: the probe gets a null file and size 0 and has
  // only the name to go by. The facts merely describe the media, so they do not hold up the
  // commit.
  if (f.ok()) {
    if (auto sz = f->Size(); sz.ok()) size = *sz;
  }
  metaprobe::ProbeResult facts = probeOrInferOpen(ctx, f.ok() ? &*f : nullptr, size, name);
  if (f.ok()) (void)f->Close();
  return facts;
}

// Compares two Windows-style paths after cleaning and lower-casing both, so "Store\A.bak" and
// "store\a.bak" are equal. Stage D relies on it to avoid deleting the new object under another
// spelling of its name.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return base::SimpleLower(paths::WindowsClean(a)) == base::SimpleLower(paths::WindowsClean(b));
}

// Deletes the readable copy only while it is the very file whose hash was
// taken (a link or another file swapped in meanwhile stays).
base::Status removeHashedCopy(const std::function<base::Status(const std::string&, const std::string&)>& remove,
                              const storage::LocalFileStorage& store, const std::string& root, std::string_view rel,
                              const hashedPlaintext& h) {
  // Lstat describes the entry itself, so a link put in the copy's place shows up as not regular.
  // Device and inode are compared as a pair because an inode number is unique only within its
  // device. The size and digest must already have been checked by the caller; this step only ties
  // them to the entry on disk.
  auto now = store.Lstat(rel);
  if (!now.ok()) return now.error();
  if (!now->IsRegular() || now->dev != h.dev || now->ino != h.ino) return ErrWorkspaceFileChanged;
  return remove(root, std::string(rel));
}

}  // namespace

// Finishes an entry whose readable copy is gone. Nothing is written to the store or deleted: the
// protected object is only read through once, and the entry is not marked complete if that object
// fails to authenticate, since it is then the one copy this run knows of.
base::Status Service::finishMissingWorkspaceEntry(const base::Context& ctx, workspace::Record& record,
                                                  std::size_t index, const workspaceReporter& rep) {
  workspace::Entry& entry = record.Manifest.Entries[index];
  // An entry without an asset has no protected object to check and is completed directly.
  if (!entry.AssetID.empty()) {
    auto opened = openAsset(ctx, entry.AssetID);
    if (!opened.ok()) return opened.error();
    base::Status verified = opened->file->VerifyWithProgress(ctx, nullptr);
    // The closers run before the result is examined, so a failed verification does not leave the
    // asset open.
    for (const auto& c : opened->closers) (void)c->Close();
    ZV_TRY(verified);
  }
  entry.Complete = true;
  ZV_TRY(updateWorkspaceRecord(ctx, record, workspace::kStateReprotecting));
  rep.report("complete", "Missing plaintext left the prior protected copy unchanged", 0,
             record.Manifest.Entries[index].ExpectedSize, 100, true);
  return base::Ok();
}

// Finishes an entry whose copy was not edited, in the order verify, hash, delete, checkpoint. If
// the run ends before the checkpoint, the next one starts this entry again from the top, and each
// step tolerates having been done already.
base::Status Service::finishUnchangedWorkspaceEntry(const base::Context& ctx, workspace::Record& record,
                                                    std::size_t index, const workspaceReporter& rep) {
  workspace::Entry& entry = record.Manifest.Entries[index];
  // Without an asset there is no protected object to fall back on, so the readable copy must not
  // be deleted.
  if (entry.AssetID.empty()) return ErrWorkspaceState;
  {
    // The asset is open only within this block, so its handles are closed before the slower work
    // on the readable copy begins. Progress runs from 0 to 45 here and from 45 to 95 during the
    // hash: halfway through the hash it shows 45 + 25 = 70.
    auto opened = openAsset(ctx, entry.AssetID);
    if (!opened.ok()) return opened.error();
    base::Status verified = opened->file->VerifyWithProgress(ctx, [&](std::uint64_t d, std::uint64_t t) {
      rep.report("verifying", "Re-authenticating the existing protected copy before cleanup", d, t,
                 workspaceBand(0, d, t, 45, 45), false);
    });
    for (const auto& c : opened->closers) (void)c->Close();
    ZV_TRY(verified);
  }
  auto store = storage::NewLocalFileStorage(record.Manifest.RootPath);
  if (!store.ok()) return ErrWorkspaceStorageUnavailable;
  ZV_TRY(store->Resolve(entry.RelativePath));
  auto info = store->Lstat(entry.RelativePath);
  // A copy that is not there is accepted: an earlier run may have deleted it and stopped before
  // its checkpoint. Other look-up errors end the step, because they do not prove the file is gone.
  if (!info.ok() && !reprotectNotFound(info.error())) return info.error();
  if (info.ok()) {
    const hashedPlaintext h = hashPlaintext(ctx, *store, entry.RelativePath, [&](std::uint64_t d, std::uint64_t t) {
      rep.report("cleaning", "Rechecking the exact readable file before ordinary deletion", d, t,
                 workspaceBand(45, d, t, 50, 95), false);
    });
    if (h.err && cancelled(h.err)) return h.err;
    // The classification may be old by now, so the copy is measured again against the size and
    // digest in the record. An unreadable file counts as changed and stays on disk.
    if (h.err || h.size != entry.ExpectedSize || !base::ConstantTimeEqual(h.sha256, entry.ExpectedSHA256)) {
      return ErrWorkspaceFileChanged;
    }
    workspaceStepReached("unchanged_before_remove");
    ZV_TRY(removeHashedCopy(workspaceRemove, *store, record.Manifest.RootPath, entry.RelativePath, h));
  }
  entry.PlaintextRemoved = true;
  // The prior protected object is still the item and was kept, so it must not be recorded as
  // removed.
  entry.PreviousRemoved = false;
  entry.Complete = true;
  // The copy may be deleted by now, so a cancel must not keep that fact out of the record. The
  // update can replace the entry list, which is why the size below is read through the record and
  // not through the reference taken at the top.
  ZV_TRY(updateWorkspaceRecord(base::WithoutCancel(ctx), record, workspace::kStateReprotecting));
  const std::uint64_t size = record.Manifest.Entries[index].ExpectedSize;
  rep.report("complete", "Existing protected copy retained; plaintext removed", size, size, 100, true);
  return base::Ok();
}

// Handles new and edited entries in five stages. ReplacementReady, CatalogueCommitted,
// PlaintextRemoved and PreviousRemoved each mark a finished stage, so a resumed run skips what is
// done and goes on at the first open one. Until the commit in Stage B an edited asset still points
// to its old object; the readable copy and that old object are deleted only afterwards, in that
// order.
base::Status Service::replaceWorkspaceEntry(const base::Context& ctx, workspace::Record& record, std::size_t index,
                                            const workspaceReporter& rep) {
  // The entry is read through the record on every use: a checkpoint
  // replaces the record's entry list.
  auto entry = [&]() -> workspace::Entry& { return record.Manifest.Entries[index]; };
  // Becomes the creation time of a new asset: the moment this run took up the entry, not the
  // moment of the commit.
  const std::int64_t started = clock->NowUnixMilli();

  // Preparation.
  auto ws = storage::NewLocalFileStorage(record.Manifest.RootPath);
  if (!ws.ok()) return ErrWorkspaceStorageUnavailable;
  const std::string rel = entry().RelativePath;
  ZV_TRY(ws->Resolve(rel));
  std::uint64_t announced = 0;
  // The copy has to exist until its object is committed. After that an earlier run may have
  // deleted it already, so its absence must not block the remaining stages.
  if (!(entry().ReplacementReady && entry().CatalogueCommitted)) {
    // No link is followed: a link at the copy's path is refused.
    auto info = ws->Stat(rel);
    if (!info.ok() || !info->IsRegular() || info->size < 0) return ErrWorkspaceStorageUnavailable;
    announced = static_cast<std::uint64_t>(info->size);
  }
  std::optional<catalogue::Asset> existing;
  // A new entry has a catalogue row only once it is committed, so a resumed run loads the row for
  // it as well.
  if (entry().Classification == "edited" || entry().CatalogueCommitted) {
    auto asset = catalogue->GetAsset(ctx, entry().AssetID);
    if (!asset.ok()) return asset.error();
    existing = std::move(*asset);
    // The replacement goes to the root that holds the asset's present object. Stage D can
    // therefore delete the old object through the same storage that received the new one.
    entry().DestinationStorageRootID = existing->StorageRootID;
    // The name is taken only once. After the commit the row names the new object, so filling this
    // in again would lose track of the old one. A new entry resumed after its commit does get its
    // own object's name here, and the comparison in Stage D keeps that object from being deleted.
    if (entry().PreviousProtected.empty()) {
      entry().PreviousProtected = std::string(kHiddenStore) + "\\" + existing->OpaqueBasename;
    }
  } else {
    // The ID is kept if one was already given, so a resumed run commits under the same asset ID
    // that an earlier checkpoint recorded.
    if (entry().AssetID.empty()) entry().AssetID = workspace::NewID();
    entry().DestinationStorageRootID = record.Manifest.DefaultStorageRootID;
  }
  auto destRoot = catalogue->GetStorageRoot(ctx, entry().DestinationStorageRootID);
  if (!destRoot.ok()) return destRoot.error();
  auto dest = storage::NewLocalFileStorage(destRoot->Path);
  if (!dest.ok()) return ErrWorkspaceStorageUnavailable;
  // Both the encryption and the later verifications need the key, so the entry stops here, before
  // any file is created or removed.
  if (mediaKey.IsZero()) return ErrMediaKeyUnavailable;

  // Stage A: the new object, encrypted, verified twice, with the copy
  // rechecked after the encryption.
  if (!entry().ReplacementReady) {
    auto free = workspaceFreeSpace(destRoot->Path);
    if (!free.ok()) return ErrWorkspaceStorageUnavailable;
    // The new object needs its whole space on top of what is in use, because the old object is not
    // deleted until Stage D.
    if (*free < announced) return ErrWorkspaceFreeSpace;
    // Clears what an interrupted attempt left, under either its temporary or its final name. No
    // catalogue row can point to these files, as the commit comes only after ReplacementReady is
    // set. A failed removal is ignored because this attempt uses fresh names.
    for (const std::string& left : {entry().ReplacementTemp, entry().ReplacementProtected}) {
      if (!left.empty() && localFileExists(*dest, left)) (void)dest->Remove(left);
    }
    const std::string finalRel = std::string(kHiddenStore) + "\\" + workspace::NewID() + ".bak";
    auto temp = dest->CreateTempSibling(finalRel);
    if (!temp.ok()) return temp.error();
    (void)temp->file.Close();
    entry().ReplacementProtected = finalRel;
    entry().ReplacementTemp = temp->relativePath;
    // Both names are recorded before any content is written. If the run stops during the
    // encryption or right after the rename, the next one finds the leftover through the record and
    // removes it.
    ZV_TRY(updateWorkspaceRecord(ctx, record, workspace::kStateReprotecting));
    workspaceStepReached("a_planned");

    auto src = ws->OpenRead(rel);
    if (!src.ok()) return src.error();
    auto tmp = openForRewrite(*dest, entry().ReplacementTemp);
    if (!tmp.ok()) {
      (void)src->Close();
      return tmp.error();
    }
    const metaprobe::ProbeResult facts = probeOrInferOpen(ctx, &*src, static_cast<std::int64_t>(announced),
                                                          entry().OriginalName);
    // The identity in the header comes from the object's file name, not from the catalogue's asset
    // ID. An edited asset therefore keeps its ID while its new object gets an identity of its own,
    // and later checks can derive the expected value from the recorded path alone.
    auto identity = assetIDFromFinal(entry().ReplacementProtected);
    if (!identity.ok()) {
      (void)src->Close();
      (void)tmp->Close();
      return identity.error();
    }
    cryptofile::EncryptOptions eo;
    eo.Key = cryptofile::Key::CopyOf(mediaKey.view());
    eo.Header.AssetID = *identity;
    eo.Header.ImportedUnixMS = clock->NowUnixMilli();
    eo.Header.OriginalName = entry().OriginalName;
    // An edited asset keeps the library path it had; a new file takes its path within the
    // workspace.
    eo.Header.RelativePath = existing ? existing->Private.RelativePath : rel;
    eo.Header.MIMEType = facts.MIMEType;
    eo.Header.Container = facts.Container;
    eo.Header.VideoCodec = facts.VideoCodec;
    eo.Header.AudioCodec = facts.AudioCodec;
    eo.Header.DurationMS = facts.DurationMS;
    eo.Header.Width = facts.Width;
    eo.Header.Height = facts.Height;
    bool encryptingSeen = false;
    eo.Progress = [&](std::uint64_t d, std::uint64_t t) {
      rep.report("encrypting", "Encrypting the changed readable file to a new protected object", d, t,
                 workspaceBand(0, d, t, 35, 35), false);
      // The step is signalled once, at the first report with bytes done, so that the object is
      // known to be partly written at that point.
      if (d > 0 && !encryptingSeen) {
        encryptingSeen = true;
        workspaceStepReached("a_encrypting");
      }
    };
    auto enc = cryptofile::Encrypt(ctx, &*src, cryptofile::WriteSeeker(&*tmp), announced, eo);
    // The key copy is wiped before the result is examined, so the error returns below cannot skip
    // it.
    eo.Key.Clear();
    // The first error is the one reported; a later close failure counts only if nothing failed
    // before it. The sync runs only after a good encryption, and its failure stops the entry
    // before the rename, so the final name is not given to content that may not have reached the
    // disk.
    base::Error err = enc.ok() ? base::Error() : enc.error();
    if (base::Status closed = src->Close(); !closed.ok() && !err) err = closed.error();
    if (!err) {
      if (base::Status synced = tmp->Sync(); !synced.ok()) err = synced.error();
    }
    if (base::Status closed = tmp->Close(); !closed.ok() && !err) err = closed.error();
    if (err) {
      // The encryption meets a copy that shrank or grew as a size
      // mismatch: it changed during the encryption.
      if (base::Is(err, cryptofile::ErrPlaintextSizeMismatch)) return ErrWorkspaceFileChanged;
      return err;
    }
    ZV_TRY(verifyWorkspaceProtected(ctx, *dest, entry().ReplacementTemp, enc->PlaintextSize,
                                    [&](std::uint64_t d, std::uint64_t t) {
                                      rep.report("verifying", "Authenticating the temporary replacement", d, t,
                                                 workspaceBand(35, d, t, 20, 55), false);
                                    },
                                    mediaKey, *identity, enc->PlaintextSHA256));
    // The object gets its final name only after its content has authenticated. The second
    // verification then reads it under the name that the catalogue will store.
    ZV_TRY(dest->CommitRename(entry().ReplacementTemp, entry().ReplacementProtected));
    // Cleared in memory only; the stored record still names the temporary until the checkpoint
    // that ends this stage.
    entry().ReplacementTemp.clear();
    workspaceStepReached("a_renamed");
    ZV_TRY(verifyWorkspaceProtected(ctx, *dest, entry().ReplacementProtected, enc->PlaintextSize,
                                    [&](std::uint64_t d, std::uint64_t t) {
                                      rep.report("verifying", "Authenticating the committed replacement", d, t,
                                                 workspaceBand(55, d, t, 20, 75), false);
                                    },
                                    mediaKey, *identity, enc->PlaintextSHA256));
    // The digest from the encryption describes the bytes read at that time. Hashing the copy again
    // shows whether it was edited meanwhile, in which case the object is not marked ready and the
    // next run builds another one. The five progress bands of an entry end at 35, 55, 75, 90 and
    // 95.
    const hashedPlaintext again = hashPlaintext(ctx, *ws, rel, [&](std::uint64_t d, std::uint64_t t) {
      rep.report("verifying", "Confirming the readable source did not change during encryption", d, t,
                 workspaceBand(75, d, t, 15, 90), false);
    });
    if (again.err && cancelled(again.err)) return again.err;
    if (again.err || again.size != enc->PlaintextSize ||
        !base::ConstantTimeEqual(again.sha256, enc->PlaintextSHA256)) {
      return ErrWorkspaceFileChanged;
    }
    // Size and digest are stored along with the ready mark, because a resumed run no longer has
    // the encryption result and takes both from the record for the catalogue row and the checks
    // before deletion.
    entry().ReplacementSize = enc->PlaintextSize;
    entry().ReplacementSHA256 = enc->PlaintextSHA256;
    entry().ReplacementReady = true;
    ZV_TRY(updateWorkspaceRecord(ctx, record, workspace::kStateReprotecting));
  }

  // Stage B: the asset row and the checkpoint in one transaction.
  if (!entry().CatalogueCommitted) {
    // The facts are probed anew because Stage A may have been finished by an earlier run, which
    // leaves nothing of its probe in the record.
    const metaprobe::ProbeResult facts = readableFacts(ctx, *ws, rel, entry().OriginalName);
    catalogue::Asset a;
    if (existing) {
      // Starting from the present row keeps the asset's ID, creation time and everything else that
      // is not set below, so an edit shows as the same item with new content.
      a = *existing;
    } else {
      a.ID = entry().AssetID;
      a.FormatVersion = 1;
      a.MetadataVersion = 1;
      a.CreatedUnixMS = started;
      a.Private.Version = 1;
      a.Private.OriginalName = entry().OriginalName;
      a.Private.RelativePath = rel;
      // A file first found in the folder gets what its name says it is, so
      // it shows as the kind of media it is.
      if (auto known = mediafile::ForExtension(entry().OriginalName)) applyCapabilityFacts(a.Private.Facts, *known);
    }
    a.State = std::string(catalogue::kAssetEncrypted);
    a.StorageRootID = entry().DestinationStorageRootID;
    a.OpaqueBasename = std::string(lastElement(entry().ReplacementProtected));
    a.Private.ProtectionMode = "secure";
    a.Private.ProtectedPath = entry().ReplacementProtected;
    a.UpdatedUnixMS = clock->NowUnixMilli();
    a.Private.Facts.MIMEType = facts.MIMEType;
    a.Private.Facts.Container = facts.Container;
    a.Private.Facts.VideoCodec = facts.VideoCodec;
    a.Private.Facts.AudioCodec = facts.AudioCodec;
    a.Private.Facts.DurationMS = facts.DurationMS;
    a.Private.Facts.Width = facts.Width;
    a.Private.Facts.Height = facts.Height;
    a.Private.PlaintextSize = entry().ReplacementSize;
    a.Private.PlaintextSHA256 = entry().ReplacementSHA256;

    // The commit works on a copy so that the record stays at its last checkpoint if the
    // transaction fails. The copy carries the next sequence number, for instance 8 after 7, while
    // the state and sequence passed beside it are those the record has now.
    workspace::Record next = record;
    next.Manifest.Entries[index].CatalogueCommitted = true;
    next.Sequence = record.Sequence + 1;
    next.UpdatedUnixMS = clock->NowUnixMilli();
    workspaceStepReached("b_before_commit");
    ZV_TRY(catalogue->CommitWorkspaceAsset(ctx, a, next, record.State, record.Sequence));
    record = std::move(next);
    workspaceStepReached("b_after_commit");
  }

  // From here on the committed object is the item: nothing stops halfway.
  const base::Context steady = base::WithoutCancel(ctx);
  // Derived again from the recorded name, since the value used in Stage A does not exist when a
  // resumed run skips that stage.
  auto identity = assetIDFromFinal(entry().ReplacementProtected);
  if (!identity.ok()) return identity.error();

  // Stage C: the new object checked once more, then the readable copy.
  ZV_TRY(verifyWorkspaceProtected(steady, *dest, entry().ReplacementProtected, entry().ReplacementSize,
                                  [&](std::uint64_t d, std::uint64_t t) {
                                    rep.report("verifying", "Rechecking the new protected copy before cleanup", d, t,
                                               workspaceBand(90, d, t, 5, 95), false);
                                  },
                                  mediaKey, *identity, entry().ReplacementSHA256));
  if (!entry().PlaintextRemoved) {
    auto info = ws->Lstat(rel);
    if (!info.ok() && !reprotectNotFound(info.error())) return info.error();
    // A copy that is already gone passes as removed: the earlier run deleted it but did not reach
    // the checkpoint below.
    if (info.ok()) {
      const hashedPlaintext h = hashPlaintext(steady, *ws, rel, nullptr);
      // Compared with what the new object holds, not with the size and digest from the release. A
      // copy edited after the encryption stays on disk, and the entry remains incomplete although
      // its object is committed.
      if (h.err || h.size != entry().ReplacementSize ||
          !base::ConstantTimeEqual(h.sha256, entry().ReplacementSHA256)) {
        return ErrWorkspaceFileChanged;
      }
      workspaceStepReached("c_before_remove");
      ZV_TRY(removeHashedCopy(workspaceRemove, *ws, record.Manifest.RootPath, rel, h));
      workspaceStepReached("c_removed");
    }
    entry().PlaintextRemoved = true;
    ZV_TRY(updateWorkspaceRecord(steady, record, workspace::kStateReprotecting));
  }

  // Stage D: the object it replaces, under the asset's replacement lease,
  // so no reader outside mu (a key conversion, a stream) has it open.
  if (!entry().PreviousRemoved) {
    const std::string prev = entry().PreviousProtected;
    // Nothing is deleted when the entry had no earlier object, when the earlier name is the new
    // object itself, or when the file is already gone.
    if (!prev.empty() && !sameIgnoringCase(prev, entry().ReplacementProtected) && localFileExists(*dest, prev)) {
      // Playback is stopped first so that it gives up its hold on the object before the lease is
      // tried.
      stopAssetPlaybackLocked({entry().AssetID});
      std::shared_ptr<base::Closer> lease = mediaLeases->tryAcquireReplacement(entry().AssetID);
      // Another reader still has the asset. The entry stays incomplete with its readable copy
      // already recorded as removed, so a later run checks the new object again and then retries
      // just this deletion.
      if (!lease) return ErrMediaTemporarilyUnavailable;
      // The lease is released before the result is examined, so a failed deletion does not leave
      // the asset blocked.
      base::Status removed = dest->Remove(prev);
      (void)lease->Close();
      ZV_TRY(removed);
      workspaceStepReached("d_removed");
    }
    // Also set when there was nothing to delete, so a resumed run does not look again.
    entry().PreviousRemoved = true;
    ZV_TRY(updateWorkspaceRecord(steady, record, workspace::kStateReprotecting));
  }

  // Stage E.
  entry().Complete = true;
  ZV_TRY(updateWorkspaceRecord(steady, record, workspace::kStateReprotecting));
  const std::uint64_t size = entry().ReplacementSize;
  rep.report("complete", "New protected copy committed before plaintext and prior protected object were retired",
             size, size, 100, true);
  return base::Ok();
}

// Works through the entries in order and stops at the first one that fails. The record then stays
// in the reprotecting state with the finished entries marked, and calling this again continues
// from there. The caller holds the main lock.
base::Status Service::resumeWorkspaceReprotection(const base::Context& ctx, workspace::Record& record,
                                                  const WorkspaceProgressFunc& progress) {
  if (record.State != workspace::kStateReprotecting) return ErrWorkspaceState;
  const std::size_t n = record.Manifest.Entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A cancel takes effect between entries here; within an entry it is honoured until that
    // entry's object is committed.
    if (base::Error e = ctx.Err()) return e;
    const workspace::Entry& entry = record.Manifest.Entries[i];
    // The reporter holds its own copy of the name, so it stays valid when a checkpoint replaces
    // the entry list. The index is 1-based: the third of five entries reports 3 of 5.
    const workspaceReporter rep{&progress, record.ID, "reprotect", entry.OriginalName,
                                static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(n)};
    if (entry.Complete) {
      rep.report("complete", "Re-protection checkpoint already complete", entry.ExpectedSize, entry.ExpectedSize, 100,
                 true);
      continue;
    }
    // Copied for the same reason: the entry it comes from may be replaced during the calls below.
    const std::string kind = entry.Classification;
    if (kind == "new" || kind == "edited") {
      ZV_TRY(replaceWorkspaceEntry(ctx, record, i, rep));
    } else if (kind == "unchanged") {
      ZV_TRY(finishUnchangedWorkspaceEntry(ctx, record, i, rep));
    } else if (kind == "missing") {
      ZV_TRY(finishMissingWorkspaceEntry(ctx, record, i, rep));
    } else {
      // An entry without a known classification stops the run, since there is no rule for whether
      // its copy may be deleted.
      return ErrWorkspaceState;
    }
  }
  const base::Context steady = base::WithoutCancel(ctx);
  // Reached only when every entry is complete, so a cancel arriving now must not keep the
  // workspace from being recorded as finished.
  ZV_TRY(updateWorkspaceRecord(steady, record, workspace::kStateComplete));
  if (progress) {
    WorkspaceProgress last;
    last.WorkspaceID = record.ID;
    last.Operation = "reprotect";
    last.Phase = "complete";
    last.Detail = "All tracked plaintext has been re-protected and removed";
    localisation::Message m;
    m.Key = "recovery.instruction.all_tracked_plaintext_has_been_re-protected_and_removed";
    last.DetailMessage = m;
    last.FileTotal = static_cast<std::int64_t>(n);
    last.FilesCompleted = static_cast<std::int64_t>(n);
    last.OverallProgress = 100;
    progress(last);
  }
  std::set<std::string> refreshed;
  for (const workspace::Entry& e : record.Manifest.Entries) {
    // Several entries often share a storage root; each root is refreshed once.
    if (!refreshed.insert(e.DestinationStorageRootID).second) continue;
    auto root = catalogue->GetStorageRoot(steady, e.DestinationStorageRootID);
    // Failures are dropped here, because the workspace is already recorded as complete and a
    // refresh that did not work does not undo that.
    if (root.ok()) (void)refreshRootLocked(steady, false, *root);
  }
  return base::Ok();
}

// Continues a workspace from whatever state it was left in. An interrupted release or
// re-protection is resumed, while a workspace that is simply unprotected is only reviewed:
// starting its re-protection takes ReprotectWorkspace.
WorkspaceOutcome Service::RecoverWorkspace(const base::Context& ctx, std::string_view id,
                                           const WorkspaceProgressFunc& progress) {
  // Declared before the lock and so destroyed after it: the work still counts as critical until
  // the lock has been given up.
  criticalWorkGuard critical{beginCriticalMediaWork()};
  base::MutexLock held(mu);
  if (base::Status st = requireFullScopeLocked(); !st.ok()) return {{}, st.error()};
  auto record = catalogue->GetWorkspace(ctx, id);
  if (!record.ok()) return {{}, record.error()};
  base::Status step = base::Ok();
  if (record->State == workspace::kStateReleasing) {
    step = resumeWorkspaceRelease(ctx, *record, progress);
  } else if (record->State == workspace::kStateUnprotected || record->State == workspace::kStateLeftUnprotected) {
    step = reviewWorkspaceLocked(ctx, *record, progress);
  } else if (record->State == workspace::kStateReprotecting) {
    step = resumeWorkspaceReprotection(ctx, *record, progress);
  } else {
    step = ErrWorkspaceState;
  }
  // The view is built from the record as the step left it, so a failed step still shows the
  // entries it finished.
  return {workspaceView(*record), step.ok() ? base::Error() : step.error()};
}

// Starts a re-protection or continues one. An unprotected workspace is reviewed first, and a
// failed review ends the call before the state changes; one that is already reprotecting skips the
// review, so its entries keep the classification their checkpoints were made under.
WorkspaceOutcome Service::ReprotectWorkspace(const base::Context& ctx, std::string_view id,
                                             const WorkspaceProgressFunc& progress) {
  criticalWorkGuard critical{beginCriticalMediaWork()};
  base::MutexLock held(mu);
  if (base::Status st = requireFullScopeLocked(); !st.ok()) return {{}, st.error()};
  auto record = catalogue->GetWorkspace(ctx, id);
  if (!record.ok()) return {{}, record.error()};
  if (record->State == workspace::kStateUnprotected || record->State == workspace::kStateLeftUnprotected) {
    if (base::Status st = reviewWorkspaceLocked(ctx, *record, progress); !st.ok()) {
      return {workspaceView(*record), st.error()};
    }
    // The permission to delete readable files is stored together with the new state. If that
    // update fails, the flag is taken back so that the record in memory does not claim a change
    // that was not stored.
    record->Manifest.RemovePlaintext = true;
    if (base::Status st = updateWorkspaceRecord(ctx, *record, workspace::kStateReprotecting); !st.ok()) {
      record->Manifest.RemovePlaintext = false;
      return {workspaceView(*record), st.error()};
    }
  } else if (record->State != workspace::kStateReprotecting) {
    return {workspaceView(*record), ErrWorkspaceState};
  }
  base::Status run = resumeWorkspaceReprotection(ctx, *record, progress);
  return {workspaceView(*record), run.ok() ? base::Error() : run.error()};
}

}  // namespace zelvane::library
