// The Secure Mode import job: one plain file inside a storage root becomes
// an encrypted object in the root's hidden store ".zelvane", one journalled
// stage at a time, so that a job cut short anywhere is carried on from the
// stage it reached and never loses the file: until the committed object has
// been verified the source is never touched, and it is deleted only after
// it was hashed again and found exactly as encrypted.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "crypto/crypto.h"
#include "cryptofile/errors.h"
#include "cryptofile/writer.h"
#include "library/service.h"
#include "library/media_facts.h"
#include "mediafile/capability.h"
#include "mediafile/detect.h"
#include "metaprobe/ffprobe.h"
#include "metaprobe/infer.h"
#include "paths/paths.h"
#include "platform/confine.h"

namespace zelvane::library {

namespace {

constexpr std::string_view kBakSuffix = ".bak";
constexpr std::size_t kRehashBlock = 1 << 20;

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

metaprobe::ProbeResult probeOrInferOpen(const base::Context& ctx, const base::File* f, std::int64_t size,
                                        std::string_view name) {
  metaprobe::ProbeResult inferred;
  if (f) inferred = metaprobe::InferReader(f, size, name);
  if (f) {
    if (auto probe = metaprobe::NewFFprobe("", metaprobe::kDefaultProbeTimeout); probe.ok()) {
      if (auto probed = probe->ProbeDescriptor(ctx, f->fd(), name); probed.ok()) {
        return metaprobe::Merge(*probed, inferred);
      }
    }
  }
  if (!inferred.MIMEType.empty() || !inferred.Container.empty() || !inferred.VideoCodec.empty() ||
      !inferred.AudioCodec.empty()) {
    return inferred;
  }
  metaprobe::ProbeResult byName;
  std::string mime = mediafile::MIMETypeForName(name);
  if (std::size_t semi = mime.find(';'); semi != std::string::npos) mime.resize(semi);
  byName.MIMEType = mime;
  return byName;
}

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
  std::vector<std::uint8_t> block(kRehashBlock);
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

jobOutcome Service::processJobLocked(const base::Context& ctx, jobs::Engine& engine, const jobs::Record& job,
                                     const fileProgressReporter* reporter, const processJobOptions& options) {
  jobOutcome out;
  out.job = job;
  const jobs::Plan* plan = &out.job.Plan;
  std::optional<storage::LocalFileStorage> store;

  // Every failure leaves the job where it is; the kind tells a resume
  // whether to try again later. A root folder that has gone away while the
  // job ran makes any file failure an offline root.
  auto fail = [&](base::Error err, jobFailure kind) -> jobOutcome {
    if (kind != jobFailure::cancelled && kind != jobFailure::locked && store && !rootPresent(*store)) {
      kind = jobFailure::rootOffline;
    }
    out.asset = {};
    out.err = std::move(err);
    out.failure = kind;
    return out;
  };
  auto failed = [&](base::Error err) { return fail(err, classifyJobError(err)); };
  // A failure on one of the job's own objects: an object that is gone
  // cannot be made again by a later stage.
  auto objectFailed = [&](base::Error err) {
    jobFailure kind = classifyJobError(err);
    if (kind == jobFailure::notFound) kind = jobFailure::permanent;
    return fail(err, kind);
  };
  auto report = [&](std::string_view phase, std::string_view detail, std::uint64_t done, std::uint64_t total,
                    std::uint64_t delta, bool fileDone = false) {
    if (reporter) reporter->report(phase, detail, done, total, delta, fileDone);
  };
  auto advance = [&](const base::Context& c, std::string_view target,
                     const jobs::Mutation& mutation = nullptr) -> base::Status {
    auto next = engine.Advance(c, out.job.ID, target, mutation);
    if (!next.ok()) return next.error();
    out.job = std::move(*next);
    return base::Ok();
  };

  if (!catalogue) return fail(ErrProfileLocked, jobFailure::locked);
  if (mediaKey.IsZero()) return fail(ErrMediaKeyUnavailable, jobFailure::keyMissing);
  const std::string& stage = out.job.Stage;
  if (stage == jobs::kStageCancelled || stage == jobs::kStageFailed) {
    return fail(jobs::ErrInvalidStateTransition, jobFailure::permanent);
  }

  // The root and the source's place in it.
  auto root = catalogue->GetStorageRoot(ctx, plan->StorageRootID);
  if (!root.ok()) return failed(root.error());
  {
    auto opened = storage::NewLocalFileStorage(root->Path);
    if (!opened.ok()) {
      jobFailure kind = classifyJobError(opened.error());
      if (kind != jobFailure::cancelled) kind = jobFailure::rootOffline;
      return fail(opened.error(), kind);
    }
    store.emplace(std::move(*opened));
  }
  if (auto resolved = store->Resolve(plan->SourceRelative); !resolved.ok()) {
    return fail(resolved.error(), jobFailure::permanent);
  }

  if (stage == jobs::kStageComplete) {
    auto done = catalogue->GetAsset(ctx, std::string(opaqueName(plan->FinalRelative)));
    if (!done.ok()) return failed(done.error());
    out.asset = std::move(*done);
    return out;
  }

  // The asset record the job writes. Once the pending record exists (from
  // catalogue_prepared on) its facts are kept, so a job resumed after its
  // source was deleted records what was known at verification; before that
  // the facts come from the source, opened below the root before anything
  // reads it.
  std::optional<catalogue::Asset> stored;
  if (stage == jobs::kStageCataloguePrepared || stage == jobs::kStageFinalRenamed ||
      stage == jobs::kStageSourceRetired) {
    auto existing = catalogue->GetAsset(ctx, std::string(opaqueName(plan->FinalRelative)));
    if (existing.ok()) {
      stored = std::move(*existing);
    } else if (!base::Is(existing.error(), catalogue::ErrNotFound)) {
      return failed(existing.error());
    }
  }
  gatheredFacts facts;
  extractedMetadata meta;
  if (!stored) {
    const std::string name(lastElement(plan->SourceRelative));
    {
      auto src = store->OpenRead(plan->SourceRelative);
      std::int64_t length = 0;
      if (src.ok()) {
        if (auto s = src->Size(); s.ok()) length = *s;
      }
      facts.probe = probeOrInferOpen(ctx, src.ok() ? &*src : nullptr, length, name);
      if (src.ok()) {
        facts.capability = mediafile::DetectReader(&*src, length, name).capability;
      } else if (auto known = mediafile::ForExtension(name)) {
        facts.capability = *known;
      }
    }
    meta = extractMetadata(ctx, *store, plan->SourceRelative, facts.capability.MediaType, facts.capability.Format);
    facts.mime = !facts.capability.MIMEType.empty() || facts.probe.MIMEType.empty() ? facts.capability.MIMEType
                                                                                    : facts.probe.MIMEType;
    if (facts.capability.MediaType == mediafile::TypeImage && meta.imageWidth > 0) {
      facts.probe.Width = meta.imageWidth;
      facts.probe.Height = meta.imageHeight;
    }
  }
  auto assetRecord = [&](std::string_view state) {
    catalogue::Asset a;
    if (stored) a = *stored;
    catalogue::AssetPrivate& p = a.Private;
    a.ID = std::string(opaqueName(plan->FinalRelative));
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = std::string(state);
    a.StorageRootID = plan->StorageRootID;
    a.OpaqueBasename = std::string(lastElement(plan->FinalRelative));
    p.Version = 1;
    p.OriginalName = plan->OriginalName;
    p.RelativePath = plan->SourceRelative;
    if (!stored) {
      p.MIMEType = facts.mime;
      applyInspectedFacts(p, facts.capability, facts.probe);
      p.Width = facts.probe.Width;
      p.Height = facts.probe.Height;
      p.ImageOrientation = meta.imageOrientation;
      p.AudioMetadata = audioMetadataForCatalogue(meta.audio);
      if (meta.book && (!meta.book->Title.empty() || !meta.book->Author.empty() || meta.book->ChapterCount != 0 ||
                        !meta.book->Cover.empty())) {
        p.BookMetadata = meta.book;
      }
      p.Tags.clear();
    }
    p.PlaintextSize = plan->SourceSize;
    p.PlaintextSHA256 = plan->PlaintextSHA256;
    p.ProtectionMode = "secure";
    p.ProtectedPath = plan->FinalRelative;
    p.ObjectKind = plan->ObjectKind;
    p.ParentAssetID = plan->ParentAssetID;
    p.SubtitleLanguage = plan->SubtitleLanguage;
    p.SubtitleLabel = plan->SubtitleLabel;
    p.SubtitleLabelIdentity = plan->SubtitleLabelIdentity;
    p.SubtitleFormat = plan->SubtitleFormat;
    p.SubtitleForced = plan->SubtitleForced;
    p.SubtitleDefault = plan->SubtitleDefault;
    return a;
  };
  const std::uint64_t size = plan->SourceSize;

  if (stage == jobs::kStageDiscovered) {
    report("checking", "Checking media details and confirmed source identity", 0, size, 0);
    if (auto st = advance(ctx, jobs::kStageProbed); !st.ok()) return failed(st.error());
  }

  if (stage == jobs::kStageProbed) {
    report("preparing", "Creating an opaque temporary protected file", 0, size, 0);
    const std::string finalRelative = std::string(kHiddenStore) + "\\" + catalogue::randomID() + std::string(kBakSuffix);
    // Creating ".zelvane" flushes the root folder, so the store's entry is
    // on disk before any source can be deleted.
    auto temp = store->CreateTempSibling(finalRelative);
    if (!temp.ok()) return failed(temp.error());
    (void)temp->file.Close();
    const std::string tempRelative = temp->relativePath;
    auto st = advance(ctx, jobs::kStageEncryptingTemp, [&](jobs::Plan& p) {
      p.TempRelative = tempRelative;
      p.FinalRelative = finalRelative;
      return base::Ok();
    });
    if (!st.ok()) {
      (void)store->Remove(tempRelative);
      return failed(st.error());
    }
  }

  if (stage == jobs::kStageEncryptingTemp) {
    switch (checkSource(*store, *plan)) {
      case sourceState::matches: break;
      case sourceState::missing: return fail(ErrSourceChanged, jobFailure::notFound);
      case sourceState::unreadable: return fail(ErrSourceChanged, jobFailure::retryable);
      case sourceState::differs: return fail(ErrSourceChanged, jobFailure::sourceChanged);
    }
    auto src = store->OpenRead(plan->SourceRelative);
    if (!src.ok()) return failed(src.error());
    auto tmp = openForRewrite(*store, plan->TempRelative);
    if (!tmp.ok()) return objectFailed(tmp.error());
    auto assetID = assetIDFromFinal(plan->FinalRelative);
    if (!assetID.ok()) return fail(assetID.error(), jobFailure::permanent);

    const catalogue::Asset facts = assetRecord(catalogue::kAssetPending);
    cryptofile::EncryptOptions eo;
    eo.Key = cryptofile::Key::CopyOf(mediaKey.view());
    eo.Header.AssetID = *assetID;
    eo.Header.ImportedUnixMS = clock->NowUnixMilli();
    eo.Header.DurationMS = facts.Private.DurationMS;
    eo.Header.Width = facts.Private.Width;
    eo.Header.Height = facts.Private.Height;
    eo.Header.OriginalName = plan->OriginalName;
    eo.Header.RelativePath = plan->SourceRelative;
    eo.Header.MIMEType = facts.Private.MIMEType;
    eo.Header.Container = facts.Private.Container;
    eo.Header.VideoCodec = facts.Private.VideoCodec;
    eo.Header.AudioCodec = facts.Private.AudioCodec;
    eo.Progress = [&](std::uint64_t done, std::uint64_t total) {
      report("encrypting", "Encrypting the current file", done, total, done);
    };
    auto enc = cryptofile::Encrypt(ctx, &*src, cryptofile::WriteSeeker(&*tmp), size, eo);
    eo.Key.Clear();

    base::Error err = enc.ok() ? base::Error() : enc.error();
    base::Status srcClosed = src->Close();
    if (!err && !sourceMatchesPlan(*store, *plan)) {
      err = ErrSourceChanged;
    } else if (!err && !srcClosed.ok()) {
      err = srcClosed.error();
    }
    if (!err) {
      if (auto synced = tmp->Sync(); !synced.ok()) err = synced.error();
    }
    if (base::Status closed = tmp->Close(); !closed.ok() && !err) err = closed.error();
    if (err) return failed(err);

    const std::array<std::uint8_t, 32> digest = enc->PlaintextSHA256;
    if (auto st = advance(ctx, jobs::kStageEncryptedTempComplete, [&](jobs::Plan& p) {
          p.PlaintextSHA256 = digest;
          return base::Ok();
        });
        !st.ok()) {
      return failed(st.error());
    }
  }

  if (stage == jobs::kStageEncryptedTempComplete) {
    auto handle = store->OpenRead(plan->TempRelative);
    if (!handle.ok()) return objectFailed(handle.error());
    auto physical = handle->Size();
    if (!physical.ok()) return failed(physical.error());
    {
      auto pf = cryptofile::Open(&*handle, *physical, mediaKey);
      if (!pf.ok()) return objectFailed(pf.error());
      base::Status verified = (*pf)->VerifyWithProgress(ctx, [&](std::uint64_t done, std::uint64_t total) {
        report("verifying", "Authenticating the encrypted temporary file", done, total, saturatingAdd(size, done));
      });
      (void)(*pf)->Close();
      if (!verified.ok()) return objectFailed(verified.error());
    }
    (void)handle->Close();
    if (auto st = advance(ctx, jobs::kStageVerified); !st.ok()) return failed(st.error());
  }

  if (stage == jobs::kStageVerified) {
    report("committing", "Preparing the private catalogue record", size, size, saturatingMul(size, 2));
    if (auto st = catalogue->PutAsset(ctx, assetRecord(catalogue::kAssetPending)); !st.ok()) {
      return failed(st.error());
    }
    if (auto st = advance(ctx, jobs::kStageCataloguePrepared); !st.ok()) return failed(st.error());
  }

  if (stage == jobs::kStageCataloguePrepared) {
    report("committing", "Committing the verified opaque .bak file", size, size, saturatingMul(size, 2));
    const bool finalExists = localFileExists(*store, plan->FinalRelative);
    const bool tempExists = !plan->TempRelative.empty() && localFileExists(*store, plan->TempRelative);
    if (!finalExists && tempExists) {
      if (auto st = store->CommitRename(plan->TempRelative, plan->FinalRelative); !st.ok()) {
        return objectFailed(st.error());
      }
    } else if (finalExists && !tempExists) {
      // Renamed before an interruption: the object must be the one planned.
      if (auto st = verifyProtectedExpected(ctx, *store, plan->FinalRelative, mediaKey, *plan, nullptr); !st.ok()) {
        return objectFailed(st.error());
      }
    } else {
      return fail(ErrAmbiguousCommitState, jobFailure::permanent);
    }
    if (auto st = advance(ctx, jobs::kStageFinalRenamed); !st.ok()) return failed(st.error());
  }

  // From here on the object is committed: the rest runs to its end whatever
  // the caller's cancellation says.
  const base::Context steady = base::WithoutCancel(ctx);

  if (stage == jobs::kStageFinalRenamed) {
    base::Status verified = verifyProtectedExpected(
        steady, *store, plan->FinalRelative, mediaKey, *plan, [&](std::uint64_t done, std::uint64_t total) {
          report("verifying", "Verifying the committed protected copy before deletion", done, total,
                 saturatingAdd(saturatingMul(size, 2), done));
        });
    if (!verified.ok()) return objectFailed(verified.error());

    if (plan->RetireSource) {
      if (localFileExists(*store, plan->SourceRelative)) {
        // The hidden store's entry in the root folder and the committed
        // object's name in the hidden store must both be durable before
        // the only other copy of the bytes goes: a resumed job may never
        // have flushed the rename an earlier process made. Flushed first,
        // so nothing slow stands between the re-hash and the removal.
        if (auto st = syncFolder(*store, ""); !st.ok()) return failed(st.error());
        if (auto st = syncFolder(*store, kHiddenStore); !st.ok()) return failed(st.error());
        auto before = store->Lstat(plan->SourceRelative);
        if (!before.ok()) return failed(before.error());
        base::Status same = verifySourceExpected(
            steady, *store,
            [&](std::uint64_t done, std::uint64_t total) {
              report("deleting_original", "Rechecking the exact original before deletion", done, total,
                     saturatingAdd(saturatingMul(size, 3), done));
            },
            *plan);
        if (!same.ok() && !options.keepChangedSource) {
          return fail(ErrSourceChanged, checkSource(*store, *plan) == sourceState::missing
                                            ? jobFailure::notFound
                                            : jobFailure::sourceChanged);
        }
        if (same.ok()) {
          report("deleting_original", "Deleting the verified original before moving to the next file", size, size,
                 saturatingMul(size, 4));
          // The file hashed must still be the one at that name: another
          // file put there meanwhile (same size and times) is not deleted.
          auto after = store->Lstat(plan->SourceRelative);
          if (!after.ok()) return failed(after.error());
          if (after->dev != before->dev || after->ino != before->ino) {
            return fail(ErrSourceChanged, jobFailure::sourceChanged);
          }
          if (auto st = store->Remove(plan->SourceRelative); !st.ok()) return failed(st.error());
        }
      } else if (auto own = store->Lstat(plan->SourceRelative); !own.ok() && !notFoundErrno(own.error())) {
        return failed(own.error());
      }
    }
    if (auto st = catalogue->PutAsset(steady, assetRecord(catalogue::kAssetEncrypted)); !st.ok()) {
      return failed(st.error());
    }
    if (auto st = advance(steady, jobs::kStageSourceRetired); !st.ok()) return failed(st.error());
  }

  if (stage == jobs::kStageSourceRetired) {
    if (auto st = advance(steady, jobs::kStageComplete); !st.ok()) return failed(st.error());
  }

  report("complete", "Protected file verified and original retired", size, size, saturatingMul(size, 4), true);
  out.asset = assetRecord(catalogue::kAssetEncrypted);
  return out;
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
