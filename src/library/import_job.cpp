// The Secure Mode import job: one plain file inside a storage root becomes
// an encrypted object in the root's hidden store ".zelvane", one journalled
// stage at a time, so that a job cut short anywhere is carried on from the
// stage it reached and never loses the file: until the committed object has
// been verified the source is never touched, and it is deleted only after
// it was hashed again and found exactly as encrypted.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "crypto/crypto.h"
#include "cryptofile/errors.h"
#include "cryptofile/writer.h"
#include "jobs/engine.h"
#include "library/import_job.h"
#include "library/leases.h"
#include "library/media_facts.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "mediafile/capability.h"
#include "mediafile/detect.h"
#include "metaprobe/ffprobe.h"
#include "metaprobe/infer.h"
#include "paths/paths.h"
#include "platform/confine.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

constexpr std::string_view kBakSuffix = ".bak";
constexpr std::size_t kRehashBlock = 1 << 20;

// The re-hash's blocks, kept between files (one per re-hash at a time): a
// fresh block for every file would come from the kernel, slow to touch.
base::BufferPool& rehashBlocks() {
  static base::BufferPool* pool = new base::BufferPool(4, 4 * kRehashBlock);
  return *pool;
}

bool notFoundErrno(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

bool rootPresent(const storage::LocalFileStorage& store) {
  struct stat st {};
  return ::stat(store.Root().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A root-relative file opened for reading and writing below the root,
// created when missing (0600) and emptied.
base::Result<base::File> openForRewrite(const storage::LocalFileStorage& store, std::string_view rel) {
  auto canonical = storage::CanonicalBelowRoot(rel);
  if (!canonical.ok()) return canonical.error();
  auto root = platform::ConfinedRoot::Open(store.Root());
  if (!root.ok()) return root.error();
  // No O_TRUNC at the open: only a file found to be regular is emptied.
  auto f = root->OpenFile(paths::ToNative(*canonical), O_RDWR | O_CREAT, 0600);
  if (!f.ok()) return f.error();
  if (auto st = f->Truncate(0); !st.ok()) return st.error();
  return f;
}

base::Status syncFolder(const storage::LocalFileStorage& store, std::string_view rel) {
  auto root = platform::ConfinedRoot::Open(store.Root());
  if (!root.ok()) return root.error();
  auto dir = root->OpenDir(rel);
  if (!dir.ok()) return dir.error();
  return dir->Sync();
}


// The facts every drive of a job works from.
struct gatheredFacts {
  metaprobe::ProbeResult probe;
  mediafile::Capability capability;
  std::string mime;
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const ImportProgress& p) {
  j = nlohmann::ordered_json::object();
  j["phase"] = p.Phase;
  j["detail"] = p.Detail;
  if (p.DetailMessage) j["detailMessage"] = *p.DetailMessage;
  j["currentName"] = p.CurrentName;
  j["fileIndex"] = p.FileIndex;
  j["fileTotal"] = p.FileTotal;
  j["filesCompleted"] = p.FilesCompleted;
  j["bytesProcessed"] = p.BytesProcessed;
  j["bytesTotal"] = p.BytesTotal;
  j["overallProcessed"] = p.OverallProcessed;
  j["overallTotal"] = p.OverallTotal;
}

void fileProgressReporter::report(std::string_view phase, std::string_view detail, std::uint64_t done,
                                  std::uint64_t total, std::uint64_t overallDelta, bool fileDone) const {
  if (!emit) return;
  ImportProgress p;
  p.Phase = std::string(phase);
  p.Detail = std::string(detail);
  p.CurrentName = name;
  p.FileIndex = index;
  p.FileTotal = totalFiles;
  p.FilesCompleted = fileDone ? index : index - 1;
  p.BytesProcessed = done;
  p.BytesTotal = total;
  p.OverallProcessed = std::min(overallTotal, saturatingAdd(overallBase, overallDelta));
  p.OverallTotal = overallTotal;
  emit(p);
}

jobFailure classifyJobError(const base::Error& err) {
  if (!err) return jobFailure::none;
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) ||
      base::Is(err, cryptofile::ErrOperationCancelled)) {
    return jobFailure::cancelled;
  }
  if (base::Is(err, ErrProfileLocked)) return jobFailure::locked;
  if (base::Is(err, ErrSourceChanged) || base::Is(err, cryptofile::ErrPlaintextSizeMismatch)) {
    return jobFailure::sourceChanged;
  }
  if (base::Is(err, ErrMediaTemporarilyUnavailable)) return jobFailure::leaseBusy;
  if (base::Is(err, ErrNeedsKeyFromAnotherComputer) || base::Is(err, ErrMediaKeyUnavailable)) {
    return jobFailure::keyMissing;
  }
  for (const base::Error& never :
       {ErrAmbiguousCommitState, ErrInvalidOpaqueAssetName, storage::ErrDestinationExists,
        storage::ErrPathOutsideRoot, cryptofile::ErrAuthenticationFailed, cryptofile::ErrInvalidFormat,
        cryptofile::ErrInvalidPrivateHeader, cryptofile::ErrUnsupportedFormatVersion,
        jobs::ErrInvalidStateTransition, jobs::ErrNotFound, catalogue::ErrInvalidRecord, catalogue::ErrNotFound}) {
    if (base::Is(err, never)) return jobFailure::permanent;
  }
  if (notFoundErrno(err)) return jobFailure::notFound;
  return jobFailure::retryable;
}

sourceState checkSource(const storage::LocalFileStorage& store, const jobs::Plan& plan) {
  auto info = store.Lstat(plan.SourceRelative);
  if (!info.ok()) return notFoundErrno(info.error()) ? sourceState::missing : sourceState::unreadable;
  if (!info->IsRegular()) return sourceState::differs;
  if (info->size < 0 || static_cast<std::uint64_t>(info->size) != plan.SourceSize) return sourceState::differs;
  if (info->modifiedUnixNano != plan.SourceModifiedUnixNano) return sourceState::differs;
  return sourceState::matches;
}

base::Status verifySourceExpected(const base::Context& ctx, const storage::LocalFileStorage& store,
                                  const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                  const jobs::Plan& plan) {
  if (!sourceMatchesPlan(store, plan)) return ErrSourceChanged;
  auto f = store.OpenRead(plan.SourceRelative);
  if (!f.ok()) return ErrSourceChanged;
  if (progress) progress(0, plan.SourceSize);
  crypto::Sha256Hasher hash;
  struct Block {
    base::LargeBuffer b = rehashBlocks().Take(kRehashBlock);
    ~Block() { rehashBlocks().Give(std::move(b)); }
  } held;
  base::MutableByteView block = held.b.view();
  std::uint64_t count = 0;
  for (;;) {
    if (ctx.Err()) return ctx.Err();
    base::IOResult r = f->Read(block);
    if (r.n > 0) {
      hash.Update(base::ByteView(block.data(), r.n));
      count = saturatingAdd(count, r.n);
      if (progress) progress(count, plan.SourceSize);
    }
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) return ErrSourceChanged;
      break;
    }
  }
  const crypto::Digest digest = hash.Final();
  const bool same = base::ConstantTimeEqual(digest, plan.PlaintextSHA256);
  if (count != plan.SourceSize || !same || !sourceMatchesPlan(store, plan)) return ErrSourceChanged;
  return base::Ok();
}

