// The background service as the program answers it: whether it is
// installed and running, its operating mode, whether its library is
// unlocked and its server reachable, the versions, an update in progress,
// and the report of its latest mode change.

export const serviceModes = ["OFF", "BACKGROUND_UNLOCK_AFTER_RESTART", "ALWAYS_ON"] as const;
export type ServiceMode = (typeof serviceModes)[number];

export interface ModeChangeReport {
  serviceModeChangeId?: string;
  operation?: string;
  requestedMode?: string;
  finalResult?: string;
  failureStage?: string;
  reason?: string;
  userMessage?: string;
  recommendedNextFix?: string;
  effectiveMode?: string;
  elapsedMs?: number;
}

export interface BackgroundServiceStatus {
  version: number;
  installation: string;
  mode: string;
  configuredMode?: string;
  modeInEffect: boolean;
  serviceRunning: boolean;
  library: string;
  server: string;
  lan: string;
  unlockRequired: boolean;
  canInstall: boolean;
  canRemove: boolean;
  lastError?: string;
  serviceVersion?: string;
  currentVersion?: string;
  serviceBuild?: string;
  currentBuild?: string;
  updateRequired: boolean;
  canUpdate: boolean;
  updateInProgress: boolean;
  updateStage?: string;
  lastModeChange?: ModeChangeReport | null;
}

// The mode the service is set to: its configured one when it names one,
// "OFF" when nothing is configured.
export function currentMode(s: BackgroundServiceStatus): string {
  return s.configuredMode || s.mode || "OFF";
}

export function installed(s: BackgroundServiceStatus): boolean {
  return s.installation === "INSTALLED_RUNNING" || s.installation === "INSTALLED_STOPPED_OR_DISABLED";
}
