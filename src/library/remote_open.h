// What the per-protection readers of a served item share.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/io.h"

namespace zelvane::library {

// Closes its closers in order on the first Close only, keeping the first
// failure; every later call does nothing and reports no error. Safe for
// concurrent calls.
class onceClosers final : public base::Closer {
public:
  explicit onceClosers(std::vector<std::shared_ptr<base::Closer>> closers) : closers_(std::move(closers)) {}
  base::Status Close() override;

private:
  std::once_flag once_;
  std::vector<std::shared_ptr<base::Closer>> closers_;
};

}  // namespace zelvane::library