namespace {

// What metadata extraction gave for the source.
struct sourceMetadata {
  std::uint32_t imageWidth = 0;
  std::uint32_t imageHeight = 0;
  int imageOrientation = 0;
  catalogue::AudioMetadata audio;
  std::optional<catalogue::BookMetadata> book;
};

// One drive of a job: what every stage step works from and the outcome it
// fills. Each step runs while the job is at its stage and ends with the
// compare-and-set advance to the next; a failing step records its error in
// the outcome and answers false.
struct jobRun {
  const base::Context& ctx;
  // From final_renamed on the object is committed: the rest runs to its end
  // whatever the caller's cancellation says.
  base::Context steady;
  jobs::Engine& engine;
  catalogue::Catalogue& catalogue;
  const cryptofile::Key& mediaKey;
  const base::Clock& clock;
  const fileProgressReporter* reporter;
  processJobOptions options;
  jobOutcome out;
  std::optional<storage::LocalFileStorage> store;
  // The pending record's facts once it exists (from catalogue_prepared on),
  // so a job resumed after its source was deleted records what was known at
  // verification; before that the facts come from the source.
  std::optional<catalogue::Asset> stored;
  // This drive renamed the object and flushed the hidden store itself, so
  // the name is durable without a flush of its own before the source goes.
  bool renameFlushed = false;
  gatheredFacts facts;
  sourceMetadata meta;

