// The recovery tools' operations as the page calls them: each long run
// holds the media operation slot and sends every progress record unchanged
// as "recovery-progress", posted without waiting.
#pragma once

#include "app/dispatch.h"

namespace zelvane::app {

Answer bindDiscoverRemovedProtectedMedia(App& app, Args& a);
Answer bindRestoreRemovedProtectedMedia(App& app, Args& a);
Answer bindListProtectedMediaDiscoveryLocations(App& app, Args& a);
Answer bindDiscoverMovedProtectedMediaInLocation(App& app, Args& a);
Answer bindDiscoverMovedProtectedMediaOnAvailableDrives(App& app, Args& a);
Answer bindDiscoverMovedProtectedMediaOnSelectedDrives(App& app, Args& a);
Answer bindReconnectMovedProtectedMedia(App& app, Args& a);
Answer bindAdoptDiscoveredProtectedMedia(App& app, Args& a);
Answer bindImportDiscoveredProtectedMediaBatch(App& app, Args& a);

}  // namespace zelvane::app
