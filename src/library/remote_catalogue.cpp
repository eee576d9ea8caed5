// The catalogue as a remote client browses it: pages of media records and
// single records, each entry classified by its MIME type, joined with the
// request scope's user data and filtered by the remote visibility rule.
#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "base/parallel.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_identity.h"
#include "catalogue/errors.h"
#include "library/playlists.h"
#include "library/remote_visibility.h"
#include "library/search.h"
#include "library/service.h"
#include "library/thumbnails.h"
#include "servermode/errors.h"
#include "servermode/host.h"

namespace zelvane::library {

namespace {

constexpr std::size_t kMaxRemoteQueryBytes = 256;

bool lessLower(const std::string& a, const std::string& b) { return base::SimpleLower(a) < base::SimpleLower(b); }

// Whether a protected entry's asset state keeps it listed; the missing
// state lists it as not available.
bool listedAssetState(std::string_view state) {
  return state != catalogue::kAssetHidden && state != catalogue::kAssetRestored &&
         state != catalogue::kAssetPending && state != catalogue::kAssetError;
}

// The record of an entry that is listed, from the entry and its user data.
servermode::RemoteMedia remoteRecord(const catalogue::IndexedMedia& entry, std::string identity,
                                     const remoteMediaMetadata* user, bool available) {
  const auto& p = entry.Private;
  const auto& f = p.Facts;
  servermode::RemoteMedia m;
  m.ID = entry.ID;
  m.ContentIdentity = std::move(identity);
  m.Name = p.OriginalName;
  m.MIMEType = f.MIMEType;
  m.MediaType = remoteMediaTypeWithHint(f.MediaType, f.MIMEType);
  m.MediaFormat = f.MediaFormat;
  if (p.AudioMetadata) {
    m.Title = p.AudioMetadata->Title;
    m.Artist = p.AudioMetadata->Artist;
    m.Album = p.AudioMetadata->Album;
  }
  if (p.BookMetadata) {
    m.Title = p.BookMetadata->Title;
    m.Author = p.BookMetadata->Author;
    m.ChapterCount = p.BookMetadata->ChapterCount;
  }
  m.Container = f.Container;
  m.VideoCodec = f.VideoCodec;
  m.AudioCodec = f.AudioCodec;
  m.DurationMS = f.DurationMS;
  m.Width = f.Width;
  m.Height = f.Height;
  m.Size = p.Size;
  m.Available = available;
  m.Invalid = f.Invalid;
  m.InvalidReason = f.Invalid ? f.InvalidReason : std::string();
  m.DirectPlay = !f.Invalid && remotePlayable(f.MIMEType);
  m.SourceProfile.InspectionBasis = "catalogue";
  m.SourceProfile.Container = f.Container;
  m.SourceProfile.MIMEType = f.MIMEType;
  m.SourceProfile.VideoCodec = f.VideoCodec;
  m.SourceProfile.AudioCodec = f.AudioCodec;
  m.SourceProfile.Width = f.Width;
  m.SourceProfile.Height = f.Height;
  if (user) {
    m.Rating = user->rating;
    m.Tags = user->tags;
    m.Playlists = user->playlists;
    m.LastPlayedUnixMS = user->lastPlayedUnixMS;
    m.Completed = user->completed;
    m.PlaybackRevision = user->playbackRevision;
    m.ResumePositionMS = playbackProgress(user->positionMS, user->durationMS, user->completed).ResumePositionMS;
  }
  return m;
}

bool validScope(std::string_view scope) { return scope == kScopeFull || scope == kScopeFamily; }

}  // namespace

base::Result<std::unordered_map<std::string, remoteMediaMetadata>> Service::remoteMetadataLocked(
    const base::Context& ctx, std::string_view scope) {
  return remoteMetadataOf(ctx, *catalogue, scope);
}

base::Result<std::unordered_map<std::string, remoteMediaMetadata>> Service::remoteMetadataOf(
    const base::Context& ctx, catalogue::Catalogue& c, std::string_view scope) {
  auto tags = c.ListTags(ctx);
  if (!tags.ok()) return tags.error();
  std::unordered_map<std::string_view, std::string_view> tagNames;
  tagNames.reserve(tags->size());
  for (const catalogue::TagRecord& t : *tags) tagNames.emplace(t.ID, t.Private.Name);
  auto users = scope == kScopeFamily ? c.ListFamilyMediaUsers(ctx) : c.ListMediaUsers(ctx);
  if (!users.ok()) return users.error();
  std::unordered_map<std::string, remoteMediaMetadata> out;
  out.reserve(users->size());
  for (const catalogue::MediaUserRecord& u : *users) {
    remoteMediaMetadata& m = out[u.ID];
    const auto& p = u.Private;
    m.rating = p.Rating;
    m.lastPlayedUnixMS = p.LastPlayedUnixMS;
    m.positionMS = p.PositionMS;
    m.durationMS = p.DurationMS;
    m.completed = p.Completed;
    m.playbackRevision = p.PlaybackRevision;
    for (const std::string& id : p.TagIDs) {
      auto name = tagNames.find(id);
      if (name != tagNames.end() && !name->second.empty()) m.tags.emplace_back(name->second);
    }
  }
  auto playlists = c.ListPlaylists(ctx);
  if (!playlists.ok()) return playlists.error();
  catalogue::MediaIdentityHasher identities = c.MediaIdentities();
  for (const catalogue::Playlist& pl : *playlists) {
    for (const catalogue::PlaylistItem& item : pl.Private.Items) {
      auto identity = identities.MediaIdentity(item.StorageRootID, item.RelativePath);
      if (!identity.ok()) continue;
      out[*identity].playlists.push_back(pl.Private.Name);
    }
  }
  for (auto& [id, m] : out) {
    if (m.tags.size() > 1) std::sort(m.tags.begin(), m.tags.end(), lessLower);
    if (m.playlists.size() > 1) std::sort(m.playlists.begin(), m.playlists.end(), lessLower);
  }
  return out;
}

base::Result<std::optional<servermode::RemoteMedia>> Service::remoteMediaFromIndexedLocked(
    const base::Context& ctx, const std::unordered_map<std::string, remoteMediaMetadata>& metadata,
    const catalogue::IndexedMedia& entry) {
  const auto& p = entry.Private;
  if (p.Unavailable || p.PendingReview || p.ReviewDismissed) return std::optional<servermode::RemoteMedia>();
  if (!remoteCatalogueMedia(p.Facts.MIMEType)) return std::optional<servermode::RemoteMedia>();
  auto identity = catalogue->MediaIdentity(entry.StorageRootID, p.RelativePath);
  if (!identity.ok()) return identity.error();
  bool available = true;
  if (p.Kind == catalogue::kMediaIndexProtected) {
    auto asset = catalogue->GetAsset(ctx, p.AssetID);
    if (!asset.ok()) return asset.error();
    if (!listedAssetState(asset->State)) return std::optional<servermode::RemoteMedia>();
    available = asset->State != catalogue::kAssetMissing;
  }
  auto user = metadata.find(*identity);
  return std::optional<servermode::RemoteMedia>(
      remoteRecord(entry, std::move(*identity), user == metadata.end() ? nullptr : &user->second, available));
}

base::Result<remoteListing> Service::remoteListingLocked(const base::Context& ctx, std::string_view scope) {
  auto policy = remoteVisibilityPolicyLocked(ctx);
  if (!policy.ok()) return policy.error();
  return remoteListingOf(ctx, *catalogue, scope, std::move(*policy));
}

base::Result<remoteListing> Service::remoteListingOf(const base::Context& ctx, catalogue::Catalogue& c,
                                                     std::string_view scope, remoteVisibilityPolicy policy) {
  remoteListing out;
  auto index = c.ListIndexedMedia(ctx);
  if (!index.ok()) return index.error();
  out.index = std::move(*index);
  out.policy = std::move(policy);
  auto metadata = remoteMetadataOf(ctx, c, scope);
  if (!metadata.ok()) return metadata.error();
  out.metadata = std::move(*metadata);
  out.family = c.FamilyVisibility(ctx);
  if (out.family.err) return out.family.err;
  out.familyScope = scope == kScopeFamily;
  return out;
}

namespace {

// The first 16 bytes of a name as two numbers, zero-padded, that order as
// the names' bytes do (unsigned, as std::string compares): names whose
// numbers differ are in the numbers' order, and equal numbers say nothing.
std::array<std::uint64_t, 2> namePrefix(std::string_view name) {
  std::array<std::uint64_t, 2> out{};
  for (std::size_t i = 0; i < 16 && i < name.size(); ++i) {
    out[i / 8] |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * (7 - i % 8));
  }
  return out;
}

// A kept record in the page's sort: its name's prefix and its row.
struct sortKey {
  std::uint64_t prefix0 = 0, prefix1 = 0;
  std::uint32_t row = 0;
};

// Frees a large vector's elements on the cores before the vector itself:
// a list of a large library holds a million small allocations, which one
// thread frees as slowly as they were made.
template <typename T>
void releaseInParallel(std::vector<T>& v) {
  constexpr std::size_t kBlock = 2048;
  base::ParallelFor(
      (v.size() + kBlock - 1) / kBlock,
      [&](std::size_t b) {
        for (std::size_t i = b * kBlock, end = std::min(v.size(), i + kBlock); i < end; ++i) v[i] = T();
      },
      0, 1);
  std::vector<T>().swap(v);
}

// A catalogue page as read, before the thumbnail flags: those are read under
// mu, for the page's records only.
struct remotePageRead {
  remoteListing listing;
  servermode::CataloguePage page;
  std::vector<servermode::RemoteMedia> items;
};

// The reads of a page and its join, filter, sort and paging, on a catalogue
// the caller keeps open and with the policy it read.
base::Result<remotePageRead> readRemotePage(const base::Context& ctx, catalogue::Catalogue& c, remoteListing listing,
                                            const std::string& needle, std::int64_t offset, std::int64_t limit) {
  const std::vector<catalogue::IndexedMedia>& entries = listing.index;

  // Per entry, on the cores: the rule, the generation, the lower-cased name
  // and the query, while this thread reads the asset states; then the
  // states of the protected entries. The identity (a keyed hash) and the
  // full records are made for the page only, after the sort.
  struct joined {
    bool visible = false;
    bool kept = false;
    bool available = true;
    bool needsState = false;
    std::string lowerName;
    std::array<std::uint64_t, 2> prefix{};  // of lowerName, see namePrefix
    base::Error err;
  };
  const std::size_t n = entries.size();
  std::vector<joined> rows(n);
  base::Result<std::unordered_map<std::string, std::string>> states = std::unordered_map<std::string, std::string>();
  base::ParallelForBeside(
      n,
      [&](std::size_t i) {
        const catalogue::IndexedMedia& e = entries[i];
        const auto& p = e.Private;
        joined& out = rows[i];
        if (!listing.visible(e)) return;
        out.visible = true;
        if (!remoteCatalogueMedia(p.Facts.MIMEType)) return;
        // A protected entry without a listed state is an error even when
        // the query drops it.
        out.needsState = p.Kind == catalogue::kMediaIndexProtected;
        out.lowerName = base::SimpleLower(p.OriginalName);
        if (!needle.empty() && out.lowerName.find(needle) == std::string::npos) return;
        out.prefix = namePrefix(out.lowerName);
        out.kept = true;
      },
      [&] { states = c.ListAssetStates(ctx); }, 0, 512);
  if (!states.ok()) return states.error();
  base::ParallelFor(
      n,
      [&](std::size_t i) {
        joined& out = rows[i];
        if (!out.needsState) return;
        const std::string& assetID = entries[i].Private.AssetID;
        auto state = assetID.empty() ? states->end() : states->find(assetID);
        if (state == states->end()) {
          out.err = catalogue::ErrNotFound;
          out.kept = false;
          return;
        }
        if (!listedAssetState(state->second)) {
          out.kept = false;
          return;
        }
        out.available = state->second != catalogue::kAssetMissing;
      },
      0, 2048);

  remotePageRead out;
  servermode::CataloguePage& page = out.page;
  page.Offset = offset;
  page.Limit = limit;
  page.Generation = listing.policy.generation;
  std::vector<sortKey> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].err) return rows[i].err;
    if (!rows[i].visible) continue;
    if (entries[i].UpdatedUnixMS > 0 && static_cast<std::uint64_t>(entries[i].UpdatedUnixMS) > page.Generation) {
      page.Generation = static_cast<std::uint64_t>(entries[i].UpdatedUnixMS);
    }
    if (rows[i].kept) kept.push_back(sortKey{rows[i].prefix[0], rows[i].prefix[1], static_cast<std::uint32_t>(i)});
  }
  page.Total = static_cast<std::int64_t>(kept.size());
  const std::size_t start = std::min(static_cast<std::size_t>(offset), kept.size());
  const std::size_t end = std::min(kept.size(), start + static_cast<std::size_t>(limit));
  // Only the page is put in order: the records before it and after it are
  // only split off (names, then ids, make the order total). The keys lie
  // side by side and settle most comparisons by their names' first bytes.
  auto before = [&](const sortKey& a, const sortKey& b) {
    if (a.prefix0 != b.prefix0) return a.prefix0 < b.prefix0;
    if (a.prefix1 != b.prefix1) return a.prefix1 < b.prefix1;
    if (rows[a.row].lowerName != rows[b.row].lowerName) return rows[a.row].lowerName < rows[b.row].lowerName;
    return entries[a.row].ID < entries[b.row].ID;
  };
  if (start < kept.size()) {
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(start), kept.end(), before);
    if (end < kept.size()) {
      std::nth_element(kept.begin() + static_cast<std::ptrdiff_t>(start), kept.begin() + static_cast<std::ptrdiff_t>(end),
                       kept.end(), before);
    }
    std::sort(kept.begin() + static_cast<std::ptrdiff_t>(start), kept.begin() + static_cast<std::ptrdiff_t>(end), before);
  }
  out.items.reserve(end - start);
  catalogue::MediaIdentityHasher identities = c.MediaIdentities();
  bool anyUnprotected = false;
  for (std::size_t k = start; k < end; ++k) {
    const std::uint32_t i = kept[k].row;
    anyUnprotected |= entries[i].Private.Kind == catalogue::kMediaIndexUnprotected;
    auto identity = identities.MediaIdentity(entries[i].StorageRootID, entries[i].Private.RelativePath);
    if (!identity.ok()) return identity.error();
    auto user = listing.metadata.find(*identity);
    out.items.push_back(remoteRecord(entries[i], std::move(*identity),
                                     user == listing.metadata.end() ? nullptr : &user->second, rows[i].available));
  }
  // The thumbnail flags, read under mu, look for an unprotected record's
  // protected counterparts at its path: those of the page's paths are
  // gathered here, without mu, and the keys of the protected entries are
  // made on the cores.
  if (anyUnprotected) {
    std::unordered_set<std::string> pagePaths;
    for (std::size_t k = start; k < end; ++k) {
      const catalogue::IndexedMedia& e = entries[kept[k].row];
      if (e.Private.Kind == catalogue::kMediaIndexUnprotected) {
        pagePaths.insert(playlistPathKey(e.StorageRootID, e.Private.RelativePath));
      }
    }
    std::vector<std::string> keyOf(n);
    base::ParallelFor(
        n,
        [&](std::size_t i) {
          const catalogue::IndexedMedia& e = entries[i];
          if (e.Private.Kind != catalogue::kMediaIndexProtected || e.Private.AssetID.empty()) return;
          std::string key = playlistPathKey(e.StorageRootID, e.Private.RelativePath);
          if (pagePaths.contains(key)) keyOf[i] = std::move(key);
        },
        0, 512);
    auto& byPath = listing.protectedByPath.emplace();
    for (std::size_t i = 0; i < n; ++i) {
      if (!keyOf[i].empty()) byPath[keyOf[i]].push_back(entries[i].Private.AssetID);
    }
  }
  releaseInParallel(rows);
  out.listing = std::move(listing);
  return out;
}

