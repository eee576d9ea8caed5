// Reading a file that claims to be a Secure Mode object: opened beneath its
// root without following links, opened with the key ring, its header
// checked and, for recovery, its whole content authenticated.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "base/clock.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "diagnostics/store.h"
#include "library/errors.h"
#include "library/recovery.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "platform/confine.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

// At most about eight reports a second (1000 / 125) from the middle of a file.
constexpr auto kAuthenticationReportInterval = std::chrono::milliseconds(125);

// The file opened beneath its root: its size and descriptor, or the error
// with the size seen (0 when the entry could not be looked at).
struct openedCandidate {
  std::int64_t size = 0;
  base::File file;
  struct stat st {};
  base::Error err;
};

// Looks at the entry with Lstat before opening it and then asks the descriptor with fstat, because
// the name may come to stand for another file in between. What counts afterwards is the
// descriptor's answer. Each failure returns at once with the error set and no file handed over.
openedCandidate openCandidate(const base::Context& ctx, std::string_view relative,
                              const catalogue::StorageRoot& root) {
  openedCandidate out;
  if (base::Error err = ctx.Err()) {
    out.err = err;
    return out;
  }
  // Just the verdict matters here; the calls below take the relative path again.
  auto full = confinedRootPath(root.Path, relative);
  if (!full.ok()) {
    out.err = full.error();
    return out;
  }
  auto store = storage::NewLocalFileStorage(root.Path);
  if (!store.ok()) {
    out.err = store.error();
    return out;
  }
  auto info = store->Lstat(relative);
  if (!info.ok()) {
    out.err = info.error();
    return out;
  }
  // Set before the type check, so that a refused entry still reports its size.
  out.size = info->size;
  if (!info->IsRegular()) {
    out.err = cryptofile::ErrInvalidFormat;
    return out;
  }
  auto file = store->OpenRead(relative);
  if (!file.ok()) {
    // An entry that became a link or a special file after the Lstat gets the same verdict as one
    // that was so from the start; other errors pass through unchanged.
    out.err = base::Is(file.error(), platform::ErrNotRegular) || base::Is(file.error(), platform::ErrSymlink)
                  ? cryptofile::ErrInvalidFormat
                  : file.error();
    return out;
  }
  if (::fstat(file->fd(), &out.st) != 0 || !S_ISREG(out.st.st_mode)) {
    out.err = cryptofile::ErrInvalidFormat;
    return out;
  }
  out.size = static_cast<std::int64_t>(out.st.st_size);
  out.file = std::move(*file);
  return out;
}

}  // namespace

const recoverySeams* recoveryWork::seams(const Service& s) { return s.recoveryTestSeams.get(); }

void recoveryWork::afterProof(const Service& s, std::string_view operation) {
  if (const recoverySeams* seam = seams(s); seam && seam->afterProof) seam->afterProof(operation);
}

void recoveryWork::writePoint(const Service& s, std::string_view point) {
  if (const recoverySeams* seam = seams(s); seam && seam->writePoint) seam->writePoint(point);
}

