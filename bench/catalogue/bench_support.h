// What the catalogue benchmarks share: a fresh database path in a private
// temporary folder and a fixed catalogue key.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "secureblob/secureblob.h"

namespace zelvane::catalogue::bench {

inline std::string freshDatabasePath(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("zelvane-catalogue-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / name).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return path;
}

inline secureblob::Key fixedKey() {
  secureblob::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

}  // namespace zelvane::catalogue::bench
