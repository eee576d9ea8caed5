// How a row's private record is bound to its row: the associated data of
// its sealed blob names the table, the row key and the record version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "catalogue/json_codec.h"
#include "secureblob/secureblob.h"

namespace zelvane::catalogue {

// Fixed for good: every stored row is bound to it.
inline constexpr std::string_view kRecordLabel = "zelvane.catalogue.row.v1";
static_assert(kRecordLabel.size() == 24);

// label "/" table "/" rowKey "/v" version
std::string recordAAD(std::string_view table, std::string_view rowKey, std::uint16_t version);

// Seals JSON text for a row (random null: the system source). The text is
// wiped whether sealing succeeds or not.
base::Result<base::Bytes> sealRecord(const secureblob::Key& key, std::string_view table, std::string_view rowKey,
                                     std::uint16_t version, std::string& json, base::Reader* random);

// Opens the sealed records of a long list under one key with one cipher,
// each exactly as Catalogue::open does. Not for concurrent use: one per
// thread.
class RecordOpener {
public:
  static base::Result<RecordOpener> New(const secureblob::Key& key);
  base::Result<json::Reader> Open(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                  base::ByteView sealed);

private:
  explicit RecordOpener(secureblob::Opener blob) : blob_(std::move(blob)) {}
  secureblob::Opener blob_;
  std::string aad_;  // reused from one record to the next; none of it is secret
};

}  // namespace zelvane::catalogue
