// The records of the Shared Vault ceremony and the vault's devices as the
// program sends them.

// Where a ceremony stands, as both sides report it. `state` is one of the
// ceremony states ("waiting_for_joiner", "compare", "both_confirmed",
// "completed", ...).
export interface VaultCeremonyProgress {
  state: string;
  hostConfirmed: boolean;
  joinerConfirmed: boolean;
  bothConfirmed: boolean;
  passwordVerified: boolean;
  mergeStarted: boolean;
  completed: boolean;
  terminalReason?: string;
}

// The host's offer.
export interface VaultOfferView extends VaultCeremonyProgress {
  offerId: string;
  friendlyName: string;
  addresses: string[] | null;
  port: number;
  expiresUnixMs: number;
  peerName?: string;
  pairingCode?: string;
}

// The joiner's session with a host.
export interface VaultJoinView extends VaultCeremonyProgress {
  offerId: string;
  hostName: string;
  hostDeviceId: string;
  pairingCode: string;
  expiresUnixMs: number;
}

export interface VaultMergeSummary {
  hostAssetCount: number;
  joinerAssetCount: number;
  hostKeyCount: number;
  joinerKeyCount: number;
  mergedKeyCount: number;
}

export interface VaultDiscoveredLibrary {
  serverId: string;
  friendlyName: string;
  address: string;
  protocolCompatible: boolean;
  acceptingDevice: boolean;
  offerExpiresUnixMs?: number;
}

export interface VaultDeviceView {
  id: string;
  friendlyName: string;
  spkiFingerprint: string;
  enrolledUnixMs: number;
  lastSeenUnixMs: number;
  state: string;
}

// The states after which a ceremony does nothing more.
const ended = new Set(["completed", "cancelled", "declined", "mismatch", "expired", "failed"]);
export const ceremonyEnded = (state: string): boolean => ended.has(state);

// A step of the ceremony by exchanged files, as the shell shows it.
export interface OfflineVaultView {
  offerId: string;
  peerName?: string;
  pairingCode?: string;
  expiresUnixMs: number;
  state: string;
}

// Where a step's file went (left out when the save was cancelled), the
// passphrase of a new offer, and the step's view or summary.
export interface OfflineExchangeResult {
  path?: string;
  passphrase?: string;
  view?: OfflineVaultView;
  summary?: VaultMergeSummary;
}
