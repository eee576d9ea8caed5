// The desktop as a client of another computer's library (a "Network
// Server"): the records the program answers, read with every list that may
// arrive as null taken as empty.

export interface NetworkEndpoint {
  baseUrl: string;
  serverId: string;
  friendlyName: string;
  serverIdentityFingerprint: string;
  currentCertificateFingerprint: string;
  apiMajor: number;
  productVersion: string;
  buildCommit: string;
  minimumClientVersion: string;
  tlsHelp: string;
}

export interface RememberedServerView {
  serverId: string;
  friendlyName: string;
  address: string;
  serverIdentityFingerprint: string;
  deviceName: string;
  updatedUnixMs: number;
}

export interface KnownServerView {
  serverId: string;
  friendlyName: string;
  address: string;
  discoveryMethod: string;
  manual: boolean;
  lastSeenUnixMs: number;
  lastSuccessfulUnixMs: number;
}

export interface RemoteConnectionStatus {
  connected: boolean;
  endpoint?: NetworkEndpoint;
  remembered: RememberedServerView[];
  known: KnownServerView[];
  serverModeOn: boolean;
  transitioning: boolean;
}

export interface DiscoveredNetworkServer {
  serverId: string;
  friendlyName: string;
  host: string;
  addresses: string[];
  port: number;
  apiMajor: number;
  lastSeen: string;
  methods: string[];
  verified: boolean;
}

export interface NetworkMedia {
  id: string;
  name: string;
  mimeType: string;
  mediaType: string;
  title?: string;
  durationMs?: number;
  size: number;
  available: boolean;
  directPlay: boolean;
}

export interface NetworkCataloguePage {
  items: NetworkMedia[];
  total: number;
  offset: number;
  limit: number;
  generation: number;
}

export interface NetworkPlayback {
  id: string;
  url: string;
}

export const pageSize = 24;
export const heartbeatMs = 30_000;

export function normaliseConnection(raw: Partial<RemoteConnectionStatus> | null | undefined): RemoteConnectionStatus {
  return {
    connected: !!raw?.connected,
    endpoint: raw?.endpoint,
    remembered: raw?.remembered ?? [],
    known: raw?.known ?? [],
    serverModeOn: !!raw?.serverModeOn,
    transitioning: !!raw?.transitioning,
  };
}

export function normalisePage(raw: Partial<NetworkCataloguePage> | null | undefined): NetworkCataloguePage {
  return {
    items: raw?.items ?? [],
    total: raw?.total ?? 0,
    offset: raw?.offset ?? 0,
    limit: raw?.limit ?? pageSize,
    generation: raw?.generation ?? 0,
  };
}

// Whether a playable item is one the window's own player can show.
export function playable(m: NetworkMedia): boolean {
  return m.available && (m.mediaType === "video" || m.mediaType === "audio");
}
