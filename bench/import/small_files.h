// The many-small-files case of the import bench.
#pragma once

#include <filesystem>

namespace importbench {

// Makes the pictures and clips below dir, times the reference and the
// import, then the thumbnails the import queued beside their reference;
// prints every figure. 0 on success.
int measureSmallFiles(const std::filesystem::path& dir, int pictures, int clips);

}  // namespace importbench
