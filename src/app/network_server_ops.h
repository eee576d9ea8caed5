// The frontend's operations on a Network Server: the desktop as a client of
// another instance's LAN server. Each applies the full gate (a refusal
// answers the empty record of its result) and calls the library; the
// background host plays no part in them.
#pragma once

#include "app/dispatch.h"

namespace zelvane::app {

class App;

Answer bindGetRemoteConnectionStatus(App& app, Args& a);
Answer bindDiscoverNetworkServers(App& app, Args& a);
Answer bindProbeNetworkServer(App& app, Args& a);
Answer bindConnectNetworkServer(App& app, Args& a);
Answer bindReconnectNetworkServer(App& app, Args& a);
Answer bindDisconnectNetworkServer(App& app, Args& a);
Answer bindForgetNetworkServer(App& app, Args& a);
Answer bindBrowseNetworkMedia(App& app, Args& a);
Answer bindGetNetworkMedia(App& app, Args& a);
Answer bindStartNetworkPlayback(App& app, Args& a);
Answer bindStopNetworkPlayback(App& app, Args& a);
Answer bindHeartbeatNetworkPlayback(App& app, Args& a);

}  // namespace zelvane::app
