// Ready-made targets: TV receivers reached over plain HTTP on the local
// network (Samsung TVs driven over UPnP, Google Cast receivers) and the
// program window's own player.
#pragma once

#include <string_view>

#include "mediacompat/planner.h"

namespace zelvane::mediacompat {

// The evidence word is stored as given; the planner normalises it.
TargetCapabilities SamsungTarget(std::string_view sessionToken, std::string_view evidence);

// The Samsung record; when the class normalises to "samsungmodelallshare10"
// it keeps that class text exactly as given, plays levels up to 5.0 directly
// and streams instead of finalising.
TargetCapabilities SamsungTargetForClass(std::string_view targetClass, std::string_view sessionToken,
                                         std::string_view evidence);

TargetCapabilities GoogleCastTarget(std::string_view sessionToken, std::string_view evidence);

// The program window's own player, reading from the loopback server; its
// class and provider words are the ones stored in compatibility records.
// Built afresh for every decision.
TargetCapabilities EmbeddedWindowsTarget(std::string_view sessionToken);

}  // namespace zelvane::mediacompat
