// The catalogue as a remote client browses it: pages of media records and
// single records, each entry classified by its MIME type, joined with the
// request scope's user data and filtered by the remote visibility rule.
#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "base/parallel.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_identity.h"
#include "catalogue/errors.h"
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
  auto tags = catalogue->ListTags(ctx);
  if (!tags.ok()) return tags.error();
  std::unordered_map<std::string_view, std::string_view> tagNames;
  tagNames.reserve(tags->size());
  for (const catalogue::TagRecord& t : *tags) tagNames.emplace(t.ID, t.Private.Name);
  auto users = scope == kScopeFamily ? catalogue->ListFamilyMediaUsers(ctx) : catalogue->ListMediaUsers(ctx);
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
  auto playlists = catalogue->ListPlaylists(ctx);
  if (!playlists.ok()) return playlists.error();
  catalogue::MediaIdentityHasher identities = catalogue->MediaIdentities();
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
  remoteListing out;
  auto index = catalogue->ListIndexedMedia(ctx);
  if (!index.ok()) return index.error();
  out.index = std::move(*index);
  auto policy = remoteVisibilityPolicyLocked(ctx);
  if (!policy.ok()) return policy.error();
  out.policy = std::move(*policy);
  auto metadata = remoteMetadataLocked(ctx, scope);
  if (!metadata.ok()) return metadata.error();
  out.metadata = std::move(*metadata);
  out.family = catalogue->FamilyVisibility(ctx);
  if (out.family.err) return out.family.err;
  out.familyScope = scope == kScopeFamily;
  return out;
}

base::Result<servermode::CataloguePage> Service::RemoteCatalogue(const base::Context& ctx, std::string_view query,
                                                                 std::int64_t offset, std::int64_t limit,
                                                                 std::uint64_t epoch, std::string_view scope) {
  if (epoch == 0 || epoch != securityEpoch.load() || offset < 0 || limit < 1 || limit > 100 ||
      query.size() > kMaxRemoteQueryBytes || !validScope(scope)) {
    return servermode::ErrRefused;
  }
  const std::string needle = base::SimpleLower(base::TrimSpace(query));
  base::MutexLock held(mu);
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;

  auto listing = remoteListingLocked(ctx, scope);
  if (!listing.ok()) return listing.error();
  const auto* metadata = &listing->metadata;
  const remoteVisibilityPolicy* policy = &listing->policy;
  const std::vector<catalogue::IndexedMedia>& entries = listing->index;
  bool anyProtected = false;
  for (const catalogue::IndexedMedia& e : entries) anyProtected |= e.Private.Kind == catalogue::kMediaIndexProtected;
  std::unordered_map<std::string, std::string> states;
  if (anyProtected) {
    auto listed = catalogue->ListAssetStates(ctx);
    if (!listed.ok()) return listed.error();
    states = std::move(*listed);
  }

  // Per entry, on the cores: the rule, the generation, the asset state, the
  // lower-cased name and the query. The identity (a keyed hash) and the
  // full records are made for the page only, after the sort.
  struct joined {
    bool visible = false;
    bool kept = false;
    bool available = true;
    std::string lowerName;
    base::Error err;
  };
  const std::size_t n = entries.size();
  std::vector<joined> rows(n);
  // The workers run while this call holds mu.
  const catalogue::Catalogue* const cat = catalogue.get();
  base::ParallelFor(
      n,
      [&](std::size_t i) {
        const catalogue::IndexedMedia& e = entries[i];
        const auto& p = e.Private;
        joined& out = rows[i];
        if (!listing->visible(e)) return;
        out.visible = true;
        if (!remoteCatalogueMedia(p.Facts.MIMEType)) return;
        if (p.Kind == catalogue::kMediaIndexProtected) {
          auto state = p.AssetID.empty() ? states.end() : states.find(p.AssetID);
          if (state == states.end()) {
            out.err = catalogue::ErrNotFound;
            return;
          }
          if (!listedAssetState(state->second)) return;
          out.available = state->second != catalogue::kAssetMissing;
        }
        out.lowerName = base::SimpleLower(p.OriginalName);
        if (!needle.empty() && out.lowerName.find(needle) == std::string::npos) return;
        out.kept = true;
      },
      0, 512);

  servermode::CataloguePage page;
  page.Offset = offset;
  page.Limit = limit;
  page.Generation = policy->generation;
  std::vector<std::uint32_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i].err) return rows[i].err;
    if (!rows[i].visible) continue;
    if (entries[i].UpdatedUnixMS > 0 && static_cast<std::uint64_t>(entries[i].UpdatedUnixMS) > page.Generation) {
      page.Generation = static_cast<std::uint64_t>(entries[i].UpdatedUnixMS);
    }
    if (rows[i].kept) kept.push_back(static_cast<std::uint32_t>(i));
  }
  page.Total = static_cast<std::int64_t>(kept.size());
  const std::size_t start = std::min(static_cast<std::size_t>(offset), kept.size());
  const std::size_t end = std::min(kept.size(), start + static_cast<std::size_t>(limit));
  // Only the page is put in order: the records before it and after it are
  // only split off (names, then ids, make the order total).
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (rows[a].lowerName != rows[b].lowerName) return rows[a].lowerName < rows[b].lowerName;
    return entries[a].ID < entries[b].ID;
  };
  if (start < kept.size()) {
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(start), kept.end(), before);
    if (end < kept.size()) {
      std::nth_element(kept.begin() + static_cast<std::ptrdiff_t>(start), kept.begin() + static_cast<std::ptrdiff_t>(end),
                       kept.end(), before);
    }
    std::sort(kept.begin() + static_cast<std::ptrdiff_t>(start), kept.begin() + static_cast<std::ptrdiff_t>(end), before);
  }
  std::vector<servermode::RemoteMedia> items;
  items.reserve(end - start);
  catalogue::MediaIdentityHasher identities = cat->MediaIdentities();
  for (std::size_t k = start; k < end; ++k) {
    const std::uint32_t i = kept[k];
    auto identity = identities.MediaIdentity(entries[i].StorageRootID, entries[i].Private.RelativePath);
    if (!identity.ok()) return identity.error();
    auto user = metadata->find(*identity);
    servermode::RemoteMedia m = remoteRecord(entries[i], std::move(*identity),
                                             user == metadata->end() ? nullptr : &user->second, rows[i].available);
    if (!m.Invalid) m.HasThumbnail = remoteThumbnailAvailableLocked(ctx, m.ID, &*listing);
    items.push_back(std::move(m));
  }
  page.Items = std::move(items);
  return page;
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
