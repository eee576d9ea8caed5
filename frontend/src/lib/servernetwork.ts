// The desktop server's network as the program answers it: the firewall
// check, the switch of the network to a trusted zone with what it would
// change, trusted browser access, and whether server mode works for
// another device right now.

export interface NetworkProfileStatus {
  category: string;
  interfaceIndex?: number;
  networkName?: string;
  adapterName?: string;
  adapterType?: string;
  eligible: boolean;
  canChange: boolean;
  candidateCount: number;
}

export interface RuleStatus {
  name: string;
  protocol: string;
  localPort: number;
  present: boolean;
  correct: boolean;
  applicable: boolean;
}

export interface FirewallStatus {
  supported: boolean;
  needsRepair: boolean;
  requiresElevation: boolean;
  vpnDetected: boolean;
  vpnAdapters: string[];
  privateProfileActive: boolean;
  publicProfileActive: boolean;
  rulesApplicable: boolean;
  profile: NetworkProfileStatus;
  checkedUnixMs: number;
  rules: RuleStatus[];
  serviceState?: string;
  listenerAddresses?: string[];
  directTcpStatus?: string;
  discoveryStatus?: string;
  message: string;
}

export interface TrustedNetworkSwitchPreview {
  currentZone: string;
  targetZone: string;
  otherServices: string[];
  stopsRefusingOthers: boolean;
}

export interface BrowserTrustStatus {
  supported: boolean;
  state: string;
  browserUrls: string[] | null;
  certificateFingerprint?: string;
  expiresUnixMs?: number;
  message: string;
}

export interface ServerOperationalStatus {
  state: string;
  serverModeEnabled: boolean;
  lifecycle: string;
  listenerBound: boolean;
  applicationHealthy: boolean;
  discoveryHealthy: boolean;
  discoveryMethods: string[];
  networkProfile: NetworkProfileStatus;
  firewallRulesCorrect: boolean;
  firewallRulesApplicable: boolean;
  selectedInterfaceValid: boolean;
  blockerCategory?: string;
  blocker?: string;
  remediation?: string;
  checkedUnixMs: number;
  lastPeerVerifiedUnixMs?: number;
  processDetail: string;
}

// The port the network operations assume: the running server's, else the
// default one.
export function networkPort(port: number | undefined): number {
  return port !== undefined && port >= 1024 && port <= 65535 ? port : 43721;
}
