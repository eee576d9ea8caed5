// What both cases of the import bench share: the fsync of the reference,
// and the time the import spends in each of its stages.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "common/media_library.h"
#include "library/import_job.h"

namespace importbench {

using zelvane::benchsupport::fsyncPath;

// The time between one progress record and the next that names another
// stage, summed by stage.
struct stageClock {
  std::map<std::string, std::chrono::steady_clock::duration> stages;
  std::string current;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

  void operator()(const zelvane::library::ImportProgress& p) {
    const std::string stage = p.Phase + ": " + p.Detail;
    if (stage == current) return;
    const auto now = std::chrono::steady_clock::now();
    if (!current.empty()) stages[current] += now - since;
    current = stage;
    since = now;
  }
  void print() const {
    std::printf("time per stage of the import:\n");
    for (const auto& [stage, d] : stages) {
      std::printf("  %7.2f s  %s\n", zelvane::benchsupport::seconds(d), stage.c_str());
    }
  }
};

}  // namespace importbench
