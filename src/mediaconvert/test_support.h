// Shared fixtures of the conversion tests.
#pragma once

#include "mediacompat/planner.h"

namespace zelvane::mediaconvert {

// A plan of the given kind whose target is H.264 and AAC in the given
// container, with no limits.
inline mediacompat::Plan testPlan(const char* kind, const char* container) {
  mediacompat::Plan p;
  p.Kind = kind;
  p.Target.Container = container;
  p.Target.VideoCodec = "h264";
  p.Target.AudioCodec = "aac";
  return p;
}

}  // namespace zelvane::mediaconvert