// How often a page is read without mu before it is read under mu
// throughout: each try that a write overlaps is read again.
constexpr int kRemotePageTries = 3;

}  // namespace

base::Result<servermode::CataloguePage> Service::RemoteCatalogue(const base::Context& ctx, std::string_view query,
                                                                 std::int64_t offset, std::int64_t limit,
                                                                 std::uint64_t epoch, std::string_view scope) {
  if (epoch == 0 || epoch != securityEpoch.load() || offset < 0 || limit < 1 || limit > 100 ||
      query.size() > kMaxRemoteQueryBytes || !validScope(scope)) {
    return servermode::ErrRefused;
  }
  const std::string needle = base::SimpleLower(base::TrimSpace(query));
  // Each page is one snapshot of the catalogue. The whole index is read and
  // joined without mu (under taskMu, as a search is), between two change
  // stamps taken under mu: equal stamps mean nothing was written in
  // between, so every read saw the same content. The desktop then waits for
  // mu only for the stamps, the policy and the page's thumbnail flags.
  for (int attempt = 0; attempt < kRemotePageTries; ++attempt) {
    catalogue::ChangeStamp stamp;
    remoteVisibilityPolicy policy;
    {
      base::MutexLock held(mu);
      if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
      auto changes = catalogue->Changes(ctx);
      if (!changes.ok()) break;  // without a stamp, read under mu throughout
      stamp = *changes;
      auto read = remoteVisibilityPolicyLocked(ctx);
      if (!read.ok()) return read.error();
      policy = std::move(*read);
    }
    base::Result<remotePageRead> read = [&]() -> base::Result<remotePageRead> {
      base::MutexLock tasks(taskMu);
      catalogue::Catalogue* c = taskCatalogue.load();
      if (c == nullptr || sessionLocked.load() || epoch != securityEpoch.load()) return servermode::ErrRefused;
      auto listing = remoteListingOf(ctx, *c, scope, std::move(policy));
      if (!listing.ok()) return listing.error();
      return readRemotePage(ctx, *c, std::move(*listing), needle, offset, limit);
    }();
    if (remotePageReadHook) remotePageReadHook();
    std::optional<servermode::CataloguePage> answer;
    {
      base::MutexLock held(mu);
      // A lock during the reads answers nothing of them, whatever they read.
      if (!catalogue || epoch != securityEpoch.load() || sessionLocked.load()) return servermode::ErrRefused;
      auto after = catalogue->Changes(ctx);
      if (!after.ok() || *after != stamp) continue;  // a write overlapped the reads: read again
      if (!read.ok()) return read.error();
      // The page's thumbnail flags are part of the snapshot too.
      for (servermode::RemoteMedia& m : read->items) {
        if (!m.Invalid) m.HasThumbnail = remoteThumbnailAvailableLocked(ctx, m.ID, &read->listing);
      }
      after = catalogue->Changes(ctx);
      if (after.ok() && *after == stamp) {
        read->page.Items = std::move(read->items);
        answer = std::move(read->page);
      }
    }
    // The rows read go after mu is given back.
    releaseInParallel(read->listing.index);
    if (answer) return std::move(*answer);
  }

  // Writes kept overlapping the reads: one read with mu held throughout.
  base::MutexLock held(mu);
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
  auto listing = remoteListingLocked(ctx, scope);
  if (!listing.ok()) return listing.error();
  auto read = readRemotePage(ctx, *catalogue, std::move(*listing), needle, offset, limit);
  if (!read.ok()) return read.error();
  for (servermode::RemoteMedia& m : read->items) {
    if (!m.Invalid) m.HasThumbnail = remoteThumbnailAvailableLocked(ctx, m.ID, &read->listing);
  }
  read->page.Items = std::move(read->items);
  return std::move(read->page);
}

