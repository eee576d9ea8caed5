// What the per-protection readers of a served item share.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/io.h"
#include "catalogue/assets.h"
#include "fastconceal/plan.h"
#include "playback/source.h"

namespace zelvane::library {

// The verification plan of a Fast Mode asset, from its recovery record
// (which the caller has checked is present), with copies of its regions.
fastconceal::RecoveryPlan fastRecoveryPlanForAsset(const catalogue::Asset& asset);

// A Fast Mode object opened and verified as still the concealed file its
// recovery record describes: the overlay that shows the original bytes,
// and the source the loopback server reads (the overlay inside the
// read-recording wrapper, the file as its one closer). The overlay lives
// as long as the source's reader.
struct fastOverlaySource {
  playback::MediaSource source;
  std::shared_ptr<const base::ReaderAt> overlay;
};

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
