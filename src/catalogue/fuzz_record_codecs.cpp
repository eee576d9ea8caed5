// The decoders of the catalogue's sealed records on arbitrary JSON text
// (the first byte picks the record): no crash, and a record that decodes
// writes out, reads back and writes out again to the same text.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/fuzz_support.h"
#include "catalogue/asset_codec.h"
#include "catalogue/folder_manifest_codec.h"
#include "catalogue/fuzz_samples.h"
#include "catalogue/json_codec.h"
#include "catalogue/media_index_codec.h"
#include "catalogue/tombstone_codec.h"
#include "catalogue/vault_key_codec.h"
#include "catalogue/workspace_codec.h"

using namespace zelvane;
using namespace zelvane::catalogue;

namespace {

[[noreturn]] void fail(const char* what) { base::FuzzFail("record codec", what); }

// Decodes text into a fresh record and writes it out again; false when the
// text is not such a record.
template <typename Record, typename Decode, typename Encode>
bool rewrite(std::string_view text, Decode decode, Encode encode, std::string& out) {
  auto reader = json::Reader::Parse(text);
  if (!reader.ok()) return false;
  Record p;
  if (!decode(*reader, p).ok()) return false;
  auto again = encode(p).Encode();
  if (!again.ok()) fail("a decoded record does not encode");
  out = std::move(*again);
  return true;
}

template <typename Record, typename Decode, typename Encode>
void roundTrip(std::string_view text, Decode decode, Encode encode) {
  std::string first, second;
  if (!rewrite<Record>(text, decode, encode, first)) return;
  if (!rewrite<Record>(first, decode, encode, second)) fail("an encoded record does not decode");
  if (first != second) fail("a record changes on its second round trip");
}

// The key record is read from bytes and written over a wiping buffer.
bool rewriteVaultKey(base::ByteView text, std::string& out) {
  VaultKeyPrivate p;
  if (!decodeVaultKeyPrivate(text, p).ok()) return false;
  auto again = encodeVaultKeyPrivate(p);
  if (!again.ok()) fail("a decoded key record does not encode");
  out.assign(reinterpret_cast<const char*>(again->data()), again->size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked(
      [] { return fuzzsamples::seeds("record", [](std::uint8_t store) { return std::string(1, static_cast<char>(store)); }); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      roundTrip<AssetPrivate>(text, decodeAssetPrivate, encodeAssetPrivate);
      break;
    case 1:
      roundTrip<FolderManifestPrivate>(text, decodeFolderManifestPrivate, encodeFolderManifestPrivate);
      break;
    case 2:
      roundTrip<MediaIndexPrivate>(text, decodeMediaIndexPrivate, encodeMediaIndexPrivate);
      break;
    case 3:
      roundTrip<MediaTombstonePrivate>(text, decodeMediaTombstonePrivate, encodeMediaTombstonePrivate);
      break;
    case 4:
      roundTrip<workspace::Manifest>(text, decodeWorkspaceManifest, encodeWorkspaceManifest);
      break;
    case 5: {
      std::string first, second;
      if (!rewriteVaultKey(base::AsBytes(text), first)) break;
      if (!rewriteVaultKey(base::AsBytes(first), second)) fail("an encoded key record does not decode");
      if (first != second) fail("a key record changes on its second round trip");
      base::Wipe(first);
      base::Wipe(second);
      break;
    }
  }
  return 0;
}
