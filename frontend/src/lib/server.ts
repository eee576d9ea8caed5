// The server-mode status as the program answers it, and the steps of
// starting and stopping the server that the page records for the
// diagnostics.
import { client } from "./client";
import type { WireMessage } from "./bridge";
import { t } from "./messages";

export interface LANInterfaceView {
  index: number;
  name: string;
  kind: string;
}

export interface DeviceView {
  id: string;
  name: string;
  clientType?: string;
  connected: boolean;
  trusted: boolean;
  transientIp?: string;
  approvedUnixMs?: number;
  lastSeenUnixMs?: number;
  sessionId?: string;
  connection?: string;
}

export interface SessionView {
  id: string;
  deviceId: string;
  deviceName: string;
  clientType: string;
  connection: string;
  transientIp?: string;
  createdUnixMs: number;
  lastSeenUnixMs: number;
}

export interface PairingView {
  id: string;
  code: string;
  deviceName: string;
  clientType?: string;
  remoteIp?: string;
  createdUnixMs?: number;
  expiresUnixMs?: number;
  status?: string;
}

export interface CastSettingsView {
  enabled: boolean;
  consentGranted: boolean;
  sendRealTitle: boolean;
  lastReceiver?: string;
}

// One cast the server holds for a TV.
export interface CastSessionView {
  id: string;
  receiverClass: string;
  receiverClassIdentity?: WireMessage;
  active: boolean;
  createdUnixMs: number;
  expiresUnixMs: number;
  // The TV's address, in the desktop's status.
  receiverAddress?: string;
  // The item's media id, in the desktop's status; never shown.
  mediaId?: string;
  // The item's name as the Library shows it, in the desktop's status when
  // this window's library knows the item and may show it.
  itemName?: string;
}

// What a cast row calls its item: the Library's name, else a plain
// wording (never the id the status carries beside it).
export function castItemName(c: Pick<CastSessionView, "itemName">): string {
  return c.itemName?.trim() || t.server.castItemUnnamed;
}

export interface ServerModeStatus {
  state: string;
  reachability: string;
  reachabilityUnixMs?: number;
  friendlyName?: string;
  serverId?: string;
  addresses: string[];
  port?: number;
  serverIdentityFingerprint?: string;
  currentCertificateFingerprint?: string;
  lastError?: string;
  discoveryMethods: string[];
  discoveryWarnings: string[];
  selectedInterfaces: LANInterfaceView[];
  connectedDevices: DeviceView[];
  trustedDevices: DeviceView[];
  pendingPairings: PairingView[];
  casting: CastSettingsView;
  activeCastSessions: CastSessionView[];
  sessions: SessionView[];
  providers: unknown[] | null;
}

// Every list may arrive as null (the empty status): read as empty.
export function normaliseStatus(raw: Partial<ServerModeStatus> | null | undefined): ServerModeStatus {
  const r = raw ?? {};
  return {
    ...r,
    state: r.state || "Off",
    reachability: r.reachability || "Not yet verified",
    addresses: r.addresses ?? [],
    discoveryMethods: r.discoveryMethods ?? [],
    discoveryWarnings: r.discoveryWarnings ?? [],
    selectedInterfaces: r.selectedInterfaces ?? [],
    connectedDevices: r.connectedDevices ?? [],
    trustedDevices: r.trustedDevices ?? [],
    pendingPairings: r.pendingPairings ?? [],
    casting: r.casting ?? { enabled: false, consentGranted: false, sendRealTitle: false },
    activeCastSessions: r.activeCastSessions ?? [],
    sessions: r.sessions ?? [],
    providers: r.providers ?? null,
  };
}

// The port field's text as a port: 0 (any free one) for an empty field,
// null when it is no port at all.
// The server's usual port: an empty field asks for it, so that a device's
// bookmark and the firewall advice stay right from one start to the next.
export const defaultServerPort = 43721;

// The port typed on the Server page, kept while the window lives (the
// page is rebuilt on each visit); nothing stores it.
export const typedPort = { text: "" };

export function parsePort(text: string): number | null {
  const s = text.trim();
  if (s === "") return defaultServerPort;
  if (!/^[0-9]{1,5}$/.test(s)) return null;
  const n = Number(s);
  return n >= 1 && n <= 65535 ? n : null;
}

// The category a failed start is recorded with.
export function startFailureCategory(errorText: string): string {
  return /address already in use/i.test(errorText) ? "port_in_use" : "listener_start_failed";
}

// Records one step of the server's set-up; a failure to record is not the
// user's concern.
export async function recordSetup(event: string, state: string, errorCategory = ""): Promise<void> {
  try {
    await client.call("RecordServerSetupEvent", event, state, errorCategory);
  } catch {
    // nothing to show
  }
}