// The result is filled in at the very end, after the content has been verified, so one with err
// set carries no header, key or descriptor, at most a size.
recoveryRead recoveryWork::readProtectedRecoveryCandidate(Service& s, const base::Context& ctx,
                                                          std::string_view relative,
                                                          const RecoveryProgressFunc& progress,
                                                          std::string_view operation, std::int64_t itemIndex,
                                                          const catalogue::StorageRoot& root, std::int64_t itemTotal) {
  recoveryRead out;
  openedCandidate opened = openCandidate(base::Context(), relative, root);
  out.size = opened.size;
  if (opened.err) {
    out.err = opened.err;
    return out;
  }
  auto sealed = s.openProtectedWithKeyRing(ctx, &opened.file, opened.size, "");
  if (!sealed.ok()) {
    out.err = sealed.error();
    return out;
  }
  cryptofile::File& file = *sealed->file;
  auto header = file.Header();
  if (!header.ok()) {
    (void)file.Close();
    out.err = header.error();
    return out;
  }
  if (!validRecoveryHeader(root.Path, *header)) {
    (void)file.Close();
    out.err = cryptofile::ErrInvalidPrivateHeader;
    return out;
  }

  // At most one report per 125 ms (the first and the last always), and one
  // diagnostics event per tenth of the file.
  std::optional<base::SteadyTime> last;
  // Below zero, so that a report at 0 bytes counts as a new tenth and logs 0 percent.
  int lastDecile = -1;
  const std::string objectID = headerObjectID(*header);
  auto report = [&](std::uint64_t done, std::uint64_t total) {
    const base::SteadyTime now = s.clock->SteadyNow();
    // Time is measured from the last report let through: after one at 0 ms, one at 40 ms is
    // dropped and one at 130 ms passes. A dropped report skips the diagnostics event too, so a
    // fast read may jump from 10 to 40 percent.
    if (done != 0 && done < total && last && now - *last < kAuthenticationReportInterval) return;
    last = now;
    if (progress) {
      RecoveryProgress p;
      p.Operation = std::string(operation);
      p.Phase = "authenticating";
      p.Detail = "Authenticating protected media before catalogue recovery";
      p.DetailMessage =
          localisation::Message{"", "recovery.instruction.authenticating_protected_media_before_catalogue_recovery", {}};
      p.Name = header->OriginalName;
      p.ItemIndex = itemIndex;
      p.ItemTotal = itemTotal;
      p.BytesProcessed = done;
      p.BytesTotal = total;
      progress(p);
    }
    // An empty total has no percentage, and the division below would be by zero.
    if (total == 0) return;
    // 3000 of 5000 bytes give 6, logged as 60 percent.
    const int decile = static_cast<int>(std::min<std::uint64_t>(done * 10 / total, 10));
    if (decile != lastDecile) {
      lastDecile = decile;
      s.diagnostic("Recovery", "ProtectedFileValidationProgress",
                   {{"protectedObjectId", objectID}, {"percent", static_cast<std::int64_t>(decile) * 10}});
    }
  };
  base::Status verified = file.VerifyWithProgress(ctx, report);
  (void)file.Close();
  if (!verified.ok()) {
    out.err = verified.error();
    return out;
  }
  out.keyID = sealed->keyID;
  out.keySource = sealed->source;
  out.header = std::move(*header);
  // Moved out after the reader, which was given a pointer to this file, has been closed.
  out.file = std::move(opened.file);
  out.st = opened.st;
  return out;
}

// Leaves file and st at their defaults, so its result cannot serve sameFileStill as a proof.
recoveryRead recoveryWork::readProtectedDiscoveryCandidate(Service& s, const base::Context& ctx,
                                                           std::string_view relative,
                                                           const catalogue::StorageRoot& root) {
  recoveryRead out;
  openedCandidate opened = openCandidate(ctx, relative, root);
  out.size = opened.size;
  if (opened.err) {
    out.err = opened.err;
    return out;
  }
  auto sealed = s.openProtectedWithKeyRing(ctx, &opened.file, opened.size, "");
  if (!sealed.ok()) {
    out.err = sealed.error();
    return out;
  }
  cryptofile::File& file = *sealed->file;
  out.authenticatedHeaderBytes = file.AuthenticatedHeaderBytes();
  // Closed before the header's error is looked at, so this one call serves all the returns below.
  auto header = file.Header();
  (void)file.Close();
  if (!header.ok()) {
    out.err = header.error();
    return out;
  }
  if (!validRecoveryHeader(root.Path, *header)) {
    out.err = cryptofile::ErrInvalidPrivateHeader;
    return out;
  }
  out.keyID = sealed->keyID;
  out.keySource = sealed->source;
  out.header = std::move(*header);
  return out;
}

}  // namespace zelvane::library
