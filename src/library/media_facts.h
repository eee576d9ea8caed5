// What inspection learnt of a file, into the media facts of an asset or an
// index row.
#pragma once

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

}  // namespace zelvane::library
