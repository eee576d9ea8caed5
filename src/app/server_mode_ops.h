// The frontend's server-mode operations on the desktop's own server.
#pragma once

#include "app/dispatch.h"

namespace zelvane::app {

class App;

Answer bindGetServerModeStatus(App& app, Args& a);
Answer bindStartServerMode(App& app, Args& a);
Answer bindStopServerMode(App& app, Args& a);
Answer bindRenameServerMode(App& app, Args& a);
Answer bindRevokeRemoteDevice(App& app, Args& a);
Answer bindRevokeRemoteSession(App& app, Args& a);
Answer bindUpdateCastingSettings(App& app, Args& a);
Answer bindStopCastSession(App& app, Args& a);
Answer bindApproveRemotePairing(App& app, Args& a);
Answer bindRejectRemotePairing(App& app, Args& a);

// The desktop's network, firewall, browser trust and operational status
// (server_network_ops.cpp).
Answer bindGetServerOperationalStatus(App& app, Args& a);
Answer bindGetTrustedBrowserAccessStatus(App& app, Args& a);
Answer bindSetupTrustedBrowserAccess(App& app, Args& a);
Answer bindGetNetworkFirewallStatus(App& app, Args& a);
Answer bindRepairNetworkFirewall(App& app, Args& a);
Answer bindPreviewTrustedNetworkSwitch(App& app, Args& a);
Answer bindSetTrustedNetworkPrivate(App& app, Args& a);

}  // namespace zelvane::app
