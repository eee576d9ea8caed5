// A Fast Mode sidecar record that passes every rule, with one region of
// four bytes: the starting point of the record's tests and fuzz seeds.
#pragma once

#include "catalogue/assets.h"
#include "library/fast_portability.h"

namespace zelvane::library {

inline fastPortabilityRecord SampleFastPortabilityRecord() {
  fastPortabilityRecord r;
  r.Version = 1;
  r.AssetID = "0123456789abcdef0123456789abcdef";
  r.ProtectedBasename = r.AssetID + ".bak";
  r.OriginalName = "clip.mp4";
  r.RelativePath = "films\\clip.mp4";
  r.MIMEType = "video/mp4";
  r.PlaintextSize = 100;
  catalogue::FastRecovery plan;
  plan.Version = 1;
  plan.Format = "mp4";
  for (std::size_t i = 0; i < plan.Fingerprint.size(); ++i) plan.Fingerprint[i] = static_cast<std::uint8_t>(i);
  plan.Regions.push_back({4, base::Bytes{'f', 't', 'y', 'p'}, base::Bytes{'z', 'l', 'v', 'n'}});
  r.FastRecovery = plan;
  return r;
}

}  // namespace zelvane::library
