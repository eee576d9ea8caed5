// The plaintext of an item for the LAN server: the remote checks, then the
// landed reader of the item's protection, behind one owner that closes
// what it opened once the last read has returned.
#include <memory>

#include "base/error.h"
#include "catalogue/catalogue.h"
#include "library/leases.h"
#include "library/remote_open.h"
#include "library/remote_visibility.h"
#include "library/service.h"
#include "platform/confine.h"
#include "playback/source.h"
#include "servermode/errors.h"
#include "servermode/host.h"

namespace zelvane::library {

namespace {

// The unprotected file inside the read-recording wrapper; one allocation
// keeps the file alive as long as the wrapper.
struct plainChain {
  // The order of the members matters: file is declared first and so is initialised first, which
  // lets the comma expression copy its raw pointer into o.source before o is moved into the
  // wrapper. Destruction runs the other way, so the wrapper goes before the file it reads from.
  plainChain(std::shared_ptr<const base::ReaderAt> f, diagnosticReaderAt::options o)
      : file(std::move(f)), diagnostic((o.source = file.get(), std::move(o))) {}
  std::shared_ptr<const base::ReaderAt> file;
  diagnosticReaderAt diagnostic;
};

// Reader and Closer are two handles to the same OwnedReader, which took over both the source's
// reader and its closers, so neither handle can outlive the object the other one needs.
servermode::MediaSource served(playback::MediaSource source) {
  auto owned = std::make_shared<playback::OwnedReader>(std::move(source.Reader), std::move(source.Closers));
  servermode::MediaSource out;
  out.Reader = owned;
  out.Closer = owned;
  out.Size = source.Size;
  out.MIMEType = std::move(source.MimeType);
  return out;
}

}  // namespace

base::Result<servermode::MediaSource> Service::OpenRemoteMedia(const base::Context& ctx, std::string_view mediaID,
                                                               std::uint64_t epoch, std::string_view scope) {
  return openRemoteMediaLocked(ctx, mediaID, epoch, scope, &remotePlayable);
}

base::Result<servermode::MediaSource> Service::OpenRemoteImage(const base::Context& ctx, std::string_view mediaID,
                                                               std::uint64_t epoch, std::string_view scope) {
  return openRemoteMediaLocked(ctx, mediaID, epoch, scope, &remoteImage);
}

base::Result<servermode::MediaSource> Service::openRemoteMediaLocked(const base::Context& ctx,
                                                                     std::string_view mediaIDView,
                                                                     std::uint64_t epoch, std::string_view scope,
                                                                     bool (*filter)(std::string_view)) {
  // Tested once without mu, so a request with a stale epoch or an unknown scope is turned away
  // without waiting for the lock. Epoch zero is refused even if the service's own count were zero.
  if (epoch == 0 || epoch != securityEpoch.load() || (scope != kScopeFull && scope != kScopeFamily)) {
    return servermode::ErrRefused;
  }
  const std::string mediaID(mediaIDView);
  base::MutexLock held(mu);
  // The epoch is read again because it may have moved while this call waited for mu; the first
  // test alone proves nothing about the state now.
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
  auto entry = catalogue->GetIndexedMedia(ctx, mediaID);
  // An unknown item, a failed lookup, a type the filter rejects and an entry the scope may not see
  // give the same refusal, so the answer does not tell a client which of them applied.
  if (!entry.ok() || !filter(entry->Private.Facts.MIMEType)) return servermode::ErrRefused;
  if (!remoteEntryVisibleLocked(ctx, *entry, scope).ok()) return servermode::ErrRefused;

  if (entry->Private.Kind == catalogue::kMediaIndexUnprotected) {
    auto opened = openRemoteUnprotectedLocked(ctx, *entry);
    if (!opened.ok()) {
      // What is there but not a regular file (a link, a FIFO, a folder).
      if (base::Is(opened.error(), base::ErrNotExist) || base::Is(opened.error(), platform::ErrNotRegular)) {
        return servermode::ErrRefused;
      }
      return opened.error();
    }
    diagnosticReaderAt::options o;
    o.assetID = entry->ID;
    o.method = "remote_unprotected";
    o.size = opened->Size;
    // The callback holds a bare pointer to this Service, so the Service has to outlive the reader
    // that carries the callback.
    o.record = [this](const std::string& c, const std::string& n, const diagnostics::Fields& f) { diagnostic(c, n, f); };
    auto chain = std::make_shared<plainChain>(std::move(opened->Reader), std::move(o));
    // This aliasing shared_ptr points at the wrapper but shares ownership of the whole chain, so
    // holding the reader keeps the underlying file alive too.
    opened->Reader = std::shared_ptr<const base::ReaderAt>(chain, &chain->diagnostic);
    return served(std::move(*opened));
  }

  auto asset = catalogue->GetAsset(ctx, entry->Private.AssetID);
  if (!asset.ok()) return servermode::ErrRefused;
  if (asset->State == catalogue::kAssetMissing || asset->State == catalogue::kAssetRestored ||
      asset->State == catalogue::kAssetHidden) {
    return servermode::ErrRefused;
  }
  // Just the exact word "fast" selects the fast reader; an empty or unfamiliar mode goes to the
  // secure one.
  auto opened = asset->Private.ProtectionMode == "fast" ? openRemoteFastLocked(ctx, *asset)
                                                        : openRemoteSecureLocked(ctx, *asset);
  if (!opened.ok()) return opened.error();
  return served(std::move(*opened));
}

}  // namespace zelvane::library
