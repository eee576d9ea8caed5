// Test seams of subtitle discovery; null outside tests, set before a
// discovery runs.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "jobs/job.h"

namespace zelvane::library {

// Wraps the job store a discovery run drives its jobs through.
extern std::function<std::unique_ptr<jobs::Store>(jobs::Store& inner)> subtitleJobStoreSeam;
// Called at "job_done": a subtitle's job is complete, its manifest entry
// not yet written.
extern std::function<void(std::string_view point)> subtitleDiscoveryStep;

}  // namespace zelvane::library
