// Tags and ratings. Tag records (names) are shared by both scopes; the tag
// ids an item carries and its rating live in the item's user record of the
// current scope. Names are unique under case folding, which the catalogue
// leaves to this layer.
#include "library/tags.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_identity.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/id_list.h"
#include "library/service.h"

namespace zelvane::library {

// ordered_json keeps the keys in the order written here.
void to_json(nlohmann::ordered_json& j, const TagView& v) {
  j = nlohmann::ordered_json{{"id", v.ID}, {"name", v.Name}, {"count", v.Count}};
}

namespace {

// A tag name as stored: trimmed; empty when it breaks the length rule.
std::string acceptedTagName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  // The limit is in bytes and applies after trimming, so a letter such as "ä" counts as two in
  // UTF-8. Callers take an empty result as a refusal: some return an error, others skip the name.
  if (trimmed.empty() || trimmed.size() > catalogue::kMaxTagNameBytes) return {};
  return std::string(trimmed);
}

// Tag ids by folded name, so a name is found whatever its letter case
// (Unicode simple lower-casing: "Ä" finds "ä", the Kelvin sign finds "k").
class tagsByName {
public:
  explicit tagsByName(const std::vector<catalogue::TagRecord>& tags) {
    // emplace keeps the first entry, so if two stored names fold to the same key, the earlier tag
    // in the list is the one found.
    for (const catalogue::TagRecord& t : tags) ids_.emplace(base::SimpleLower(t.Private.Name), t.ID);
  }
  // Null when no tag has the name. The pointer leads into the map; adding more tags does not move
  // it, since unordered_map keeps its elements in place.
  const std::string* find(std::string_view name) const {
    auto it = ids_.find(base::SimpleLower(name));
    return it == ids_.end() ? nullptr : &it->second;
  }
  void add(const catalogue::TagRecord& t) { ids_.emplace(base::SimpleLower(t.Private.Name), t.ID); }

private:
  std::unordered_map<std::string, std::string> ids_;
};

// Only builds the record with a new id. The caller passes a name that acceptedTagName has let
// through and stores the tag itself.
catalogue::TagRecord newTag(std::string name) {
  catalogue::TagRecord t;
  t.ID = catalogue::NewID();
  t.MetadataVersion = 1;
  t.Private.Version = 1;
  t.Private.Name = std::move(name);
  return t;
}

bool carries(const catalogue::MediaUserRecord& r, std::string_view tagID) {
  return std::find(r.Private.TagIDs.begin(), r.Private.TagIDs.end(), tagID) != r.Private.TagIDs.end();
}

// The media identities of the items the Family scope may see: those whose
// index entry or asset is marked family-visible.
base::Result<std::unordered_set<std::string>> familyVisibleIdentities(const base::Context& ctx,
                                                                      catalogue::Catalogue& c) {
  catalogue::FamilyVisibilitySet visibility = c.FamilyVisibility(ctx);
  if (visibility.err) return visibility.err;
  // An id that is empty, not listed, or listed as false is not visible.
  auto visible = [&](const std::string& id) {
    auto it = visibility.Visible.find(id);
    return !id.empty() && it != visibility.Visible.end() && it->second;
  };
  std::unordered_set<std::string> out;
  catalogue::MediaIdentityHasher identities = c.MediaIdentities();
  auto index = c.ListIndexedMedia(ctx);
  if (!index.ok()) return index.error();
  for (const catalogue::IndexedMedia& e : *index) {
    // Either mark is enough: the index entry's own or that of the asset it points to.
    if (!visible(e.ID) && !visible(e.Private.AssetID)) continue;
    auto identity = identities.MediaIdentity(e.StorageRootID, e.Private.RelativePath);
    // An item whose identity cannot be worked out is left out, so it adds nothing to a Family
    // count.
    if (identity.ok()) out.insert(std::move(*identity));
  }
  // The second pass adds visible assets whether or not the index lists them. An item met in both
  // passes is kept once, as the set holds identities and not ids.
  auto assets = c.ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  for (const catalogue::Asset& a : *assets) {
    if (!visible(a.ID)) continue;
    auto identity = identities.MediaIdentity(a.StorageRootID, a.Private.RelativePath);
    if (identity.ok()) out.insert(std::move(*identity));
  }
  return out;
}

}  // namespace

