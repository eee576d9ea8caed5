// The common row of a sealed record store: id, metadata version, sealed
// record, creation and update times. Table names come from the code only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"

namespace zelvane::catalogue {

namespace sql {
class Conn;
}

struct RecordRow {
  std::uint16_t metadataVersion = 0;
  base::Bytes sealed;
  std::int64_t createdMS = 0;
  std::int64_t updatedMS = 0;
};

// Inserts the row, or for an existing id replaces its metadata version,
// sealed record and update time (its creation time stays). Returns the
// statement's error unwrapped.
base::Status upsertRecordRow(const base::Context& ctx, sql::Conn& conn, std::string_view table, std::string_view id,
                             std::uint16_t metadataVersion, base::ByteView sealed, std::int64_t createdMS,
                             std::int64_t updatedMS);

// The row with that id; sql::ErrNoRows when there is none, other failures
// unwrapped (a metadata version outside 16 bits is a read failure).
base::Result<RecordRow> selectRecordRow(const base::Context& ctx, sql::Conn& conn, std::string_view table,
                                        std::string_view id);

// The row of a per-asset store (keyed by asset_id instead of id), its
// metadata version as stored: each such store accepts its own versions and
// reads any other as an invalid record. sql::ErrNoRows when there is none,
// other failures unwrapped.
struct AssetRecordRow {
  std::int64_t metadataVersion = 0;
  base::Bytes sealed;
  std::int64_t createdMS = 0;
  std::int64_t updatedMS = 0;
};
base::Result<AssetRecordRow> selectAssetRecordRow(const base::Context& ctx, sql::Conn& conn, std::string_view table,
                                                  std::string_view assetID);

// The row of a store whose rows also carry a kind and a state beside the
// sealed record (tasks, vault transactions), its metadata version as stored.
// sql::ErrNoRows when there is none, other failures unwrapped.
struct KindStateRow {
  std::int64_t metadataVersion = 0;
  std::string kind;
  std::string state;
  base::Bytes sealed;
  std::int64_t createdMS = 0;
  std::int64_t updatedMS = 0;
};
base::Result<KindStateRow> selectKindStateRow(const base::Context& ctx, sql::Conn& conn, std::string_view table,
                                              std::string_view id);

// Deletes the row with that id; the number of rows deleted.
base::Result<std::int64_t> deleteRecordRow(const base::Context& ctx, sql::Conn& conn, std::string_view table,
                                           std::string_view id);

}  // namespace zelvane::catalogue
