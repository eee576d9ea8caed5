// Creates and advances import jobs over a Store. Every advance is a read
// followed by a compare-and-set write on the stage and sequence read.
#pragma once

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "jobs/job.h"

namespace zelvane::jobs {

// Records what a step learned in the plan of the write that records the
// stage; an error cancels the advance.
using Mutation = std::function<base::Status(Plan& plan)>;

class Engine {
public:
  // The clock must outlive the engine.
  Engine(Store& store, const base::Clock& clock) : store_(&store), clock_(&clock) {}

  base::Result<Record> Create(const base::Context& ctx, const Plan& plan);
  base::Result<Record> Advance(const base::Context& ctx, std::string_view id, std::string_view target,
                               const Mutation& mutation = nullptr);

private:
  Store* store_;
  const base::Clock* clock_;
};

// An engine over store on the system's wall clock.
Engine NewEngine(Store& store);

}  // namespace zelvane::jobs
