/*
 * Decides which stage moves are allowed, from one ordered chain and separate rules for failing and
 * cancelling, and makes job ids.
 */
#include "jobs/job.h"

#include <array>

#include "base/random.h"

namespace zelvane::jobs {

namespace {

// The order is the rule: along the chain a stage moves only to the next entry.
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
  // Stops one short of the end, so "complete" and unknown names match no entry and give false.
  for (std::size_t i = 0; i + 1 < kChain.size(); ++i) {
    if (kChain[i] == from) return kChain[i + 1] == to;
  }
  return false;
}

std::string newJobID() { return base::NewRandomID(); }

}  // namespace zelvane::jobs
