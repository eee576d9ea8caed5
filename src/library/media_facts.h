// What inspection learnt of a file, into the media facts of an asset or an
// index row.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/file.h"
#include "catalogue/media_facts.h"
#include "mediafile/capability.h"
#include "metaprobe/probe_result.h"

namespace zelvane::library {

// The capability's type, format, status and note.
inline void applyCapabilityFacts(catalogue::MediaFacts& f, const mediafile::Capability& c) {
  f.MediaType = c.MediaType;
  f.MediaFormat = c.Format;
  f.MediaCapability = c.Status;
  f.CapabilityNote = c.Message;
  f.CapabilityNoteIdentity = c.MessageIdentity;
}

// The capability's facts, and the probe's container, codecs and duration;
// the MIME type, size, orientation and validity are the caller's to settle.
inline void applyInspectedFacts(catalogue::MediaFacts& f, const mediafile::Capability& c,
                                const metaprobe::ProbeResult& probe) {
  applyCapabilityFacts(f, c);
  f.Container = probe.Container;
  f.VideoCodec = probe.VideoCodec;
  f.AudioCodec = probe.AudioCodec;
  f.DurationMS = probe.DurationMS;
}

// The media facts of an open file: inferred from its bytes, then merged
// with ffprobe's reading of the same descriptor; on a probe failure the
// inferred facts, or only a MIME type from the name. Never fails; f may be
// null (the name alone then decides).
metaprobe::ProbeResult probeOrInferOpen(const base::Context& ctx, const base::File* f, std::int64_t size,
                                        std::string_view name);

}  // namespace zelvane::library
