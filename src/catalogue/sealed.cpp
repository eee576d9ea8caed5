#include "catalogue/sealed.h"

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue {

std::string recordAAD(std::string_view table, std::string_view rowKey, std::uint16_t version) {
  std::string aad;
  aad.reserve(kRecordLabel.size() + table.size() + rowKey.size() + 10);
  aad.append(kRecordLabel);
  aad.push_back('/');
  aad.append(table);
  aad.push_back('/');
  aad.append(rowKey);
  aad.append("/v");
  aad.append(std::to_string(version));
  return aad;
}

base::Result<base::Bytes> sealRecord(const secureblob::Key& key, std::string_view table, std::string_view rowKey,
                                     std::uint16_t version, std::string& json, base::Reader* random) {
  std::string aad = recordAAD(table, rowKey, version);
  auto sealed = secureblob::Seal(base::AsBytes(json), base::AsBytes(aad), random, key);
  base::Wipe(json);
  return sealed;
}

base::Result<base::Bytes> Catalogue::seal(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                          const json::Writer& record) {
  auto text = record.Encode();
  if (!text.ok()) return base::Errorf("catalogue: encode private record: %w", text.error());
  return sealRecord(key, table, rowKey, version, *text, nullptr);
}

base::Result<json::Reader> Catalogue::open(std::string_view table, std::string_view rowKey, std::uint16_t version,
                                           base::ByteView sealed) {
  std::string aad = recordAAD(table, rowKey, version);
  auto plain = secureblob::Open(sealed, base::AsBytes(aad), key);
  if (!plain.ok()) {
    return localisation::Wrapf("errors.internal_backend.catalogue_open_private_record_w",
                               "catalogue: open private record: %w", plain.error());
  }
  // The plaintext buffer wipes itself when it goes.
  return json::Reader::Parse(base::AsString(plain->view()));
}

}  // namespace zelvane::catalogue