  const jobs::Plan& plan() const { return out.job.Plan; }
  std::uint64_t size() const { return out.job.Plan.SourceSize; }

  // Every failure leaves the job where it is; the kind tells a resume
  // whether to try again later. A root folder that has gone away while the
  // job ran makes any file failure an offline root.
  bool fail(base::Error err, jobFailure kind) {
    if (kind != jobFailure::cancelled && kind != jobFailure::locked && store && !rootPresent(*store)) {
      kind = jobFailure::rootOffline;
    }
    out.asset = {};
    out.err = std::move(err);
    out.failure = kind;
    return false;
  }
  bool failed(const base::Error& err) { return fail(err, classifyJobError(err)); }
  // A failure on one of the job's own objects: an object that is gone
  // cannot be made again by a later stage.
  bool objectFailed(const base::Error& err) {
    jobFailure kind = classifyJobError(err);
    if (kind == jobFailure::notFound) kind = jobFailure::permanent;
    return fail(err, kind);
  }
  void report(std::string_view phase, std::string_view detail, std::uint64_t done, std::uint64_t total,
              std::uint64_t delta, bool fileDone = false) const {
    if (reporter) reporter->report(phase, detail, done, total, delta, fileDone);
  }
  base::Status advance(const base::Context& c, std::string_view target, const jobs::Mutation& mutation = nullptr) {
    auto next = engine.Advance(c, out.job.ID, target, mutation);
    if (!next.ok()) return next.error();
    out.job = std::move(*next);
    return base::Ok();
  }
  bool advanced(const base::Context& c, std::string_view target, const jobs::Mutation& mutation = nullptr) {
    if (auto st = advance(c, target, mutation); !st.ok()) return failed(st.error());
    return true;
  }

