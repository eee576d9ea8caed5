// The kept rows of the search: their size, their wipe and their sort orders.
#include "library/search_rows.h"

#include "base/bytes.h"

namespace zelvane::library {

namespace {

// Every field of a view that holds text, so that the wipe and the count
// cannot miss one: a field added to the view must be added here, which the
// size check below asks for.
template <typename F>
void forEachText(AssetView& v, const F& f) {
  for (std::string* s : {&v.ID, &v.Name, &v.RelativePath, &v.AudioTitle, &v.Artist, &v.Album, &v.AlbumArtist,
                         &v.Genre, &v.BookTitle, &v.BookAuthor, &v.State, &v.StorageRootID, &v.ProtectionMode,
                         &v.AvailabilityReason}) {
    f(*s);
  }
  catalogue::MediaFacts& m = v.Facts;
  for (std::string* s : {&m.MIMEType, &m.MediaType, &m.MediaFormat, &m.MediaCapability, &m.CapabilityNote,
                         &m.InvalidReason, &m.Container, &m.VideoCodec, &m.AudioCodec}) {
    f(*s);
  }
  if (m.CapabilityNoteIdentity) {
    f(m.CapabilityNoteIdentity->Text);
    f(m.CapabilityNoteIdentity->Key);
    for (auto& [name, value] : m.CapabilityNoteIdentity->Parameters) f(value);
  }
  for (std::string& s : v.Tags) f(s);
  for (std::string& s : v.TagIDs) f(s);
}
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(AssetView) == 1048, "a new field of AssetView must be wiped and counted by forEachText");
#endif

void forEachText(searchLoweredTexts& l, const auto& f) {
  f(l.name);
  for (std::string& s : l.tags) f(s);
  f(l.mediaType);
  f(l.mimeType);
}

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

}  // namespace

void searchRows::countBytes() {
  std::size_t n = sizeof(*this) + views.capacity() * sizeof(AssetView) + lowered.capacity() * sizeof(searchLoweredTexts);
  for (AssetView& v : views) {
    forEachText(v, [&](std::string& s) { n += heapBytes(s); });
    n += v.Tags.capacity() * sizeof(std::string) + v.TagIDs.capacity() * sizeof(std::string);
  }
  for (searchLoweredTexts& l : lowered) {
    forEachText(l, [&](std::string& s) { n += heapBytes(s); });
    n += l.tags.capacity() * sizeof(std::string);
  }
  for (const auto& [key, order] : orders) n += key.size() + order.capacity() * sizeof(std::uint32_t);
  bytes = n;
}

void searchRows::wipe() {
  for (AssetView& v : views) {
    forEachText(v, wipeString);
    // The numbers and flags too (sizes, times, ratings are private).
    v = AssetView{};
  }
  for (searchLoweredTexts& l : lowered) forEachText(l, wipeString);
  for (auto& [key, order] : orders) base::Wipe(order.data(), order.size() * sizeof(std::uint32_t));
  std::vector<AssetView>().swap(views);
  std::vector<searchLoweredTexts>().swap(lowered);
  orders.clear();
  bytes = 0;
}

const std::vector<std::uint32_t>& searchRows::order(const std::string& field, const std::string& direction) {
  std::string key = field + " " + direction;
  if (auto found = orders.find(key); found != orders.end()) return found->second;
  std::vector<std::string_view> names;
  names.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    names.push_back(lowered[i].name.empty() ? std::string_view(views[i].Name) : std::string_view(lowered[i].name));
  }
  auto order = searchSortOrder(views, names, field, direction);
  bytes += key.size() + order.capacity() * sizeof(std::uint32_t);
  return orders.emplace(std::move(key), std::move(order)).first->second;
}

}  // namespace zelvane::library
