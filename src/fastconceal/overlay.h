// Shows the original media while the file on disk stays concealed.
#pragma once

#include <vector>

#include "base/io.h"
#include "fastconceal/plan.h"

namespace zelvane::fastconceal {

// Keeps no state between reads; serves concurrent reads when Source can.
struct OverlayReader final : public base::ReaderAt {
  const base::ReaderAt* Source = nullptr;
  std::vector<Region> Regions;

  // The source's bytes with every region's original bytes laid over them. A
  // source error other than end of file comes back with its count and the
  // buffer as read, unpatched.
  base::IOResult ReadAt(base::MutableByteView p, std::int64_t off) const override;
};

}  // namespace zelvane::fastconceal
