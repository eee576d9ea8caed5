// Sources the planner and target tests start from.
#pragma once

#include "mediacompat/planner.h"

namespace zelvane::mediacompat::testing {

// A fully described 1080p30 H.264 High / stereo AAC MP4 without subtitles.
inline SourceProfile FullyKnownSource() {
  SourceProfile s;
  s.Container = "mov,mp4,m4a,3gp,3g2,mj2";
  s.MIMEType = "video/mp4";
  s.VideoCodec = "h264";
  s.VideoProfile = "High";
  s.VideoLevel = 40;
  s.VideoBitrate = 5'000'000;
  s.PixelFormat = "yuv420p";
  s.AudioCodec = "aac";
  s.Width = 1920;
  s.Height = 1080;
  s.FrameRate = 30;
  s.BitDepth = 8;
  s.AudioChannels = 2;
  s.AudioLayout = "stereo";
  s.Knowledge = SourceKnowledge{true, true, true, true, true, true, true, true, true};
  return s;
}

}  // namespace zelvane::mediacompat::testing
