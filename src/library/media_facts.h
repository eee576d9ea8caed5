// The media facts that the asset record, the media-index record and the
// frontend's view carry under the same names, copied in one place.
#pragma once

#include "library/asset_view.h"
#include "mediafile/capability.h"
#include "metaprobe/probe_result.h"

namespace zelvane::library {

// What inspection learnt of a file, into an asset's or an index row's
// private record.
template <typename Record>
void applyInspectedFacts(Record& p, const mediafile::Capability& c, const metaprobe::ProbeResult& probe) {
  p.MediaType = c.MediaType;
  p.MediaFormat = c.Format;
  p.MediaCapability = c.Status;
  p.CapabilityNote = c.Message;
  p.CapabilityNoteIdentity = c.MessageIdentity;
  p.Container = probe.Container;
  p.VideoCodec = probe.VideoCodec;
  p.AudioCodec = probe.AudioCodec;
  p.DurationMS = probe.DurationMS;
}

// The facts of an asset's or an index row's private record, into its view.
template <typename Record>
void copyRecordFacts(AssetView& v, const Record& p) {
  v.Name = p.OriginalName;
  v.RelativePath = p.RelativePath;
  v.MIMEType = p.MIMEType;
  v.MediaType = p.MediaType.empty() ? mediafile::TypeFromMIME(p.MIMEType) : p.MediaType;
  v.MediaFormat = p.MediaFormat;
  v.MediaCapability = p.MediaCapability;
  v.CapabilityNote = p.CapabilityNote;
  v.CapabilityNoteIdentity = p.CapabilityNoteIdentity;
  v.Invalid = p.Invalid;
  v.InvalidReason = p.InvalidReason;
  v.Container = p.Container;
  v.VideoCodec = p.VideoCodec;
  v.AudioCodec = p.AudioCodec;
  v.DurationMS = p.DurationMS;
  v.Width = p.Width;
  v.Height = p.Height;
  v.ImageOrientation = p.ImageOrientation;
}

}  // namespace zelvane::library