// Expects mu to be held, as its callers here do. It counts each tag over the user records of the
// session, then joins the counts to the tag records and sorts by folded name.
base::Result<std::vector<TagView>> Service::listTagViewsLocked(const base::Context& ctx) {
  if (!catalogue) return ErrProfileLocked;
  auto tags = catalogue->ListTags(ctx);
  if (!tags.ok()) return tags.error();
  auto users = listMediaUsersLocked(ctx);
  if (!users.ok()) return users.error();
  // A Family count covers only items the Family may see; otherwise a name
  // carried only by hidden items would show in the Family list.
  const bool family = sessionScope() == kScopeFamily;
  std::unordered_set<std::string> visible;
  if (family) {
    auto identities = familyVisibleIdentities(ctx, *catalogue);
    if (!identities.ok()) return identities.error();
    visible = std::move(*identities);
  }
  std::unordered_map<std::string, std::int64_t> counts;
  for (const catalogue::MediaUserRecord& u : *users) {
    // A user record's id is the media identity of its item, so it can be looked up directly in the
    // visible set.
    if (family && !visible.contains(u.ID)) continue;
    for (const std::string& id : u.Private.TagIDs) ++counts[id];
  }
  struct keyed {
    std::string key;
    TagView view;
  };
  std::vector<keyed> out;
  out.reserve(tags->size());
  for (catalogue::TagRecord& t : *tags) {
    auto n = counts.find(t.ID);
    const std::int64_t count = n == counts.end() ? 0 : n->second;
    // Only the Family list drops unused tags; the Full list shows them with count 0. A tag just
    // created in the Family scope is therefore not listed until a visible item carries it.
    if (family && count == 0) continue;
    // A braced list is evaluated from left to right, so the key is made from the name before the
    // name is moved out. Swapping the two members would break that.
    out.push_back({base::SimpleLower(t.Private.Name), TagView{std::move(t.ID), std::move(t.Private.Name), count}});
  }
  // Sorted by folded name, so letter case does not split the list; the id settles ties and keeps
  // the order stable between calls.
  std::sort(out.begin(), out.end(), [](const keyed& a, const keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.view.ID < b.view.ID;
  });
  std::vector<TagView> views;
  views.reserve(out.size());
  for (keyed& k : out) views.push_back(std::move(k.view));
  return views;
}

// Does nothing outside the Family scope. Inside it, the Full records are read straight from the
// catalogue, because listMediaUsersLocked would give those of the current scope, and one carrier
// is enough to refuse.
base::Status Service::refuseTagOfFullRecordsLocked(const base::Context& ctx, std::string_view tagID) {
  if (!catalogue) return ErrProfileLocked;
  if (sessionScope() != kScopeFamily) return base::Ok();
  auto full = catalogue->ListMediaUsers(ctx);
  if (!full.ok()) return full.error();
  for (const catalogue::MediaUserRecord& u : *full) {
    if (carries(u, tagID)) return ErrFullScopeRequired;
  }
  return base::Ok();
}

base::Result<std::vector<TagView>> Service::ListTags(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  return listTagViewsLocked(ctx);
}

base::Result<TagView> Service::CreateTag(const base::Context& ctx, std::string_view name) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  std::string accepted = acceptedTagName(name);
  if (accepted.empty()) return catalogue::ErrInvalidRecord;
  auto tags = catalogue->ListTags(ctx);
  if (!tags.ok()) return tags.error();
  // Compared under case folding: with "Holiday" stored, "holiday" is refused.
  if (tagsByName(*tags).find(accepted)) return ErrTagNameExists;
  catalogue::TagRecord tag = newTag(accepted);
  ZV_TRY(catalogue->PutTag(ctx, tag));
  // The id is new, so no item can carry it yet and the count is 0 without looking.
  return TagView{tag.ID, tag.Private.Name, 0};
}

base::Result<TagView> Service::RenameTag(const base::Context& ctx, std::string_view tagID, std::string_view name) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  std::string accepted = acceptedTagName(name);
  if (accepted.empty()) return catalogue::ErrInvalidRecord;
  auto tags = catalogue->ListTags(ctx);
  if (!tags.ok()) return tags.error();
  for (const catalogue::TagRecord& t : *tags) {
    // The tag itself is left out of the comparison, so a change of letter case alone, "films" to
    // "Films", is allowed.
    if (t.ID != tagID && base::EqualFold(t.Private.Name, accepted)) return ErrTagNameExists;
  }
  auto tag = catalogue->GetTag(ctx, tagID);
  if (!tag.ok()) return tag.error();
  if (sessionScope() == kScopeFamily) {
    // A tag the Family list does not show is not the Family's to rename:
    // refused before the new name is stored, not after.
    auto before = listTagViewsLocked(ctx);
    if (!before.ok()) return before.error();
    if (std::none_of(before->begin(), before->end(), [&](const TagView& v) { return v.ID == tagID; })) {
      return catalogue::ErrNotFound;
    }
    ZV_TRY(refuseTagOfFullRecordsLocked(ctx, tagID));
  }
  tag->Private.Name = accepted;
  ZV_TRY(catalogue->PutTag(ctx, *tag));
  // Read again to get the count along with the new name. The rename is already stored here, so an
  // error from this point on does not undo it.
  auto views = listTagViewsLocked(ctx);
  if (!views.ok()) return views.error();
  for (TagView& v : *views) {
    if (v.ID == tagID) return std::move(v);
  }
  return catalogue::ErrNotFound;
}

