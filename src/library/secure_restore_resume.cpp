// The resume of Secure Mode restores at unlock. It goes on past a record
// that cannot proceed now: cancellation and a lock stop the pass and record
// nothing; a record whose root is offline (an empty mount point whose volume
// identity does not match counts), whose container is not found, whose key
// is missing, whose lease is busy, whose original place is taken or whose
// files fail their checks is skipped unchanged and tried again at the next
// unlock. Only a record that can never complete (its root or asset row is
// gone, or it does not fit its asset) is moved to "failed": its temporary is
// removed, and the original, the container and every catalogue row stay.
#include <cerrno>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "cryptofile/errors.h"
#include "library/import_job.h"
#include "library/root_paths.h"
#include "library/secure_restore.h"
#include "library/service.h"
#include "library/startup.h"
#include "operations/operation.h"
#include "paths/paths.h"
#include "platform/confine.h"

namespace zelvane::library {

namespace {

constexpr std::string_view kResumeKind = "secure_restore";

enum class verdict { skip, fail, stop };

struct judged {
  verdict v = verdict::skip;
  const char* reason = "retryable";
};

judged judge(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, ErrProfileLocked)) {
    return {verdict::stop, ""};
  }
  if (base::Is(err, catalogue::ErrNotFound) || base::Is(err, operations::ErrInvalidRecord)) {
    return {verdict::fail, "permanent"};
  }
  if (base::Is(err, ErrOriginalStorageUnavailable)) return {verdict::skip, "root_offline"};
  if (base::Is(err, ErrOriginalFilenameExists)) return {verdict::skip, "original_exists"};
  if (base::Is(err, ErrMediaTemporarilyUnavailable)) return {verdict::skip, "lease_busy"};
  if (base::Is(err, ErrNeedsKeyFromAnotherComputer) || base::Is(err, ErrMediaKeyUnavailable)) {
    return {verdict::skip, "key_missing"};
  }
  if (base::Is(err, ErrProtectedCopyReappeared)) return {verdict::skip, "protected_reappeared"};
  if (base::Is(err, cryptofile::ErrAuthenticationFailed)) return {verdict::skip, "verification_failed"};
  const int e = base::ErrnoOf(err);
  if (e == ENOENT || e == ENOTDIR) return {verdict::skip, "not_found"};
  return {};
}

// The record's own temporary, when its root is known and present; nothing
// but a regular file of the journal's name is removed.
void removeRecordTemporary(const std::string& rootPath, const operations::Plan& plan) {
  if (!confinedRootPath(rootPath, plan.TempRelative).ok()) return;
  auto canonical = paths::CanonicalRelative(plan.TempRelative);
  if (!canonical.ok() || *canonical == ".") return;
  if (std::string(lastElement(*canonical)).rfind(".zelvane-restore-", 0) != 0) return;
  auto root = platform::ConfinedRoot::Open(rootPath);
  if (!root.ok()) return;
  std::string leaf;
  auto dir = root->OpenParent(paths::ToNative(*canonical), &leaf);
  if (!dir.ok()) return;
  auto info = dir->Lstat(leaf);
  if (!info.ok() || !info->IsRegular()) return;
  if (dir->Remove(leaf).ok()) (void)dir->Sync();
}

}  // namespace

base::Status secureRestoreJournal::resumeAllLocked(Service& s, const base::Context& ctx, ResumeReport& report) {
  auto listed = s.catalogue->ListIncompleteOperationsSettingAsideUnreadable(ctx);
  if (!listed.ok()) return listed.error();
  const base::Context quiet = base::WithoutCancel(ctx);

  for (const operations::Record& record : listed->Records) {
    if (record.Mode != operations::kModeSecure || record.Kind != operations::kKindRestore) continue;
    if (base::Error err = ctx.Err()) return err;
    if (!s.catalogue) return ErrProfileLocked;
    ResumeRecord rec{std::string(kResumeKind), record.ID, record.Stage, "", ""};
    auto skip = [&](const char* reason) {
      rec.Outcome = "skipped";
      rec.Reason = reason;
      ++report.Skipped;
      s.diagnostic("Startup", "SecureRestoreResumeSkipped",
                   {{"operationId", record.ID}, {"stage", record.Stage}, {"reason", rec.Reason}});
      report.Records.push_back(rec);
    };

    // The root first: an offline root leaves its records untouched.
    auto root = s.catalogue->GetStorageRoot(ctx, record.Plan.StorageRootID);
    std::string rootPath;
    if (root.ok()) {
      if (!s.rootFolderPresent(*root)) {
        skip("root_offline");
        continue;
      }
      rootPath = root->Path;
    } else if (ctx.Err()) {
      return ctx.Err();
    }

    base::Status ran = root.ok() ? secureRestoreJournal::resumeSecureRestoreLocked(s, ctx, options{nullptr, true}, record)
                                 : base::Status(root.error());
    if (ran.ok()) {
      ++report.Completed;
      report.RestoresFinished.push_back(record.Plan.AssetID);
      continue;
    }
    const judged j = judge(ran.error());
    if (j.v == verdict::stop) return ran.error();
    if (j.v == verdict::skip) {
      skip(j.reason);
      continue;
    }
    // Can never complete. The journal may have moved the record on before
    // it failed: fail it from the stage now stored.
    auto current = s.catalogue->GetOperation(quiet, record.ID);
    auto failed = current.ok() ? operations::Advance(*current, operations::kStageFailed, j.reason, s.clock)
                               : base::Result<operations::Record>(current.error());
    base::Status stored = failed.ok() ? s.catalogue->TransitionOperation(quiet, *failed, current->Stage, current->Sequence)
                                      : base::Status(failed.error());
    if (!stored.ok()) {
      skip("retryable");
      continue;
    }
    if (!rootPath.empty()) removeRecordTemporary(rootPath, record.Plan);
    rec.Outcome = "failed";
    rec.Reason = j.reason;
    ++report.Failed;
    s.diagnostic("Startup", "SecureRestoreFailed",
                 {{"operationId", record.ID}, {"stage", record.Stage}, {"errorCategory", std::string(j.reason)}});
    report.Records.push_back(rec);
  }
  return base::Ok();
}

base::Status Service::resumeSecureOperationsLocked(const base::Context& ctx, ResumeReport& report) {
  return secureRestoreJournal::resumeAllLocked(*this, ctx, report);
}

}  // namespace zelvane::library
