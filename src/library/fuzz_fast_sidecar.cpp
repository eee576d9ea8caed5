// The Fast Mode sidecar's reading on arbitrary bytes (the first byte picks
// the form: 0 the record's JSON, 1 a sealed sidecar under a fixed ring key):
// no crash, and a record that reads and validates writes out, reads back
// equal and valid, and survives the trip through the asset it rebuilds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/fuzz_support.h"
#include "base/io.h"
#include "catalogue/assets.h"
#include "library/fast_portability.h"
#include "library/fast_portability_sample.h"
#include "library/keys.h"
#include "paths/paths.h"
#include "secureblob/secureblob.h"

using namespace zelvane;
using namespace zelvane::library;

namespace {

// Does not return, so the code after a failed check can use the result it tested.
[[noreturn]] void fail(const char* what) { base::FuzzFail("fast sidecar", what); }

// The bytes count up from 1, which makes the key the same in every run. seeds() seals under it and
// the fuzz target opens under a key derived from it, so a change here stops sealed inputs kept
// from earlier runs from opening.
secureblob::Key ringKey() {
  secureblob::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(1 + i);
  return k;
}

// Text that does not decode or validate is an ordinary outcome and returns quietly. Once a record
// has validated, every later step has to succeed, and a failure ends the run through fail().
void checkJSON(std::string_view json) {
  decodedFastPortability first = decodeFastPortabilityRecord(json);
  if (first.err) return;
  if (!validateFastPortabilityRecord(first.record).ok()) return;

  auto text = encodeFastPortabilityRecord(first.record);
  if (!text.ok()) fail("a valid record does not encode");
  decodedFastPortability second = decodeFastPortabilityRecord(*text);
  if (second.err) fail("an encoded record does not decode");
  if (!(second.record == first.record)) fail("a record changes on its round trip");
  if (!validateFastPortabilityRecord(second.record).ok()) fail("a valid record is invalid after its round trip");

  // The asset rebuilt from the record gives the record back, its path in
  // the canonical form.
  const std::string objectRel = "films\\" + first.record.ProtectedBasename;
  // The object path ends in the record's own protected basename, because the record made from the
  // asset is compared with the first one below.
  catalogue::Asset asset = assetFromFastPortabilityRecord(first.record, "root", objectRel);
  auto again = fastPortabilityRecordForAsset(asset);
  if (!again.ok()) fail("the rebuilt asset has no valid record");
  // The path is the one field allowed to change, so the expected record is a copy with only that
  // field replaced. Every other compared field has to come back as it went in.
  fastPortabilityRecord expected = first.record;
  auto canonical = paths::CanonicalRelative(expected.RelativePath);
  if (!canonical.ok()) fail("a valid relative path has no canonical form");
  expected.RelativePath = *canonical;
  if (!(*again == expected)) fail("the rebuilt asset's record differs");
}

std::vector<base::FuzzSeed> seeds() {
  std::vector<base::FuzzSeed> out;
  // The leading 0 makes the target read the seed as plain JSON. The record goes through the real
  // encoder, so a seed that stops being valid is noticed when the seeds are built.
  auto addJSON = [&](const char* name, const fastPortabilityRecord& r) {
    auto text = encodeFastPortabilityRecord(r);
    if (!text.ok()) fail("a seed does not encode");
    out.push_back({name, base::FuzzSelect(0, *text)});
  };
  const fastPortabilityRecord r = SampleFastPortabilityRecord();
  addJSON("json-sample", r);
  fastPortabilityRecord facts = r;
  facts.MediaType = "video";
  facts.Container = "mp4";
  facts.VideoCodec = "h264";
  facts.AudioCodec = "aac";
  facts.DurationMS = 5000;
  facts.Width = 640;
  facts.Height = 480;
  facts.ImageOrientation = -1;
  // The name mixes one-byte, two-byte and four-byte UTF-8 characters.
  facts.OriginalName = "a\xc3\xa9\xf0\x9f\x98\x80.mp4";
  facts.RelativePath = "/films/a\xc3\xa9.mp4";
  addJSON("json-facts", facts);
  fastPortabilityRecord edge = r;
  // The region covers bytes 96 to 99 and so ends at offset 100. The sample has to carry a recovery
  // plan, since the plan is dereferenced here.
  edge.FastRecovery->Regions.push_back({96, base::Bytes{1, 2, 3, 4}, base::Bytes{5, 6, 7, 8}});
  addJSON("json-region-at-end", edge);
  fastPortabilityRecord noPlan = r;
  noPlan.FastRecovery.reset();
  addJSON("json-no-plan", noPlan);
  // Written by hand, as the encoder takes only a typed record and has no place for an unknown
  // member such as "extra".
  out.push_back({"json-nulls-extra",
                 base::FuzzSelect(0, "{\"version\":1,\"asset_id\":\"a\",\"protected_basename\":\"a.bak\","
                                     "\"original_name\":\"x\",\"relative_path\":\"..\\\\x\",\"mime_type\":null,"
                                     "\"extra\":{\"k\":[1,2]},\"plaintext_size\":1,\"fast_recovery\":{\"version\":1,"
                                     "\"regions\":[{\"offset\":0,\"original\":\"AA==\",\"concealed\":\"AQ==\"}]}}")});
  out.push_back({"json-wrong-type", base::FuzzSelect(0, "{\"version\":\"1\",\"plaintext_size\":-1}")});

  // The golden sidecar: the sample sealed under the fixed key with a fixed
  // nonce.
  base::Bytes nonce(12, 7);
  // The reader hands out the fixed nonce where sealing asks for random bytes, so the sealed seed
  // is the same each time.
  base::BytesReader random(nonce);
  const secureblob::Key key = ringKey();
  // Sealing is given the ring key itself, while the target opens with fastSidecarKey of it. The
  // seed opens only while both sides arrive at the same key.
  auto blob = sealFastSidecar(r, key.view(), &random);
  if (!blob.ok()) fail("the golden sidecar does not seal");
  out.push_back({"sealed-golden", base::FuzzSelect(1, base::AsString(base::ByteView(blob->data(), blob->size())))});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked(seeds);
  return 0;
}

// Only the lowest bit of the first byte counts, so 7 picks the sealed form just as 1 does. Empty
// input leaves first, because there is no byte to read and size - 1 would wrap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 2) {
    case 0:
      checkJSON(payload);
      break;
    case 1: {
      // Static, so the key is derived once, at the first sealed input, and not again for each one.
      static const secureblob::Key key = fastSidecarKey(ringKey().view());
      auto plain = secureblob::Open(base::AsBytes(payload), base::AsBytes(kFastPortabilityLabel), key);
      if (!plain.ok()) break;
      checkJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
      // The view passed to checkJSON points into this buffer, so it is cleared only after the
      // check has finished.
      plain->Clear();
      break;
    }
  }
  return 0;
}
