// Helpers of the planner, visible to its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mediacompat/planner.h"

namespace zelvane::mediacompat::internal {

std::string normalContainer(std::string_view s);
std::string normalVideoCodec(std::string_view s);
std::string normalVideoProfile(std::string_view s);
std::string normalAudioCodec(std::string_view s);
std::string normalEvidence(std::string_view s);

using Normaliser = std::string (*)(std::string_view);
// Splits every entry at runs of ",", "/" and " ", normalises each word, drops
// empty words and repeats, and sorts the rest by bytes.
std::vector<std::string> normalList(const std::vector<std::string>& list, Normaliser normalise);
CapabilitySet normalCapabilities(const CapabilitySet& c);

std::string sourceContainer(const SourceProfile& source);
// caps must be normalised.
bool supportedSubtitles(const SourceProfile& source, const CapabilitySet& caps);
TargetProfile adaptationTarget(const SourceProfile& source, const CapabilitySet& caps, bool audioRequired);

}  // namespace zelvane::mediacompat::internal