  catalogue::Asset assetRecord(std::string_view state) const;
};

catalogue::Asset jobRun::assetRecord(std::string_view state) const {
  const jobs::Plan& pl = plan();
  catalogue::Asset a;
  if (stored) a = *stored;
  catalogue::AssetPrivate& p = a.Private;
  a.ID = std::string(opaqueName(pl.FinalRelative));
  a.FormatVersion = 1;
  a.MetadataVersion = 1;
  a.State = std::string(state);
  a.StorageRootID = pl.StorageRootID;
  a.OpaqueBasename = std::string(lastElement(pl.FinalRelative));
  p.Version = 1;
  p.OriginalName = pl.OriginalName;
  p.RelativePath = pl.SourceRelative;
  if (!stored) {
    p.Facts.MIMEType = facts.mime;
    applyInspectedFacts(p.Facts, facts.capability, facts.probe);
    p.Facts.Width = facts.probe.Width;
    p.Facts.Height = facts.probe.Height;
    p.Facts.ImageOrientation = meta.imageOrientation;
    p.AudioMetadata = audioMetadataForCatalogue(meta.audio);
    if (meta.book && (!meta.book->Title.empty() || !meta.book->Author.empty() || meta.book->ChapterCount != 0 ||
                      !meta.book->Cover.empty())) {
      p.BookMetadata = meta.book;
    }
    p.Tags.clear();
  }
  p.PlaintextSize = pl.SourceSize;
  p.PlaintextSHA256 = pl.PlaintextSHA256;
  p.ProtectionMode = "secure";
  p.ProtectedPath = pl.FinalRelative;
  p.ObjectKind = pl.ObjectKind;
  p.ParentAssetID = pl.ParentAssetID;
  p.SubtitleLanguage = pl.SubtitleLanguage;
  p.SubtitleLabel = pl.SubtitleLabel;
  p.SubtitleLabelIdentity = pl.SubtitleLabelIdentity;
  p.SubtitleFormat = pl.SubtitleFormat;
  p.SubtitleForced = pl.SubtitleForced;
  p.SubtitleDefault = pl.SubtitleDefault;
  return a;
}

// The root and the source's place in it.
bool openJobRoot(jobRun& run) {
  auto root = run.catalogue.GetStorageRoot(run.ctx, run.plan().StorageRootID);
  if (!root.ok()) return run.failed(root.error());
  auto opened = storage::NewLocalFileStorage(root->Path);
  if (!opened.ok()) {
    jobFailure kind = classifyJobError(opened.error());
    if (kind != jobFailure::cancelled) kind = jobFailure::rootOffline;
    return run.fail(opened.error(), kind);
  }
  run.store.emplace(std::move(*opened));
  if (auto resolved = run.store->Resolve(run.plan().SourceRelative); !resolved.ok()) {
    return run.fail(resolved.error(), jobFailure::permanent);
  }
  return true;
}

// The pending record, once a stage past its writing may have stored it.
bool loadStoredAsset(jobRun& run) {
  const std::string& stage = run.out.job.Stage;
  if (stage != jobs::kStageCataloguePrepared && stage != jobs::kStageFinalRenamed &&
      stage != jobs::kStageSourceRetired) {
    return true;
  }
  auto existing = run.catalogue.GetAsset(run.ctx, std::string(opaqueName(run.plan().FinalRelative)));
  if (existing.ok()) {
    run.stored = std::move(*existing);
  } else if (!base::Is(existing.error(), catalogue::ErrNotFound)) {
    return run.failed(existing.error());
  }
  return true;
}

}  // namespace

// The probe and the capability from the source opened below the root
// before anything reads it, then the metadata.
gatheredSourceFacts Service::gatherSourceFacts(const base::Context& ctx, const storage::LocalFileStorage& store,
                                               std::string_view rel) {
  gatheredSourceFacts out;
  out.relative = std::string(rel);
  const std::string name(lastElement(rel));
  auto src = store.OpenRead(rel);
  std::int64_t length = 0;
  if (src.ok()) {
    if (auto s = src->Size(); s.ok()) length = *s;
  }
  out.probe = probeOrInferOpen(ctx, src.ok() ? &*src : nullptr, length, name);
  if (src.ok()) {
    out.capability = mediafile::DetectReader(&*src, length, name).capability;
  } else if (auto known = mediafile::ForExtension(name)) {
    out.capability = *known;
  }
  if (src.ok()) (void)src->Close();
  out.meta = extractMetadata(ctx, store, rel, out.capability.MediaType, out.capability.Format);
  return out;
}

namespace {

// The extracted image size replaces the probe's; the MIME type is the
// capability's unless only the probe found one.
void settleSourceFacts(jobRun& run) {
  gatheredFacts& facts = run.facts;
  facts.mime = !facts.capability.MIMEType.empty() || facts.probe.MIMEType.empty() ? facts.capability.MIMEType
                                                                                  : facts.probe.MIMEType;
  if (facts.capability.MediaType == mediafile::TypeImage && run.meta.imageWidth > 0) {
    facts.probe.Width = run.meta.imageWidth;
    facts.probe.Height = run.meta.imageHeight;
  }
}

}  // namespace

catalogue::Durability jobStageDurability(std::string_view stage) {
  if (stage == jobs::kStageCataloguePrepared || stage == jobs::kStageFailed || stage == jobs::kStageCancelled) {
    return catalogue::Durability::Flushed;
  }
  return catalogue::Durability::Ordered;
}

