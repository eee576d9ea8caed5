// The top-level box layout a finished MP4 must have before the window's
// player gets it: its initialisation metadata ("moov") before its media
// data ("mdat"), so playback can start without reading to the end.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace zelvane::library {

inline const base::Error ErrFinalisedMP4Empty = base::NewError("compatible playback: finalised MP4 is empty");
inline const base::Error ErrFinalisedMP4Layout =
    base::NewError("compatible playback: invalid finalised MP4 box layout");
inline const base::Error ErrFinalisedMP4NotReady =
    base::NewError("compatible playback: MP4 init metadata is not ready before media data");

inline constexpr std::int64_t kFinalisedMP4MinSize = 16;
inline constexpr int kFinalisedMP4MaxBoxes = 4096;

struct finalisedMP4Layout {
  std::int64_t moovOffset = 0;
  std::int64_t mdatOffset = 0;
};

// Reads only box headers. A box's size is compared with the bytes that
// remain after its offset, so no size can overflow the sum.
base::Result<finalisedMP4Layout> validateFinalisedMP4(const base::ReaderAt* reader, std::int64_t size);

}  // namespace zelvane::library
