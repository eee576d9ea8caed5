// One open source registered with a grant (playback or cast): closed at most
// once, whoever comes first (the store stopping the grant, or the handler's
// release), and every later Close returns that first result.
#pragma once

#include <memory>
#include <mutex>

#include "base/io.h"
#include "base/result.h"

namespace zelvane::servermode {

class activeSource {
public:
  explicit activeSource(std::shared_ptr<base::Closer> closer) : closer_(std::move(closer)) {}
  activeSource(const activeSource&) = delete;
  activeSource& operator=(const activeSource&) = delete;

  base::Status Close() {
    std::call_once(once_, [this] {
      if (closer_) err_ = closer_->Close();
      closer_.reset();
    });
    return err_;
  }

private:
  std::once_flag once_;
  std::shared_ptr<base::Closer> closer_;
  base::Status err_;
};

}  // namespace zelvane::servermode