namespace {

bool stepDiscovered(jobRun& run) {
  run.report("checking", "Checking media details and confirmed source identity", 0, run.size(), 0);
  return run.advanced(run.ctx, jobs::kStageProbed);
}

// An opaque final name and its temporary sibling, recorded in the plan.
bool stepProbed(jobRun& run) {
  run.report("preparing", "Creating an opaque temporary protected file", 0, run.size(), 0);
  const std::string finalRelative = std::string(kHiddenStore) + "\\" + catalogue::randomID() + std::string(kBakSuffix);
  // Creating ".zelvane" flushes the root folder, so the store's entry is
  // on disk before any source can be deleted.
  auto temp = run.store->CreateTempSibling(finalRelative);
  if (!temp.ok()) return run.failed(temp.error());
  (void)temp->file.Close();
  const std::string tempRelative = temp->relativePath;
  auto st = run.advance(run.ctx, jobs::kStageEncryptingTemp, [&](jobs::Plan& p) {
    p.TempRelative = tempRelative;
    p.FinalRelative = finalRelative;
    return base::Ok();
  });
  if (!st.ok()) {
    (void)run.store->Remove(tempRelative);
    return run.failed(st.error());
  }
  return true;
}

// The source, still exactly as confirmed, encrypted into the temporary
// object, which is flushed before the digest is recorded.
bool stepEncryptingTemp(jobRun& run) {
  const jobs::Plan& plan = run.plan();
  storage::LocalFileStorage& store = *run.store;
  switch (checkSource(store, plan)) {
    case sourceState::matches: break;
    case sourceState::missing: return run.fail(ErrSourceChanged, jobFailure::notFound);
    case sourceState::unreadable: return run.fail(ErrSourceChanged, jobFailure::retryable);
    case sourceState::differs: return run.fail(ErrSourceChanged, jobFailure::sourceChanged);
  }
  auto src = store.OpenRead(plan.SourceRelative);
  if (!src.ok()) return run.failed(src.error());
  auto tmp = openForRewrite(store, plan.TempRelative);
  if (!tmp.ok()) return run.objectFailed(tmp.error());
  auto assetID = assetIDFromFinal(plan.FinalRelative);
  if (!assetID.ok()) return run.fail(assetID.error(), jobFailure::permanent);

  const catalogue::Asset facts = run.assetRecord(catalogue::kAssetPending);
  cryptofile::EncryptOptions eo;
  eo.Key = cryptofile::Key::CopyOf(run.mediaKey.view());
  eo.Header.AssetID = *assetID;
  eo.Header.ImportedUnixMS = run.clock.NowUnixMilli();
  eo.Header.DurationMS = facts.Private.Facts.DurationMS;
  eo.Header.Width = facts.Private.Facts.Width;
  eo.Header.Height = facts.Private.Facts.Height;
  eo.Header.OriginalName = plan.OriginalName;
  eo.Header.RelativePath = plan.SourceRelative;
  eo.Header.MIMEType = facts.Private.Facts.MIMEType;
  eo.Header.Container = facts.Private.Facts.Container;
  eo.Header.VideoCodec = facts.Private.Facts.VideoCodec;
  eo.Header.AudioCodec = facts.Private.Facts.AudioCodec;
  eo.Progress = [&](std::uint64_t done, std::uint64_t total) {
    run.report("encrypting", "Encrypting the current file", done, total, done);
  };
  auto enc = cryptofile::Encrypt(run.ctx, &*src, cryptofile::WriteSeeker(&*tmp), run.size(), eo);
  eo.Key.Clear();

  base::Error err = enc.ok() ? base::Error() : enc.error();
  base::Status srcClosed = src->Close();
  if (!err && !sourceMatchesPlan(store, plan)) {
    err = ErrSourceChanged;
  } else if (!err && !srcClosed.ok()) {
    err = srcClosed.error();
  }
  if (!err) {
    if (auto synced = tmp->Sync(); !synced.ok()) err = synced.error();
  }
  if (base::Status closed = tmp->Close(); !closed.ok() && !err) err = closed.error();
  if (err) return run.failed(err);

  const std::array<std::uint8_t, 32> digest = enc->PlaintextSHA256;
  return run.advanced(run.ctx, jobs::kStageEncryptedTempComplete, [&](jobs::Plan& p) {
    p.PlaintextSHA256 = digest;
    return base::Ok();
  });
}

// The temporary object authenticated end to end with the media key.
bool stepEncryptedTempComplete(jobRun& run) {
  const std::uint64_t size = run.size();
  auto handle = run.store->OpenRead(run.plan().TempRelative);
  if (!handle.ok()) return run.objectFailed(handle.error());
  auto physical = handle->Size();
  if (!physical.ok()) return run.failed(physical.error());
  {
    auto pf = cryptofile::Open(&*handle, *physical, run.mediaKey);
    if (!pf.ok()) return run.objectFailed(pf.error());
    base::Status verified = (*pf)->VerifyWithProgress(run.ctx, [&](std::uint64_t done, std::uint64_t total) {
      run.report("verifying", "Authenticating the encrypted temporary file", done, total, saturatingAdd(size, done));
    });
    (void)(*pf)->Close();
    if (!verified.ok()) return run.objectFailed(verified.error());
  }
  (void)handle->Close();
  return run.advanced(run.ctx, jobs::kStageVerified);
}

// The asset row in state "pending".
bool stepVerified(jobRun& run) {
  const std::uint64_t size = run.size();
  run.report("committing", "Preparing the private catalogue record", size, size, saturatingMul(size, 2));
  // Ordered: the flushed record of the next stage carries it to the disk
  // before the object takes its final name.
  if (auto st = run.catalogue.PutAsset(run.ctx, run.assetRecord(catalogue::kAssetPending), catalogue::Durability::Ordered);
      !st.ok()) {
    return run.failed(st.error());
  }
  return run.advanced(run.ctx, jobs::kStageCataloguePrepared);
}

// The temporary object moved to its final name, or an object an earlier
// drive moved there proved to be the one planned.
bool stepCataloguePrepared(jobRun& run) {
  const jobs::Plan& plan = run.plan();
  storage::LocalFileStorage& store = *run.store;
  const std::uint64_t size = run.size();
  run.report("committing", "Committing the verified opaque .bak file", size, size, saturatingMul(size, 2));
  const bool finalExists = localFileExists(store, plan.FinalRelative);
  const bool tempExists = !plan.TempRelative.empty() && localFileExists(store, plan.TempRelative);
  if (!finalExists && tempExists) {
    base::Status flushed = base::Ok();
    if (auto st = store.CommitRename(plan.TempRelative, plan.FinalRelative, &flushed); !st.ok()) {
      return run.objectFailed(st.error());
    }
    run.renameFlushed = flushed.ok();
  } else if (finalExists && !tempExists) {
    // Renamed before an interruption: the object must be the one planned.
    if (auto st = verifyProtectedExpected(run.ctx, store, plan.FinalRelative, run.mediaKey, plan, nullptr); !st.ok()) {
      return run.objectFailed(st.error());
    }
  } else {
    return run.fail(ErrAmbiguousCommitState, jobFailure::permanent);
  }
  return run.advanced(run.ctx, jobs::kStageFinalRenamed);
}

// The source's re-hash before its removal. It reads only the source, so
// it runs beside the committed object's verification; its outcome counts
// only once that verification has passed.
struct sourceRecheck {
  base::Status flushed = base::Ok();
  base::Result<storage::FileInfo> before = base::Error(base::ErrNotExist);
  base::Status same = base::Ok();
};

sourceRecheck recheckSource(const jobRun& run) {
  const jobs::Plan& plan = run.plan();
  const storage::LocalFileStorage& store = *run.store;
  sourceRecheck r;
  // The hidden store's entry in the root folder and the committed object's
  // name in the hidden store must both be durable before the only other
  // copy of the bytes goes: a resumed job may never have flushed the rename
  // an earlier process made. Flushed first, so nothing slow stands between
  // the re-hash and the removal.
  // A rename this drive made and flushed needs no second flush of the
  // hidden store.
  r.flushed = syncFolder(store, "");
  if (r.flushed.ok() && !run.renameFlushed) r.flushed = syncFolder(store, kHiddenStore);
  if (!r.flushed.ok()) return r;
  r.before = store.Lstat(plan.SourceRelative);
  if (!r.before.ok()) return r;
  r.same = verifySourceExpected(run.steady, store, nullptr, plan);
  return r;
}

// The source removed after its re-hash found it exactly as encrypted.
// False with the outcome set when the job stops.
bool retireSource(jobRun& run, const std::optional<sourceRecheck>& recheck) {
  const jobs::Plan& plan = run.plan();
  storage::LocalFileStorage& store = *run.store;
  const std::uint64_t size = run.size();
  // Gone by now (or never there): nothing to delete, whatever the re-hash
  // met on its way.
  if (!recheck || !localFileExists(store, plan.SourceRelative)) {
    if (auto own = store.Lstat(plan.SourceRelative); !own.ok() && !notFoundErrno(own.error())) {
      return run.failed(own.error());
    }
    return true;
  }
  if (!recheck->flushed.ok()) return run.failed(recheck->flushed.error());
  if (!recheck->before.ok()) return run.failed(recheck->before.error());
  const storage::FileInfo& before = *recheck->before;
  run.report("deleting_original", "Rechecking the exact original before deletion", 0, size, saturatingMul(size, 3));
  if (recheck->same.ok()) {
    run.report("deleting_original", "Rechecking the exact original before deletion", size, size,
               saturatingMul(size, 4));
  }
  if (!recheck->same.ok() && !run.options.keepChangedSource) {
    return run.fail(ErrSourceChanged, checkSource(store, plan) == sourceState::missing ? jobFailure::notFound
                                                                                       : jobFailure::sourceChanged);
  }
  if (!recheck->same.ok()) return true;
  run.report("deleting_original", "Deleting the verified original before moving to the next file", size, size,
             saturatingMul(size, 4));
  // The file hashed must still be the one at that name, unwritten since its
  // re-hash began: neither another file put there meanwhile (same size and
  // times) nor the same file rewritten in place after its re-hash is deleted.
  auto after = store.Lstat(plan.SourceRelative);
  if (!after.ok()) return run.failed(after.error());
  if (after->dev != before.dev || after->ino != before.ino || after->size != before.size ||
      after->modifiedUnixNano != before.modifiedUnixNano) {
    return run.fail(ErrSourceChanged, jobFailure::sourceChanged);
  }
  if (auto st = store.Remove(plan.SourceRelative); !st.ok()) return run.failed(st.error());
  return true;
}

// The committed object verified against the plan, the source retired when
// asked, and the asset row "encrypted".
bool stepFinalRenamed(jobRun& run) {
  const jobs::Plan& plan = run.plan();
  const std::uint64_t size = run.size();
  std::optional<sourceRecheck> recheck;
  std::jthread rehash;
  if (plan.RetireSource && localFileExists(*run.store, plan.SourceRelative)) {
    recheck.emplace();
    rehash = std::jthread([&] { *recheck = recheckSource(run); });
  }
  base::Status verified = verifyProtectedExpected(
      run.steady, *run.store, plan.FinalRelative, run.mediaKey, plan, [&](std::uint64_t done, std::uint64_t total) {
        run.report("verifying", "Verifying the committed protected copy before deletion", done, total,
                   saturatingAdd(saturatingMul(size, 2), done));
      });
  if (rehash.joinable()) rehash.join();
  if (!verified.ok()) return run.objectFailed(verified.error());
  if (plan.RetireSource && !retireSource(run, recheck)) return false;
  // Ordered: lost in a power cut, the resume finds the object committed
  // and the source gone, and writes it again.
  if (auto st = run.catalogue.PutAsset(run.steady, run.assetRecord(catalogue::kAssetEncrypted),
                                       catalogue::Durability::Ordered);
      !st.ok()) {
    return run.failed(st.error());
  }
  return run.advanced(run.steady, jobs::kStageSourceRetired);
}

bool stepSourceRetired(jobRun& run) { return run.advanced(run.steady, jobs::kStageComplete); }

// The steps in stage order: each runs when the job is at its stage, and
// its advance puts the job at the next one's.
constexpr std::pair<std::string_view, bool (*)(jobRun&)> kJobSteps[] = {
    {jobs::kStageDiscovered, stepDiscovered},
    {jobs::kStageProbed, stepProbed},
    {jobs::kStageEncryptingTemp, stepEncryptingTemp},
    {jobs::kStageEncryptedTempComplete, stepEncryptedTempComplete},
    {jobs::kStageVerified, stepVerified},
    {jobs::kStageCataloguePrepared, stepCataloguePrepared},
    {jobs::kStageFinalRenamed, stepFinalRenamed},
    {jobs::kStageSourceRetired, stepSourceRetired},
};

}  // namespace

