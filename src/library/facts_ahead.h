// The media facts of the files a run takes next, gathered ahead of its
// jobs. The probe starts a program and only reads its own file, so the
// probes need not stand between the jobs; with small files one job takes
// less time than one probe, so a window of them runs side by side. Each job
// checks its file against its plan before encrypting it, as it would facts
// it gathered itself. Destroying the window waits for the gatherings under
// way and drops them.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library/import_job.h"

namespace zelvane::library {

class sourceFactsAhead {
public:
  using Gather = std::function<gatheredSourceFacts(const std::string& relative)>;
  // The files in the order the run takes them; an empty gatherer gathers
  // nothing (each job then gathers its own).
  sourceFactsAhead(std::vector<std::string> files, Gather gather);

  // The facts of the file at `index` in that order, once gathered; starts
  // the window beyond it. Files before it that were never taken are
  // dropped.
  std::optional<gatheredSourceFacts> take(std::size_t index);

private:
  std::vector<std::string> files_;
  Gather gather_;
  std::size_t window_;
  std::size_t started_ = 0;
  std::map<std::size_t, std::future<gatheredSourceFacts>> running_;
};

}  // namespace zelvane::library
