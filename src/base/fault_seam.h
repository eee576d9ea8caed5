// A test's stand-in for the errno of a walk's system calls, so the error
// paths of a file walk can be reached even when the tests run as root.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zelvane::base {

class FaultSeam {
public:
  // The errno to fail the operation on the relative path with; 0 lets it run.
  using Fn = std::function<int(std::string_view op, std::string_view rel)>;

  void Set(Fn fn) {
    MutexLock held(mu_);
    fn_ = std::move(fn);
  }
  int Injected(std::string_view op, std::string_view rel) {
    MutexLock held(mu_);
    return fn_ ? fn_(op, rel) : 0;
  }

private:
  Mutex mu_;
  Fn fn_ GUARDED_BY(mu_);
};

}  // namespace zelvane::base
