// Looks at an item marked (or not) invalid once more, through the reader by
// which the library plays it, and stores what the detection now says.
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/invalid.h"
#include "catalogue/catalogue.h"
#include "library/asset_view.h"
#include "library/media_facts.h"
#include "library/service.h"
#include "mediafile/detect.h"
#include "platform/confine.h"
#include "playback/source.h"
#include "storage/storage.h"

namespace zelvane::library {
namespace {

// The classification a revalidation writes, into a row or an asset.
void applyCapability(catalogue::MediaFacts& f, const mediafile::Capability& c) {
  // Only a corrupt status makes an item invalid. With any other status the reason is emptied, so
  // an old message does not outlive the state it explained.
  applyCapabilityFacts(f, c);
  f.MIMEType = c.MIMEType;
  f.Invalid = c.Status == mediafile::StatusCorrupt;
  f.InvalidReason = f.Invalid ? c.Message : std::string();
}

}  // namespace

// Picks the source by the row's kind, runs the detection on it and stores the new facts, holding
// mu throughout. An error before the store leaves the records as they were.
base::Result<AssetView> Service::RevalidateMedia(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (sessionScope() != kScopeFull) return ErrFullScopeRequired;
  auto row = catalogue->GetIndexedMedia(ctx, id);
  if (!row.ok()) return row.error();

  // The source, closed on every way out once it is open.
  playback::MediaSource source;
  // Holds a reference, so it closes whatever source holds at the end, including a source assigned
  // later. Being declared after source, it is destroyed first, while the closers still exist.
  struct closeOnExit {
    playback::MediaSource& s;
    ~closeOnExit() { (void)playback::CloseAll(s.Closers); }
  } closing{source};

  // Both are labels for the diagnostic event; path names the kind of reader and never holds a file
  // path.
  std::string path, mode;
  std::optional<catalogue::Asset> asset;
  if (row->Private.Kind == catalogue::kMediaIndexUnprotected) {
    path = "unprotected";
    mode = "unprotected";
    auto root = catalogue->GetStorageRoot(ctx, row->StorageRootID);
    if (!root.ok()) return root.error();
    auto store = storage::NewLocalFileStorage(root->Path);
    if (!store.ok()) return store.error();
    auto opened = store->OpenRead(row->Private.RelativePath);
    if (!opened.ok()) {
      // A link, a folder, a FIFO, a socket (whose open fails with ENXIO) or
      // a device: not a file that could hold media.
      if (base::Is(opened.error(), platform::ErrNotRegular) || base::Is(opened.error(), platform::ErrSymlink)) {
        return base::ErrInvalid;
      }
      // Catches opens that failed with another error. Lstat looks at the entry itself; if that
      // fails too, as for a missing file, the open's own error is returned.
      if (auto info = store->Lstat(row->Private.RelativePath); info.ok() && !info->IsRegular()) return base::ErrInvalid;
      return opened.error();
    }
    auto file = std::make_shared<base::File>(std::move(*opened));
    // Set before the checks below, so their early returns close the file as well.
    source.Closers = {file};
    struct stat st {};
    // Asks the open descriptor and not the path, so type and size belong to the file that is read
    // even if the name is replaced meanwhile.
    if (::fstat(file->fd(), &st) != 0) return base::SyscallErr("fstat", errno);
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) return base::ErrInvalid;
    source.Reader = file;
    source.Size = static_cast<std::int64_t>(st.st_size);
    source.MimeType = row->Private.Facts.MIMEType;
  } else {
    auto got = catalogue->GetAsset(ctx, row->Private.AssetID);
    if (!got.ok()) return got.error();
    asset = std::move(*got);
    // Any mode other than "fast" is opened as secure.
    const bool fast = asset->Private.ProtectionMode == "fast";
    path = fast ? "fast_overlay" : "secure_reader";
    mode = fast ? "fast" : "secure";
    auto opened = fast ? openRemoteFastLocked(ctx, *asset) : openRemoteSecureLocked(ctx, *asset);
    if (!opened.ok()) return opened.error();
    source = std::move(*opened);
  }

  const mediafile::Capability capability =
      mediafile::DetectReader(source.Reader.get(), source.Size, row->Private.OriginalName).capability;
  // Must be read before applyCapability overwrites it.
  const std::string previous = row->Private.Facts.MediaCapability;
  applyCapability(row->Private.Facts, capability);
  const bool invalid = row->Private.Facts.Invalid;

  // Once the detection has finished, a cancelled request no longer stops its result from being
  // stored.
  const base::Context keep = base::WithoutCancel(ctx);
  AssetView view;
  if (asset) {
    applyCapability(asset->Private.Facts, capability);
    // Row and asset each hold a copy of the facts, so both are written in one call to keep them in
    // agreement.
    if (auto put = catalogue->PutIndexedMediaAndAsset(keep, *row, *asset); !put.ok()) return put.error();
    view = assetView(*asset);
  } else {
    if (auto put = catalogue->PutIndexedMedia(keep, *row); !put.ok()) return put.error();
    view = indexedMediaView(*row);
  }
  diagnostic("InvalidMedia", "RevalidationCompleted",
             {{"assetId", std::string(id)},
              {"validationPath", path},
              {"protectionMode", mode},
              {"previousClassification", previous},
              {"classification", capability.Status},
              {"reasonCategory", std::string(invalid ? "signature_mismatch_or_structural_header" : "validated")},
              {"sourceModified", false},
              {"outcome", std::string(invalid ? "remains_invalid" : "restored")}});
  // Valid media of another type, such as audio, gets no thumbnail request.
  if (!invalid && (capability.MediaType == mediafile::TypeVideo || capability.MediaType == mediafile::TypeImage)) {
    enqueueThumbnailIDs({std::string(id)});
  }
  return view;
}

}  // namespace zelvane::library
