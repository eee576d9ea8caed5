// The per-protection readers that serve a protected item as it plays: the
// Fast Mode overlay over a verified concealed file and the Secure Mode
// decrypting reader. They check neither epoch nor request scope nor remote
// visibility; their callers do what their own rules ask.
#include <sys/stat.h>

#include <limits>
#include <mutex>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "fastconceal/overlay.h"
#include "library/assets_open.h"
#include "library/leases.h"
#include "library/remote_open.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "platform/shared_lock.h"
#include "playback/source.h"
#include "storage/storage.h"

namespace zelvane::library {
namespace {

// The Fast Mode reader chain: the diagnostics wrapper over the overlay over
// the open file; one allocation owns all three.
struct fastChain {
  // The commas matter: o.source is pointed at overlay before o is moved into diagnostic, so the
  // wrapper starts with its source set.
  fastChain(std::shared_ptr<base::File> f, std::vector<fastconceal::Region> regions,
            diagnosticReaderAt::options o)
      : file(std::move(f)), overlay(makeOverlay(file.get(), std::move(regions))),
        diagnostic((o.source = &overlay, std::move(o))) {}
  static fastconceal::OverlayReader makeOverlay(const base::ReaderAt* source, std::vector<fastconceal::Region> r) {
    fastconceal::OverlayReader o;
    o.Source = source;
    o.Regions = std::move(r);
    return o;
  }
  // Members are built in this order and destroyed in reverse. The overlay keeps a bare pointer to
  // the file and the diagnostic one to the overlay, so reordering these fields would hand out
  // pointers to members not yet built.
  std::shared_ptr<base::File> file;
  fastconceal::OverlayReader overlay;
  diagnosticReaderAt diagnostic;
};

// The Secure Mode counterpart: the decrypting file is both the source and the secure side of the
// diagnostic wrapper. Both are bare pointers, so the shared_ptr beside them keeps the file alive.
struct secureChain {
  secureChain(std::shared_ptr<cryptofile::File> f, diagnosticReaderAt::options o)
      : file(std::move(f)), diagnostic((o.source = file.get(), o.secure = file.get(), std::move(o))) {}
  std::shared_ptr<cryptofile::File> file;
  diagnosticReaderAt diagnostic;
};

}  // namespace

fastconceal::RecoveryPlan fastRecoveryPlanForAsset(const catalogue::Asset& asset) {
  const catalogue::FastRecovery& recovery = *asset.Private.FastRecovery;
  fastconceal::RecoveryPlan plan;
  plan.Format = recovery.Format;
  plan.MIMEType = asset.Private.Facts.MIMEType;
  plan.Size = static_cast<std::int64_t>(asset.Private.PlaintextSize);
  plan.Fingerprint = recovery.Fingerprint;
  for (const catalogue::FastRegion& r : recovery.Regions) plan.Regions.push_back({r.Offset, r.Original, r.Concealed});
  return plan;
}

base::Status onceClosers::Close() {
  // A local of this call: after a failed first Close, a second call returns Ok.
  base::Status first = base::Ok();
  std::call_once(once_, [&] {
    for (auto& c : closers_) {
      if (!c) continue;
      base::Status st = c->Close();
      if (!st.ok() && first.ok()) first = st;
    }
    // Drops the references at once, even if this object lives on.
    closers_.clear();
  });
  return first;
}

// Works from cheap to costly: find the path, open, optionally lock, check the recovery record,
// compare sizes, verify the content, and only then build the readers. It takes no lock on the
// Service itself.
base::Result<fastOverlaySource> Service::openFastOverlayLocked(const base::Context& ctx, const catalogue::Asset& asset,
                                                              std::string_view method, bool holdReadLock) {
  if (!catalogue) return ErrProfileLocked;
  auto root = catalogue->GetStorageRoot(ctx, asset.StorageRootID);
  if (!root.ok()) return root.error();
  const std::string rel = protectedRelativeForAsset(asset);
  // The joined path is the confinement check and the name given to the shared lock; the open
  // itself goes through the store with the relative path.
  auto joined = confinedRootPath(root->Path, rel);
  if (!joined.ok()) return joined.error();
  auto store = storage::NewLocalFileStorage(root->Path);
  if (!store.ok()) return store.error();
  auto opened = store->OpenRead(rel);
  if (!opened.ok()) return opened.error();
  // Closed on every way out unless a session takes it.
  auto file = std::make_shared<base::File>(std::move(*opened));
  auto fail = [&file](base::Error err) -> base::Result<fastOverlaySource> {
    (void)file->Close();
    return err;
  };
  // Taken before the size and content checks, so they run with the lock already held.
  if (holdReadLock) {
    if (base::Status locked = platform::HoldSharedLock(file->fd(), *joined); !locked.ok()) return fail(locked.error());
  }

  // Must come before the plan is built, because that dereferences the record. Only version 1 with
  // at least one region is accepted.
  const auto& recovery = asset.Private.FastRecovery;
  if (!recovery || recovery->Version != 1 || recovery->Regions.empty()) return fail(catalogue::ErrInvalidRecord);
  fastconceal::RecoveryPlan plan = fastRecoveryPlanForAsset(asset);

  // Asks the open descriptor, not the path, so the size belongs to the very file that is read
  // later. A wrong size ends here, before any content is verified.
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || static_cast<std::int64_t>(st.st_size) != plan.Size) {
    return fail(fastconceal::ErrFileChanged);
  }
  if (fastconceal::IOCounts counts = fastconceal::VerifyConcealed(file.get(), plan); counts.err) {
    return fail(counts.err);
  }

