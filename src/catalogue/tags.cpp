/*
 * Stores user tags as rows whose name and normalised name are sealed, with the ID, version and
 * times kept beside them. A write trims and normalises the name, checks the record, encodes and
 * seals the private part and upserts the row. A read takes the same path backwards and checks the
 * result again before returning it. Listing selects the IDs and passes them to the single read, so
 * both apply the same checks.
 */
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/record_rows.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

// ListTags spells this name out in its query, so the two must change together.
constexpr std::string_view kTagsTable = "user_tags";
// One number serves as the row's metadata version, the version given to seal and open, and the
// version inside the sealed part. GetTag refuses any other, so raising it shuts out rows already
// stored.
constexpr std::uint16_t kTagVersion = 1;

// Encoding and decoding both run this one list, so a key cannot differ between them.
constexpr auto tagFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("name", p.Name);
  f.Name("normalised", p.Normalised);
};

json::Writer encode(const TagPrivate& p) { return json::encodeFields(p, tagFields); }

base::Status decode(const json::Reader& r, TagPrivate& p) { return json::decodeFields(r, p, tagFields); }

}  // namespace

// The tag is taken by value: an ID or time filled in here does not reach the caller, who must set
// the ID beforehand to know it.
base::Status Catalogue::PutTag(const base::Context& ctx, TagRecord tag) {
  if (tag.ID.empty()) tag.ID = NewID();
  if (tag.MetadataVersion == 0) tag.MetadataVersion = kTagVersion;
  // Trimming comes before the empty check and the length check, so a name of spaces alone is
  // refused and outer spaces do not count towards the limit, which is in bytes.
  tag.Private.Name = std::string(base::TrimSpace(tag.Private.Name));
  // Whatever the caller passed, the normalised name follows the name.
  tag.Private.Normalised = normalisePrivateName(tag.Private.Name);
  if (!validID(tag.ID) || tag.MetadataVersion != kTagVersion || tag.Private.Version != kTagVersion ||
      tag.Private.Name.empty() || tag.Private.Name.size() > kMaxTagNameBytes) {
    return ErrInvalidRecord;
  }
  const std::int64_t now = nowUnixMilli();
  if (tag.CreatedUnixMS == 0) tag.CreatedUnixMS = now;
  auto sealed = seal(kTagsTable, tag.ID, kTagVersion, encode(tag.Private));
  if (!sealed.ok()) return sealed.error();
  return upsertRecordRow(ctx, *db, kTagsTable, tag.ID, tag.MetadataVersion, *sealed, tag.CreatedUnixMS, now);
}

base::Result<TagRecord> Catalogue::GetTag(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto row = selectRecordRow(ctx, *db, kTagsTable, id);
  if (!row.ok()) {
    // Only a missing row becomes ErrNotFound; other database errors pass through unchanged.
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  if (row->metadataVersion != kTagVersion) return ErrInvalidRecord;
  auto reader = open(kTagsTable, id, kTagVersion, row->sealed);
  if (!reader.ok()) return ErrInvalidRecord;
  TagRecord tag;
  ZV_TRY(decode(*reader, tag.Private));
  // The name is normalised again and compared with the stored form. A change to
  // normalisePrivateName that gives a stored name a different result therefore makes that tag
  // unreadable until it is put again.
  if (tag.Private.Version != row->metadataVersion || tag.Private.Name.empty() ||
      normalisePrivateName(tag.Private.Name) != tag.Private.Normalised) {
    return ErrInvalidRecord;
  }
  tag.ID = std::string(id);
  tag.MetadataVersion = row->metadataVersion;
  tag.CreatedUnixMS = row->createdMS;
  tag.UpdatedUnixMS = row->updatedMS;
  return tag;
}

base::Result<std::vector<TagRecord>> Catalogue::ListTags(const base::Context& ctx) {
  return listRecords<TagRecord>(ctx, "SELECT id FROM user_tags ORDER BY created_ms, id",
                                [this, &ctx](const std::string& id) { return GetTag(ctx, id); });
}

base::Status Catalogue::DeleteTag(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto n = deleteRecordRow(ctx, *db, kTagsTable, id);
  if (!n.ok()) return n.error();
  // Deleting an ID that has no row is reported, not ignored.
  if (*n != 1) return ErrNotFound;
  return base::Ok();
}

}  // namespace zelvane::catalogue
