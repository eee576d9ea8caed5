/*
 * Stores named rule sets as sealed rows and reads them back. A write fills in defaults, checks the
 * record, encodes its private part as JSON, seals that and upserts the row; a read takes the same
 * steps backwards and checks the result again. Listing fetches the ids in order and sends each
 * through the single read, so both apply the same checks. The version stands in the row and inside
 * the sealed JSON, and the two must agree.
 */
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/record_rows.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kSmartCollectionsTable = "smart_collections";
// Serves as row version, sealed version and input to the seal. With another number here, rows
// already stored would read as ErrInvalidRecord.
constexpr std::uint16_t kCollectionVersion = 1;

// The catalogue asks only for well-formed JSON; the library owns its shape.
bool wellFormedRules(std::string_view rules) {
  // The size is tested before the parser runs, so an oversized text is refused without being
  // parsed. accept reports bad JSON as false and does not throw.
  return !rules.empty() && rules.size() <= kMaxSmartCollectionRulesBytes &&
         nlohmann::json::accept(rules.begin(), rules.end());
}

// One list serves both encoding and decoding, so a key cannot be spelled differently in the two
// directions.
constexpr auto smartCollectionFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("name", p.Name);
  f.Raw("rules", p.Rules);
};

json::Writer encode(const SmartCollectionPrivate& p) { return json::encodeFields(p, smartCollectionFields); }

base::Status decode(const json::Reader& r, SmartCollectionPrivate& p) {
  return json::decodeFields(r, p, smartCollectionFields);
}

}  // namespace

// Works on its own copy and returns only a status, so a caller that needs to know the id must set
// it beforehand.
base::Status Catalogue::PutSmartCollection(const base::Context& ctx, SmartCollectionRecord collection) {
  if (collection.ID.empty()) collection.ID = NewID();
  if (collection.MetadataVersion == 0) collection.MetadataVersion = kCollectionVersion;
  // Trimmed before the checks: a name of blanks becomes empty and is refused, and the length limit
  // counts the trimmed bytes.
  collection.Private.Name = std::string(base::TrimSpace(collection.Private.Name));
  if (!validID(collection.ID) || collection.MetadataVersion != kCollectionVersion ||
      collection.Private.Version != kCollectionVersion || collection.Private.Name.empty() ||
      collection.Private.Name.size() > kMaxSmartCollectionNameBytes || !wellFormedRules(collection.Private.Rules)) {
    return ErrInvalidRecord;
  }
  const std::int64_t now = nowUnixMilli();
  // A creation time given by the caller is passed on; the update time is the current time in
  // either case.
  if (collection.CreatedUnixMS == 0) collection.CreatedUnixMS = now;
  auto sealed = seal(kSmartCollectionsTable, collection.ID, kCollectionVersion, encode(collection.Private));
  if (!sealed.ok()) return sealed.error();
  return upsertRecordRow(ctx, *db, kSmartCollectionsTable, collection.ID, collection.MetadataVersion, *sealed,
                         collection.CreatedUnixMS, now);
}

base::Result<SmartCollectionRecord> Catalogue::GetSmartCollection(const base::Context& ctx, std::string_view id) {
  // A malformed id is ErrInvalidRecord without a query; a well-formed one that has no row is
  // ErrNotFound.
  if (!validID(id)) return ErrInvalidRecord;
  auto row = selectRecordRow(ctx, *db, kSmartCollectionsTable, id);
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  if (row->metadataVersion != kCollectionVersion) return ErrInvalidRecord;
  auto reader = open(kSmartCollectionsTable, id, kCollectionVersion, row->sealed);
  // A blob that will not open counts as a damaged record, so the cause is not passed on.
  if (!reader.ok()) return ErrInvalidRecord;
  SmartCollectionRecord collection;
  ZV_TRY(decode(*reader, collection.Private));
  // Guards against a row whose column and sealed content disagree, and against content that lacks
  // a name or rules.
  if (collection.Private.Version != row->metadataVersion || collection.Private.Name.empty() ||
      collection.Private.Rules.empty()) {
    return ErrInvalidRecord;
  }
  collection.ID = std::string(id);
  collection.MetadataVersion = row->metadataVersion;
  collection.CreatedUnixMS = row->createdMS;
  collection.UpdatedUnixMS = row->updatedMS;
  return collection;
}

// The id settles the order of collections created in the same millisecond, so the list does not
// change between calls.
base::Result<std::vector<SmartCollectionRecord>> Catalogue::ListSmartCollections(const base::Context& ctx) {
  return listRecords<SmartCollectionRecord>(
      ctx, "SELECT id FROM smart_collections ORDER BY created_ms, id",
      [this, &ctx](const std::string& id) { return GetSmartCollection(ctx, id); });
}

base::Status Catalogue::DeleteSmartCollection(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto n = deleteRecordRow(ctx, *db, kSmartCollectionsTable, id);
  if (!n.ok()) return n.error();
  if (*n != 1) return ErrNotFound;
  return base::Ok();
}

}  // namespace zelvane::catalogue
