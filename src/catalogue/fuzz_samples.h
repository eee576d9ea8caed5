// Sample records of each sealed store, as JSON text, for the seed corpora
// of the catalogue's fuzz programs. Selector order: asset, folder manifest,
// media index row, tombstone, workspace manifest, vault key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/fuzz_support.h"

namespace zelvane::catalogue::fuzzsamples {

// Builds a JSON array of thirty-two numbers, each 7 and not 0 despite the name, for the digest,
// fingerprint and key fields of the samples. The comma goes before each element but the first,
// since i is 0 only there, so the text is [7,7,...,7] with 31 commas and none trailing.
inline std::string zeros32() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += i ? ",7" : "7";
  return s + "]";
}

// The outer index is the store number that the fuzz programs derive from their first input byte,
// so the groups must stay in the order of the switch cases there. A group moved elsewhere would
// still give seeds, but ones aimed at the wrong decoder. The inner lists may differ in length: the
// asset group has two samples, the others one each.
inline std::vector<std::vector<std::string>> records() {
  const std::string sha = zeros32();
  // The quotes are part of the value, so it can be spliced in wherever the JSON needs a string.
  // Inside them are 32 hexadecimal digits, the form validID accepts.
  const std::string id = "\"0123456789abcdef0123456789abcdef\"";
  return {
      {
          "{\"version\":1,\"original_name\":\"clip.mp4\",\"relative_path\":\"films\\\\clip.mp4\","
          "\"mime_type\":\"video/mp4\",\"media_type\":\"video\",\"capability_note\":\"n\","
          "\"capability_note_identity\":{\"text\":\"t\",\"key\":\"k\",\"parameters\":{\"a\":\"b\"}},"
          "\"invalid\":true,\"duration_ms\":5000,\"width\":640,\"height\":480,\"image_orientation\":-1,"
          "\"audio_metadata\":{\"title\":\"T\",\"year\":2001,\"artwork\":\"AAEC\"},"
          "\"book_metadata\":{\"title\":\"B\",\"chapter_count\":3,\"cover\":\"/w==\"},"
          "\"plaintext_size\":12,\"plaintext_sha256\":" + sha + ",\"tags\":[\"x\",null],"
          "\"fast_recovery\":{\"version\":1,\"format\":\"mp4\",\"fingerprint\":" + sha +
          ",\"regions\":[{\"offset\":0,\"original\":\"AA==\",\"concealed\":\"AQ==\"},null]},"
          "\"object_kind\":\"subtitle\",\"parent_asset_id\":" + id + ",\"subtitle_forced\":true}",
          "{\"version\":2,\"original_name\":\"a\\u00e9\\ud83d\\ude00\",\"relative_path\":\"a\"}",
      },
      {
          "{\"version\":1,\"requested_mode\":\"secure\",\"hidden\":true,\"directories\":[\"a\",\"a\\\\b\"],"
          "\"entries\":[{\"asset_id\":" + id + ",\"relative_path\":\"a\\\\x.mkv\",\"kind\":\"playable_media\","
          "\"subtitle_label_identity\":{\"text\":\"English\"},\"size\":9,\"state\":\"protected\"},null],"
          "\"directories_removed\":false,\"protection_checkpoint\":3,\"restore_checkpoint\":-1}",
      },
      {
          "{\"version\":1,\"kind\":\"protected\",\"asset_id\":" + id + ",\"relative_path\":\"x.mp3\","
          "\"original_name\":\"x.mp3\",\"media_type\":\"audio\",\"size\":100,\"modified_unix_nano\":-5,"
          "\"unavailable\":true,\"pending_review\":true,\"detected_unix_ms\":7,"
          "\"audio_metadata\":{\"artist\":\"A\",\"track\":1}}",
      },
      {
          "{\"version\":1,\"asset_id\":" + id + ",\"storage_root_id\":" + id + ",\"media_identity\":" + id +
              ",\"plaintext_sha256\":" + sha + ",\"protected_object_fingerprint\":" + sha +
              ",\"reason\":\"deleted\",\"original_name\":\"o\"}",
      },
      {
          "{\"version\":1,\"root_path\":\"/home/u/media\",\"default_storage_root_id\":" + id +
              ",\"remove_plaintext\":true,\"entries\":[{\"id\":" + id + ",\"relative_path\":\"a.mp4\","
              "\"original_name\":\"a.mp4\",\"expected_size\":4,\"expected_sha256\":" + sha +
              ",\"released\":true,\"classification\":\"changed\",\"observed_sha256\":" + sha +
              ",\"destination_storage_root_id\":" + id + ",\"replacement_sha256\":" + sha +
              ",\"complete\":true}]}",
      },
      {
          "{\"version\":1,\"key\":" + sha + ",\"origin_device_id\":\"dev\\u00e9\",\"origin_name\":\"Laptop\","
              "\"imported_unix_ms\":5,\"retired_unix_ms\":-6,\"rekey_transaction\":\"t1\",\"extra\":"
              "[{\"a\":[1.5e3,-0,true,false,null,\"\\\"\"]}]}",
      },
  };
}

// One seed per sample: head(store) followed by the sample's text.
template <typename Head>
std::vector<base::FuzzSeed> seeds(const std::string& prefix, Head head) {
  std::vector<base::FuzzSeed> out;
  auto all = records();
  for (std::size_t store = 0; store < all.size(); ++store) {
    for (std::size_t i = 0; i < all[store].size(); ++i) {
      // The name joins prefix, store and sample index, so the second asset sample under the prefix
      // row is row-0-1. The text follows the head directly, so head must return exactly the bytes
      // the fuzz program strips from its input: one for the record codecs, six for the stored
      // rows.
      out.push_back({prefix + "-" + std::to_string(store) + "-" + std::to_string(i),
                     head(static_cast<std::uint8_t>(store)) + all[store][i]});
    }
  }
  return out;
}

}  // namespace zelvane::catalogue::fuzzsamples
