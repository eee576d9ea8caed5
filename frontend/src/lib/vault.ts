// The records of the vault key ring, the re-key and the connected-device
// policy as the program sends them.

// One key of the ring: "Main key" or "Older key"; `index` numbers the
// older keys (-1 for the Main key).
export interface VaultKeyView {
  index: number;
  role: string;
  originName: string;
  createdUnixMs: number;
  importedUnixMs: number;
  dependentAssets: number;
  countState: string;
  retired: boolean;
  fastModeIndependent: boolean;
}

export interface VaultRekeyStatus {
  transactionId?: string;
  state: string; // "waiting_for_device" or "converting_files"
  retainedDevices?: string[];
  excludedDevices?: string[];
  blockingDevices?: string[];
  recoveryValid: boolean;
}

export interface ConnectedDeviceContentSettings {
  allowRestrictedContent: boolean;
}

// The key-dependency scan: every key with the files that still need it.
export interface VaultDependencyScan {
  keys: VaultKeyView[];
  secureAssets: number;
  fastModeSkipped: number;
  complete: boolean;
  blockedRoots: number;
  completedUnixMs: number;
}

export interface VaultConversionSummary {
  total: number;
  converted: number;
  alreadyMain: number;
  fastModeSkipped: number;
  failed: number;
  completedUnixMs?: number;
}
