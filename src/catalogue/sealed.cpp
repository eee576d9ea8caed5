/*
 * Binds each sealed record to its place in the catalogue. The table, row key and version are
 * joined into associated data, which goes to the cipher beside the JSON when sealing and must be
 * rebuilt byte for byte when opening. An opened plaintext then goes through one shared step that
 * reports a failed open or parses the JSON.
 */
#include "catalogue/sealed.h"

#include <charconv>

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue {

namespace {

void appendRecordAAD(std::string& aad, std::string_view table, std::string_view rowKey, std::uint16_t version) {
  // The 10 spare bytes cover the two slashes, "/v" and at most five digits, 9 in all.
  aad.reserve(kRecordLabel.size() + table.size() + rowKey.size() + 10);
  aad.append(kRecordLabel);
  aad.push_back('/');
  aad.append(table);
  aad.push_back('/');
  aad.append(rowKey);
  aad.append("/v");
  char digits[8];
  // A 16-bit version has at most five digits (65535), so to_chars cannot run out of room and its
  // error code needs no check.
  const auto done = std::to_chars(digits, digits + sizeof digits, version);
  aad.append(digits, done.ptr);
}

base::Error openError(const base::Error& err) {
  return localisation::Wrapf("errors.internal_backend.catalogue_open_private_record_w",
                             "catalogue: open private record: %w", err);
}

// An opened record's reader; the plaintext buffer wipes itself when it goes.
base::Result<json::Reader> readerOf(const base::Result<base::SecretBuffer>& plain) {
  // Only a failure to open gets the localised wrapping; a parse error from the next line goes back
  // as it is.
  if (!plain.ok()) return openError(plain.error());
  return json::Reader::Parse(base::AsString(plain->view()));
}

}  // namespace

std::string recordAAD(std::string_view table, std::string_view rowKey, std::uint16_t version) {
  std::string aad;
  appendRecordAAD(aad, table, rowKey, version);
  return aad;
}

base::Result<RecordOpener> RecordOpener::New(const secureblob::Key& key) {
  auto blob = secureblob::Opener::New(key.view());
  if (!blob.ok()) return openError(blob.error());
  return RecordOpener(std::move(*blob));
}

base::Result<json::Reader> RecordOpener::Open(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                              base::ByteView sealed) {
  // appendRecordAAD adds to what is there, so the previous record's data must go first.
  aad_.clear();
  appendRecordAAD(aad_, table, rowKey, version);
  return readerOf(blob_.Open(sealed, base::AsBytes(aad_)));
}

base::Result<base::Bytes> sealRecord(const secureblob::Key& key, std::string_view table, std::string_view rowKey,
                                     std::uint16_t version, std::string& json, base::Reader* random) {
  std::string aad = recordAAD(table, rowKey, version);
  auto sealed = secureblob::Seal(base::AsBytes(json), base::AsBytes(aad), random, key);
  // The result is already held in sealed, so the wipe runs on both outcomes; the caller's string
  // is unusable afterwards.
  base::Wipe(json);
  return sealed;
}

base::Result<base::Bytes> Catalogue::seal(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                          const json::Writer& record) {
  auto text = record.Encode();
  if (!text.ok()) return base::Errorf("catalogue: encode private record: %w", text.error());
  // sealRecord takes the text by reference, so this wipes the encoded copy itself.
  return sealRecord(key, table, rowKey, version, *text, nullptr);
}

base::Result<json::Reader> Catalogue::open(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                           base::ByteView sealed) {
  std::string aad = recordAAD(table, rowKey, version);
  return readerOf(secureblob::Open(sealed, base::AsBytes(aad), key));
}

}  // namespace zelvane::catalogue