  diagnosticReaderAt::options o;
  o.assetID = asset.ID;
  o.method = std::string(method);
  o.size = plan.Size;
  // A copy of the record's regions; the plan's own regions are moved into the overlay below.
  o.fastRegions = recovery->Regions;
  // Holds a bare this, so the Service must outlive every reader that carries the callback.
  o.record = [this](const std::string& c, const std::string& n, const diagnostics::Fields& f) { diagnostic(c, n, f); };
  const std::int64_t size = plan.Size;
  auto chain = std::make_shared<fastChain>(file, std::move(plan.Regions), std::move(o));
  fastOverlaySource out;
  // Both handles share ownership of the whole chain while pointing at one member, so either one
  // alone keeps the file object, overlay and wrapper alive.
  out.overlay = std::shared_ptr<const base::ReaderAt>(chain, &chain->overlay);
  out.source.Reader = std::shared_ptr<const base::ReaderAt>(chain, &chain->diagnostic);
  out.source.Size = size;
  out.source.MimeType = asset.Private.Facts.MIMEType;
  out.source.Closers = {file};
  return out;
}

base::Result<playback::MediaSource> Service::openRemoteFastLocked(const base::Context& ctx, const catalogue::Asset& asset) {
  // False means no shared lock is held for the remote reader. The separate overlay handle is
  // dropped, but the chain behind source.Reader keeps the overlay itself.
  auto opened = openFastOverlayLocked(ctx, asset, "remote_fast_overlay", false);
  if (!opened.ok()) return opened.error();
  return std::move(opened->source);
}

base::Result<playback::MediaSource> Service::openRemoteSecureLocked(const base::Context& ctx,
                                                                    const catalogue::Asset& asset) {
  auto opened = openAsset(ctx, asset.ID);
  if (!opened.ok()) return opened.error();
  auto size = opened->file->Size();
  // The file reports an unsigned size and the source takes a signed one: 2^63 - 1 still fits, 2^63
  // is refused. The closers are run here because no source exists yet to own them.
  if (!size.ok() || *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    (void)playback::CloseAll(opened->closers);
    return cryptofile::ErrInvalidFormat;
  }
  diagnosticReaderAt::options o;
  o.assetID = asset.ID;
  o.method = "remote_secure";
  o.size = static_cast<std::int64_t>(*size);
  o.record = [this](const std::string& c, const std::string& n, const diagnostics::Fields& f) { diagnostic(c, n, f); };
  auto chain = std::make_shared<secureChain>(opened->file, std::move(o));
  playback::MediaSource source;
  source.Reader = std::shared_ptr<const base::ReaderAt>(chain, &chain->diagnostic);
  source.Size = static_cast<std::int64_t>(*size);
  source.MimeType = asset.Private.Facts.MIMEType;
  // Folded into one closer, so closing the source twice reaches the underlying closers once.
  source.Closers = {std::make_shared<onceClosers>(std::move(opened->closers))};
  return source;
}

}  // namespace zelvane::library
