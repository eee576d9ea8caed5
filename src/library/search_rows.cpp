// The kept rows of the search: their views, their size, their wipe and
// their sort orders.
#include "library/search_rows.h"

#include "library/playlists.h"

#include "base/bytes.h"
#include "base/parallel.h"
#include "library/search.h"

namespace zelvane::library {

namespace {

// Every field that holds text, for each kind of record the rows keep, so
// that the wipe and the count cannot miss one: a field added to one of
// them must be added here, which the size checks below ask for.
void forEachFactText(catalogue::MediaFacts& m, const auto& f) {
  for (std::string* s : {&m.MIMEType, &m.MediaType, &m.MediaFormat, &m.MediaCapability, &m.CapabilityNote,
                         &m.InvalidReason, &m.Container, &m.VideoCodec, &m.AudioCodec}) {
    f(*s);
  }
  if (m.CapabilityNoteIdentity) {
    f(m.CapabilityNoteIdentity->Text);
    f(m.CapabilityNoteIdentity->Key);
    for (auto& [name, value] : m.CapabilityNoteIdentity->Parameters) f(value);
  }
}

void forEachText(AssetView& v, const auto& f) {
  for (std::string* s : {&v.ID, &v.Name, &v.RelativePath, &v.AudioTitle, &v.Artist, &v.Album, &v.AlbumArtist,
                         &v.Genre, &v.BookTitle, &v.BookAuthor, &v.State, &v.StorageRootID, &v.ProtectionMode,
                         &v.AvailabilityReason}) {
    f(*s);
  }
  forEachFactText(v.Facts, f);
  for (std::string& s : v.Tags) f(s);
  for (std::string& s : v.TagIDs) f(s);
}

// An index entry's texts, and its artwork and cover (given to bytes).
void forEachText(catalogue::IndexedMedia& e, const auto& f, const auto& bytes) {
  catalogue::MediaIndexPrivate& p = e.Private;
  for (std::string* s : {&e.ID, &e.StorageRootID, &p.Kind, &p.AssetID, &p.RelativePath, &p.OriginalName,
                         &p.AvailabilityReason}) {
    f(*s);
  }
  forEachFactText(p.Facts, f);
  if (auto& a = p.AudioMetadata) {
    for (std::string* s : {&a->Title, &a->Artist, &a->Album, &a->AlbumArtist, &a->Genre, &a->ArtworkMIME}) f(*s);
    bytes(a->Artwork);
  }
  if (auto& b = p.BookMetadata) {
    for (std::string* s : {&b->Title, &b->Author, &b->CoverMIME}) f(*s);
    bytes(b->Cover);
  }
}

void forEachText(catalogue::MediaUserRecord& u, const auto& f) {
  catalogue::MediaUserPrivate& p = u.Private;
  for (std::string* s : {&u.ID, &p.PlaybackSessionID, &p.ReaderLocation, &p.ReaderMode, &p.ReaderFit}) f(*s);
  for (std::string& s : p.TagIDs) f(s);
}

void forEachText(catalogue::TagRecord& t, const auto& f) {
  for (std::string* s : {&t.ID, &t.Private.Name, &t.Private.Normalised}) f(*s);
}

// The lower-case copies; the other texts are views onto the records.
void forEachText(searchFields& l, const auto& f) {
  f(l.lowerName);
  for (std::string& s : l.lowerTags) f(s);
  f(l.lowerMediaType);
  f(l.lowerMimeType);
}

#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(AssetView) == 1048, "a new field of AssetView must be wiped and counted");
static_assert(sizeof(catalogue::IndexedMedia) == 1136, "a new field of an index entry must be wiped and counted");
static_assert(sizeof(catalogue::AudioMetadata) == 256, "a new field of audio metadata must be wiped and counted");
static_assert(sizeof(catalogue::BookMetadata) == 128, "a new field of book metadata must be wiped and counted");
static_assert(sizeof(catalogue::MediaUserRecord) == 288, "a new field of a user record must be wiped and counted");
static_assert(sizeof(catalogue::TagRecord) == 128, "a new field of a tag must be wiped and counted");
static_assert(sizeof(searchFields) == 256, "a new text of the search fields must be wiped and counted");
#endif

// Heap bytes of a string beyond the object itself (short strings live in
// it); the capacity, since that is what the allocation holds.
std::size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// The whole allocation, spare capacity included: the spare bytes may hold
// text that an earlier, longer value left there.
void wipeString(std::string& s) {
  s.resize(s.capacity());
  base::Wipe(s);
  s.clear();
}

void wipeBytes(base::Bytes& b) {
  b.resize(b.capacity());
  base::Wipe(b);
  b.clear();
}

// A list's records each counted or wiped on the cores: a large library
// has many.
template <typename T, typename F>
std::size_t sumOver(std::vector<T>& list, const F& f) {
  std::vector<std::size_t> each(list.size());
  base::ParallelFor(list.size(), [&](std::size_t i) { each[i] = f(list[i]); }, 0, 1024);
  std::size_t n = list.capacity() * sizeof(T);
  for (std::size_t e : each) n += e;
  return n;
}

}  // namespace

AssetView searchRows::view(std::size_t i) const {
  const item& it = items[i];
  const searchFields& f = fields[i];
  AssetView v = it.protectedView != kNoView ? protectedViews[it.protectedView] : indexedMediaView(*it.entry);
  v.FamilyVisible = f.familyVisible;
  if (it.user != nullptr) {
    const catalogue::MediaUserPrivate& u = it.user->Private;
    v.Rating = u.Rating;
    v.TagIDs = u.TagIDs;
    v.Tags.assign(f.tags.begin(), f.tags.end());
    v.LastPlayedUnixMS = u.LastPlayedUnixMS;
    v.ResumePositionMS = f.resume;
    v.Completed = u.Completed;
  }
  return v;
}

std::size_t entryHeapBytes(catalogue::IndexedMedia& e) {
  std::size_t k = 0;
  forEachText(e, [&](std::string& s) { k += heapBytes(s); }, [&](base::Bytes& b) { k += b.capacity(); });
  return k;
}

std::size_t fieldsHeapBytes(searchFields& f) {
  std::size_t k = f.tags.capacity() * sizeof(std::string_view) + f.lowerTags.capacity() * sizeof(std::string);
  forEachText(f, [&](std::string& s) { k += heapBytes(s); });
  return k;
}

void searchRows::countBytes(std::optional<std::size_t> knownHeap) {
  std::size_t n = sizeof(*this) + items.capacity() * sizeof(item);
  if (knownHeap) {
    n += *knownHeap + entries.capacity() * sizeof(catalogue::IndexedMedia) + fields.capacity() * sizeof(searchFields);
  } else {
    n += sumOver(entries, entryHeapBytes) + sumOver(fields, fieldsHeapBytes);
  }
  n += sumOver(protectedViews, [](AssetView& v) {
    std::size_t k = v.Tags.capacity() * sizeof(std::string) + v.TagIDs.capacity() * sizeof(std::string);
    forEachText(v, [&](std::string& s) { k += heapBytes(s); });
    return k;
  });
  n += sumOver(users, [](catalogue::MediaUserRecord& u) {
    std::size_t k = u.Private.TagIDs.capacity() * sizeof(std::string);
    forEachText(u, [&](std::string& s) { k += heapBytes(s); });
    return k;
  });
  n += sumOver(tags, [](catalogue::TagRecord& t) {
    std::size_t k = 0;
    forEachText(t, [&](std::string& s) { k += heapBytes(s); });
    return k;
  });
  for (const auto& [key, order] : orders) n += key.size() + order.capacity() * sizeof(std::uint32_t);
  bytes = n;
}

void searchRows::wipe() {
  // The numbers and flags too (sizes, times, ratings are private): each
  // record is overwritten with an empty one once its texts are wiped.
  sumOver(entries, [](catalogue::IndexedMedia& e) {
    forEachText(e, wipeString, wipeBytes);
    e = catalogue::IndexedMedia{};
    return std::size_t{0};
  });
  sumOver(protectedViews, [](AssetView& v) {
    forEachText(v, wipeString);
    v = AssetView{};
    return std::size_t{0};
  });
  sumOver(users, [](catalogue::MediaUserRecord& u) {
    forEachText(u, wipeString);
    u = catalogue::MediaUserRecord{};
    return std::size_t{0};
  });
  sumOver(tags, [](catalogue::TagRecord& t) {
    forEachText(t, wipeString);
    t = catalogue::TagRecord{};
    return std::size_t{0};
  });
  sumOver(fields, [](searchFields& f) {
    forEachText(f, wipeString);
    f = searchFields{};
    return std::size_t{0};
  });
  for (auto& [key, order] : orders) base::Wipe(order.data(), order.size() * sizeof(std::uint32_t));
  for (auto& [key, rank] : ranks) base::Wipe(rank.data(), rank.size() * sizeof(std::uint32_t));
  ranks.clear();
  itemsByPath.reset();
  for (std::string& k : pathKeys) wipeString(k);
  std::vector<std::string>().swap(pathKeys);
  std::vector<item>().swap(items);
  std::vector<searchFields>().swap(fields);
  std::vector<catalogue::IndexedMedia>().swap(entries);
  std::vector<AssetView>().swap(protectedViews);
  std::vector<catalogue::MediaUserRecord>().swap(users);
  std::vector<catalogue::TagRecord>().swap(tags);
  orders.clear();
  bytes = 0;
}

const std::vector<std::uint32_t>& searchRows::rank(const std::string& field, const std::string& direction) {
  std::string key = field + " " + direction;
  if (auto found = ranks.find(key); found != ranks.end()) return found->second;
  const std::vector<std::uint32_t>& sorted = order(field, direction);
  std::vector<std::uint32_t> out(sorted.size());
  for (std::size_t at = 0; at < sorted.size(); ++at) out[sorted[at]] = static_cast<std::uint32_t>(at);
  bytes += key.size() + out.capacity() * sizeof(std::uint32_t);
  return ranks.emplace(std::move(key), std::move(out)).first->second;
}

const std::unordered_map<std::string_view, std::vector<std::uint32_t>>& searchRows::byPath() {
  if (itemsByPath) return *itemsByPath;
  // The keys are made on the cores; a protected item's path is its asset's,
  // as its view gives it.
  pathKeys.assign(items.size(), std::string());
  base::ParallelFor(
      items.size(),
      [&](std::size_t i) {
        const item& it = items[i];
        if (it.protectedView != kNoView) {
          const AssetView& v = protectedViews[it.protectedView];
          pathKeys[i] = playlistPathKey(v.StorageRootID, v.RelativePath);
        } else {
          pathKeys[i] = playlistPathKey(it.entry->StorageRootID, it.entry->Private.RelativePath);
        }
      },
      0, 1024);
  auto& out = itemsByPath.emplace();
  out.reserve(items.size());
  std::size_t heap = 0;
  for (std::size_t i = 0; i < pathKeys.size(); ++i) {
    out[pathKeys[i]].push_back(static_cast<std::uint32_t>(i));
    heap += heapBytes(pathKeys[i]) + sizeof(std::string) + 64;
  }
  bytes += heap;
  return out;
}

const std::vector<std::uint32_t>& searchRows::order(const std::string& field, const std::string& direction) {
  std::string key = field + " " + direction;
  if (auto found = orders.find(key); found != orders.end()) return found->second;
  auto order = searchSortOrder(fields, field, direction);
  bytes += key.size() + order.capacity() * sizeof(std::uint32_t);
  return orders.emplace(std::move(key), std::move(order)).first->second;
}

}  // namespace zelvane::library
