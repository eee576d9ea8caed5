/*
 * Sorts media into classes by MIME type and builds the visibility policy for remote requests. The
 * classifiers share one normalising step and hold no state. The policy method gathers settings,
 * storage roots and folder records into one snapshot and keeps it in the service's cache. That
 * copy is handed out again while the security epoch and the catalogue's change count stay as they
 * were. The caller holds the service mutex.
 */
#include "library/remote_visibility.h"

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "library/service.h"

namespace zelvane::library {

namespace {

std::string normalisedType(std::string_view mimeType) { return base::SimpleLower(base::TrimSpace(mimeType)); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool bookType(std::string_view t) {
  return t == "application/pdf" || t.find("epub") != std::string_view::npos ||
         t.find("comicbook") != std::string_view::npos || t.find("ebook") != std::string_view::npos;
}

}  // namespace

bool remoteCatalogueMedia(std::string_view mimeType) {
  const std::string t = normalisedType(mimeType);
  return startsWith(t, "video/") || startsWith(t, "audio/") || startsWith(t, "image/") || bookType(t);
}

bool remotePlayable(std::string_view mimeType) {
  const std::string t = normalisedType(mimeType);
  return startsWith(t, "video/") || startsWith(t, "audio/");
}

bool remoteImage(std::string_view mimeType) {
  // Parameters are cut off first because the match is exact: "image/JPEG; q=1" becomes
  // "image/jpeg".
  const std::string t = normalisedType(mimeType.substr(0, mimeType.find(';')));
  return t == "image/jpeg" || t == "image/png";
}

std::string remoteMediaType(std::string_view mimeType) {
  const std::string t = normalisedType(mimeType);
  if (startsWith(t, "image/")) return "image";
  if (startsWith(t, "video/")) return "video";
  if (startsWith(t, "audio/")) return "audio";
  if (bookType(t)) return "book";
  return "unknown";
}

std::string remoteMediaTypeWithHint(std::string_view storedMediaType, std::string_view mimeType) {
  std::string hint = normalisedType(storedMediaType);
  // A stored type counts when it is one of these four words; any other value, including an empty
  // one, falls back to the MIME type.
  if (hint == "video" || hint == "image" || hint == "audio" || hint == "book") return hint;
  return remoteMediaType(mimeType);
}

std::string remoteConversionMIMEType(std::string_view container) {
  if (container == "ts") return "video/mp2t";
  if (container == "mkv") return "video/x-matroska";
  if (container == "webm") return "video/webm";
  return "video/mp4";
}

base::Result<remoteVisibilityPolicy> Service::remoteVisibilityPolicyLocked(const base::Context& ctx) {
  if (!catalogue) return ErrProfileLocked;
  // Read before the records: a write that commits after this read moves
  // the count again, so the next call reads them afresh.
  const std::uint64_t changes = catalogue::PolicyRecordChanges();
  const std::uint64_t epoch = securityEpoch.load();
  remoteVisibilityCache& cache = *remoteVisibility;
  if (cache.valid && cache.epoch == epoch && cache.changes == changes) return cache.policy;
  // Marked invalid before the reads, so a failure halfway returns its error and leaves the next
  // call to start again instead of finding a half-trusted copy.
  cache.valid = false;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  remoteVisibilityPolicy p;
  p.allowRestricted = settings->AllowRestrictedOnConnectedDevices;
  p.generation = settings->PolicyGeneration;
  auto roots = catalogue->ListStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  for (const auto& r : *roots) {
    if (r.Restricted) p.restrictedRoots.insert(r.ID);
  }
  auto records = catalogue->ListFolderRecords(ctx);
  if (!records.ok()) return records.error();
  for (const auto& rec : *records) {
    if (rec.Private.Hidden) p.hiddenFolderRoots.insert(rec.StorageRootID);
    // Any change of a record, not only hiding, moves the generation.
    if (rec.UpdatedUnixMS > 0 && static_cast<std::uint64_t>(rec.UpdatedUnixMS) > p.generation) {
      p.generation = static_cast<std::uint64_t>(rec.UpdatedUnixMS);
    }
  }
  ++cache.computed;
  cache.policy = p;
  cache.epoch = epoch;
  cache.changes = changes;
  cache.valid = true;
  return p;
}

}  // namespace zelvane::library
