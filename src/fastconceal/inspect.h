// Recognising a media file and building its recovery plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "fastconceal/plan.h"

namespace zelvane::fastconceal {

inline constexpr std::int64_t kMaxProbe = 1 << 20;
inline constexpr int kMaxTopLevelBoxes = 32;

// Reads at most 1 MiB from the start, recognises the format and returns the
// plan with the file's fingerprint; ErrUnsupportedFormat when nothing matches.
base::Result<RecoveryPlan> Inspect(const base::ReaderAt* r, std::int64_t size);

// Recognises the format from the probed bytes and builds the regions (the
// fingerprint is left empty). ErrUnsupportedFormat when nothing matches.
base::Result<RecoveryPlan> planFromProbe(base::ByteView probe, std::int64_t size);

struct ftypBox {
  std::int64_t Offset = 0;
  std::string MajorBrand;
};

// Walks at most 32 top-level ISO boxes inside the probe looking for "ftyp".
std::optional<ftypBox> findFtyp(base::ByteView probe, std::int64_t fileSize);

}  // namespace zelvane::fastconceal
