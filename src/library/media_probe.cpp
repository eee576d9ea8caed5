// The media facts of a file the library is about to protect, read from the
// descriptor it already holds (so a name swapped in meanwhile is never
// what gets probed).
#include "library/media_facts.h"

#include "mediafile/capability.h"
#include "metaprobe/ffprobe.h"
#include "metaprobe/infer.h"

namespace zelvane::library {

metaprobe::ProbeResult probeOrInferOpen(const base::Context& ctx, const base::File* f, std::int64_t size,
                                        std::string_view name) {
  metaprobe::ProbeResult inferred;
  if (f) inferred = metaprobe::InferReader(f, size, name);
  if (f) {
    if (auto probe = metaprobe::NewFFprobe("", metaprobe::kDefaultProbeTimeout); probe.ok()) {
      if (auto probed = probe->ProbeDescriptor(ctx, f->fd(), name); probed.ok()) {
        return metaprobe::Merge(*probed, inferred);
      }
    }
  }
  if (!inferred.MIMEType.empty() || !inferred.Container.empty() || !inferred.VideoCodec.empty() ||
      !inferred.AudioCodec.empty()) {
    return inferred;
  }
  metaprobe::ProbeResult byName;
  std::string mime = mediafile::MIMETypeForName(name);
  if (std::size_t semi = mime.find(';'); semi != std::string::npos) mime.resize(semi);
  byName.MIMEType = mime;
  return byName;
}


}  // namespace zelvane::library