base::Status Service::DeleteTag(const base::Context& ctx, std::string_view tagID) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto tag = catalogue->GetTag(ctx, tagID);
  if (!tag.ok()) return tag.error();
  // The record is shared: deleting it from the Family scope would strip the
  // name from every Full item carrying it.
  ZV_TRY(refuseTagOfFullRecordsLocked(ctx, tagID));
  // The id is taken out of the items first and the tag deleted last. If a write fails midway, the
  // tag still exists and the remaining ids still name something, so the call can be repeated.
  auto users = listMediaUsersLocked(ctx);
  if (!users.ok()) return users.error();
  for (catalogue::MediaUserRecord& u : *users) {
    // Only records that carry the tag are written back.
    if (!carries(u, tagID)) continue;
    std::erase(u.Private.TagIDs, std::string(tagID));
    ZV_TRY(putMediaUserLocked(ctx, std::move(u)));
  }
  return catalogue->DeleteTag(ctx, tagID);
}

// Checks the action, the number of ids and that each tag exists before it looks at an item, so a
// bad request is refused even with no items given.
base::Status Service::ApplyMediaTags(const base::Context& ctx, const std::vector<std::string>& itemIDs,
                                     const std::vector<std::string>& tagIDs, std::string_view action) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (action != "add" && action != "remove" && action != "replace") return ErrInvalidTagAction;
  // Counts the ids as given, before duplicates are dropped: a list that is too long is refused
  // even if it repeats itself.
  if (tagIDs.size() > kMaxItemTagIDs) return catalogue::ErrInvalidRecord;
  auto tags = catalogue->ListTags(ctx);
  if (!tags.ok()) return tags.error();
  std::unordered_set<std::string> known;
  for (const catalogue::TagRecord& t : *tags) known.insert(t.ID);
  const std::vector<std::string> given = distinctNonEmpty(tagIDs);
  for (const std::string& id : given) {
    if (!known.contains(id)) return catalogue::ErrNotFound;
  }

  // Every item is computed before the first write, so an item that would
  // overflow leaves all of them as they were.
  std::vector<catalogue::MediaUserRecord> changed;
  for (const std::string& item : distinctNonEmpty(itemIDs)) {
    auto record = resolvedMediaUserLocked(ctx, item);
    if (!record.ok()) return record.error();
    // A reference into the record, so the edits below change the record that is later written.
    std::vector<std::string>& ids = record->Private.TagIDs;
    if (action == "add") {
      ids.insert(ids.end(), given.begin(), given.end());
      // Duplicates go before the limit is checked, so adding a tag that the item already has
      // cannot push it over.
      ids = distinctNonEmpty(std::move(ids));
    } else if (action == "remove") {
      std::erase_if(ids, [&](const std::string& id) { return std::find(given.begin(), given.end(), id) != given.end(); });
    } else {
      // With no ids given, "replace" clears the item's tags.
      ids = given;
    }
    if (ids.size() > kMaxItemTagIDs) return catalogue::ErrInvalidRecord;
    changed.push_back(std::move(*record));
  }
  for (catalogue::MediaUserRecord& r : changed) ZV_TRY(putMediaUserLocked(ctx, std::move(r)));
  return base::Ok();
}

// Turns names into tag ids, creating the tags that are missing, and gives each item exactly that
// set. Its tags are stored before the items are read, so new tags remain even if an item is then
// refused.
base::Status Service::ReplaceMediaTagsByName(const base::Context& ctx, const std::vector<std::string>& itemIDs,
                                             const std::vector<std::string>& names) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto tags = catalogue->ListTags(ctx);
  if (!tags.ok()) return tags.error();
  tagsByName byName(*tags);
  std::vector<std::string> collected;
  for (const std::string& raw : names) {
    // Names past the limit are dropped without an error, unlike in ApplyMediaTags. Places are
    // counted before duplicates go, so "Films" and "films" use up two.
    if (collected.size() == kMaxItemTagIDs) break;
    std::string name = acceptedTagName(raw);
    if (name.empty()) continue;
    if (const std::string* id = byName.find(name)) {
      collected.push_back(*id);
      continue;
    }
    catalogue::TagRecord tag = newTag(std::move(name));
    ZV_TRY(catalogue->PutTag(ctx, tag));
    // Without this, a later "FILMS" in the same call would not find the new "films" and would
    // create a second tag for one folded name.
    byName.add(tag);
    collected.push_back(tag.ID);
  }
  const std::vector<std::string> ids = distinctNonEmpty(std::move(collected));
  for (const std::string& item : distinctNonEmpty(itemIDs)) {
    auto record = resolvedMediaUserLocked(ctx, item);
    if (!record.ok()) return record.error();
    // Replaces the whole list; if no name was accepted, the item ends up without tags.
    record->Private.TagIDs = ids;
    ZV_TRY(putMediaUserLocked(ctx, std::move(*record)));
  }
  return base::Ok();
}