jobOutcome Service::processJobLocked(const base::Context& ctx, jobs::Engine& engine, const jobs::Record& job,
                                     const fileProgressReporter* reporter, const processJobOptions& options) {
  if (!catalogue) {
    jobOutcome out;
    out.job = job;
    out.err = ErrProfileLocked;
    out.failure = jobFailure::locked;
    return out;
  }
  jobRun run{ctx, base::WithoutCancel(ctx), engine, *catalogue, mediaKey, *clock, reporter, options, {}, {}, {}, false, {}, {}};
  run.out.job = job;
  if (mediaKey.IsZero()) {
    run.fail(ErrMediaKeyUnavailable, jobFailure::keyMissing);
    return run.out;
  }
  if (job.Stage == jobs::kStageCancelled || job.Stage == jobs::kStageFailed) {
    run.fail(jobs::ErrInvalidStateTransition, jobFailure::permanent);
    return run.out;
  }
  if (!openJobRoot(run)) return run.out;

  if (job.Stage == jobs::kStageComplete) {
    auto done = catalogue->GetAsset(ctx, std::string(opaqueName(job.Plan.FinalRelative)));
    if (!done.ok()) {
      run.failed(done.error());
      return run.out;
    }
    run.out.asset = std::move(*done);
    return run.out;
  }

  if (!loadStoredAsset(run)) return run.out;
  if (!run.stored) {
    gatheredSourceFacts gathered = options.facts != nullptr && options.facts->relative == job.Plan.SourceRelative
                                       ? *options.facts
                                       : gatherSourceFacts(ctx, *run.store, job.Plan.SourceRelative);
    run.facts.probe = std::move(gathered.probe);
    run.facts.capability = std::move(gathered.capability);
    extractedMetadata& meta = gathered.meta;
    run.meta = {meta.imageWidth, meta.imageHeight, meta.imageOrientation, std::move(meta.audio), std::move(meta.book)};
    settleSourceFacts(run);
  }

  for (const auto& [stage, step] : kJobSteps) {
    if (run.out.job.Stage == stage && !step(run)) return run.out;
  }

  const std::uint64_t size = run.size();
  run.report("complete", "Protected file verified and original retired", size, size, saturatingMul(size, 4), true);
  run.out.asset = run.assetRecord(catalogue::kAssetEncrypted);
  return run.out;
}

base::Status Service::cancelJobLocked(const base::Context& ctx, jobs::Engine& engine, std::string_view jobID,
                                      std::string_view storageRootID) {
  const base::Context steady = base::WithoutCancel(ctx);
  if (!catalogue) return ErrProfileLocked;
  auto job = catalogue->GetJob(steady, jobID);
  if (!job.ok()) return job.error();
  const std::string& stage = job->Stage;
  if (stage != jobs::kStageDiscovered && stage != jobs::kStageProbed && stage != jobs::kStageEncryptingTemp &&
      stage != jobs::kStageEncryptedTempComplete) {
    return base::Ok();
  }
  if (!job->Plan.TempRelative.empty()) {
    if (auto root = catalogue->GetStorageRoot(steady, storageRootID); root.ok()) {
      if (auto store = storage::NewLocalFileStorage(root->Path); store.ok()) {
        if (localFileExists(*store, job->Plan.TempRelative)) (void)store->Remove(job->Plan.TempRelative);
      }
    }
  }
  auto cancelled = engine.Advance(steady, jobID, jobs::kStageCancelled);
  if (!cancelled.ok()) return cancelled.error();
  return base::Ok();
}

}  // namespace zelvane::library