base::Result<servermode::RemoteMedia> Service::RemoteMedia(const base::Context& ctx, std::string_view mediaIDView,
                                                           std::uint64_t epoch, std::string_view scope) {
  if (epoch == 0 || epoch != securityEpoch.load() || !validScope(scope)) return servermode::ErrRefused;
  const std::string mediaID(mediaIDView);
  base::MutexLock held(mu);
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
  auto entry = catalogue->GetIndexedMedia(ctx, mediaID);
  if (!entry.ok()) return servermode::ErrRefused;
  if (!remoteEntryVisibleLocked(ctx, *entry, scope).ok()) return servermode::ErrRefused;
  auto metadata = remoteMetadataLocked(ctx, scope);
  if (!metadata.ok()) return servermode::ErrRefused;
  auto built = remoteMediaFromIndexedLocked(ctx, *metadata, *entry);
  if (!built.ok() || !built->has_value()) return servermode::ErrRefused;
  servermode::RemoteMedia m = std::move(**built);
  if (!m.Invalid) m.HasThumbnail = remoteThumbnailAvailableLocked(ctx, mediaID, nullptr);
  return m;
}

std::optional<std::string> Service::ShownMediaName(const base::Context& ctx, std::string_view mediaID) {
  const LibraryScope scope = ActiveLibraryScope();
  base::MutexLock held(mu);
  if (!catalogue) return std::nullopt;
  auto entry = catalogue->GetIndexedMedia(ctx, std::string(mediaID));
  if (!entry.ok() || !remoteEntryVisibleLocked(ctx, *entry, scope).ok()) return std::nullopt;
  // The record a device would get, without the user data it needs not.
  auto built = remoteMediaFromIndexedLocked(ctx, {}, *entry);
  if (!built.ok() || !built->has_value() || (*built)->Name.empty()) return std::nullopt;
  return std::move((*built)->Name);
}

}  // namespace zelvane::library