base::Status Service::UpdateTags(const base::Context& ctx, std::string_view id, const std::vector<std::string>& tags) {
  // mu is not taken here because the method called takes it itself.
  return ReplaceMediaTagsByName(ctx, {std::string(id)}, tags);
}

base::Status Service::UpdateRating(const base::Context& ctx, std::string_view id, std::uint8_t rating) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  // Allows 0 to 5; the type is unsigned, so there is no lower bound to test.
  if (rating > 5) return catalogue::ErrInvalidRecord;
  auto record = resolvedMediaUserLocked(ctx, id);
  if (!record.ok()) return record.error();
  record->Private.Rating = rating;
  return putMediaUserLocked(ctx, std::move(*record));
}

// Copies the tag names kept on assets into the user records, matching them to existing tags or
// creating new ones. The assets keep their names, so a later run meets them again and must find
// nothing left to do. An error returned from here fails the unlock, so only faults that are not
// tied to one row are returned.
base::Status Service::migrateLegacyTagsLocked(const base::Context& ctx) {
  if (!catalogue) return ErrProfileLocked;
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  auto tags = catalogue->ListTags(ctx);
  if (!tags.ok()) return tags.error();
  tagsByName byName(*tags);
  // A Family unlock tags only what the Family may see; otherwise names of
  // hidden items would reach the Family list.
  const bool family = sessionScope() == kScopeFamily;
  catalogue::FamilyVisibilitySet visibility;
  if (family) {
    visibility = catalogue->FamilyVisibility(ctx);
    if (visibility.err) return visibility.err;
  }
  // A row that can never migrate is skipped with a diagnostic: failing
  // would refuse every later unlock because of it.
  auto skipped = [this](std::string_view reason) {
    diagnostic("Library", "LegacyTagSkipped", {{"reason", std::string(reason)}});
  };
  catalogue::MediaIdentityHasher identities = catalogue->MediaIdentities();
  for (const catalogue::Asset& asset : *assets) {
    if (asset.Private.Tags.empty()) continue;
    // Visibility is tested by asset id alone here, and an asset missing from the list counts as
    // hidden.
    if (family) {
      auto v = visibility.Visible.find(asset.ID);
      if (v == visibility.Visible.end() || !v->second) continue;
    }
    auto identity = identities.MediaIdentity(asset.StorageRootID, asset.Private.RelativePath);
    if (!identity.ok()) {
      skipped("media_identity_refused");
      continue;
    }
    auto record = mediaUserOrDefaultLocked(ctx, *identity);
    if (!record.ok()) return record.error();
    std::vector<std::string>& ids = record->Private.TagIDs;
    // Keeps a repeated run from writing records that gained nothing.
    bool appended = false;
    for (const std::string& raw : asset.Private.Tags) {
      std::string name = acceptedTagName(raw);
      if (name.empty()) continue;
      std::string id;
      if (const std::string* found = byName.find(name)) {
        id = *found;
      } else {
        catalogue::TagRecord tag = newTag(std::move(name));
        if (base::Status s = catalogue->PutTag(ctx, tag); !s.ok()) {
          // Only a refused record is passed over, since that name would be refused each time. Any
          // other failure of the store ends the migration.
          if (!base::Is(s.error(), catalogue::ErrInvalidRecord)) return s;
          skipped("tag_name_refused");
          continue;
        }
        // Lets the following names and assets find this tag rather than create it again.
        byName.add(tag);
        id = tag.ID;
      }
      // Comes before the limit test, so a tag that a full record already carries is passed over
      // quietly and not reported as over the limit.
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      // The record would be refused with one more id, and with it the unlock.
      if (ids.size() >= kMaxItemTagIDs) {
        skipped("tag_limit_reached");
        continue;
      }
      ids.push_back(std::move(id));
      appended = true;
    }
    if (appended) ZV_TRY(putMediaUserLocked(ctx, std::move(*record)));
  }
  return base::Ok();
}

}  // namespace zelvane::library
