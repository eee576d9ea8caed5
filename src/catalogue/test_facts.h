// Media facts for the every-field JSON tests of the records that hold them
// (asset record, index row, asset view): each field set to a value that is
// not its default, so a field written under the wrong key, or read into the
// wrong one, shows in the text.
#pragma once

#include "catalogue/media_facts.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue::testing {

inline MediaFacts FullVideoFacts() {
  MediaFacts f;
  f.MIMEType = "video/x-matroska";
  f.MediaType = "video";
  f.MediaFormat = "mkv";
  f.MediaCapability = "direct";
  f.CapabilityNote = "Plays here";
  f.CapabilityNoteIdentity = localisation::Message{"Plays on this device", "media.note", {{"codec", "h264"}}};
  f.Invalid = true;
  f.InvalidReason = "truncated";
  f.Container = "matroska";
  f.VideoCodec = "hevc";
  f.AudioCodec = "aac";
  f.DurationMS = 90000;
  f.Width = 1920;
  f.Height = 1080;
  f.ImageOrientation = 6;
  return f;
}

// The audio counterpart; a test sets the note's parameters it needs.
inline MediaFacts FullAudioFacts() {
  MediaFacts f;
  f.MIMEType = "audio/flac";
  f.MediaType = "audio";
  f.MediaFormat = "flac";
  f.MediaCapability = "transcode";
  f.CapabilityNote = "Converted for playback";
  f.CapabilityNoteIdentity = localisation::Message{"Converted here", "media.transcode", {}};
  f.Invalid = true;
  f.InvalidReason = "bad header";
  f.Container = "flac-stream";
  f.VideoCodec = "mjpeg";
  f.AudioCodec = "flac-codec";
  f.DurationMS = 245000;
  f.Width = 600;
  f.Height = 500;
  f.ImageOrientation = 3;
  return f;
}

}  // namespace zelvane::catalogue::testing
