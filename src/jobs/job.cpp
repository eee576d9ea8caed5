#include "jobs/job.h"

#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"
#include "base/random.h"

namespace zelvane::jobs {

namespace {

constexpr std::array<std::string_view, 9> kChain = {
    kStageDiscovered, kStageProbed,       kStageEncryptingTemp, kStageEncryptedTempComplete, kStageVerified,
    kStageCataloguePrepared, kStageFinalRenamed, kStageSourceRetired, kStageComplete,
};

}  // namespace

bool CanTransition(std::string_view from, std::string_view to) {
  if (to == kStageFailed) return from != kStageComplete && from != kStageCancelled && from != kStageFailed;
  if (to == kStageCancelled) {
    return from == kStageDiscovered || from == kStageProbed || from == kStageEncryptingTemp ||
           from == kStageEncryptedTempComplete;
  }
  for (std::size_t i = 0; i + 1 < kChain.size(); ++i) {
    if (kChain[i] == from) return kChain[i + 1] == to;
  }
  return false;
}

std::string newJobID() {
  std::array<std::uint8_t, 16> raw{};
  base::Status st = base::ReadRandom(nullptr, raw);
  if (!st.ok()) {
    // A job id must never come from a partial read: stop at once.
    std::fprintf(stderr, "cryptographic random source unavailable: %s\n", st.error().Text().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return base::HexEncode(raw);
}

}  // namespace zelvane::jobs
