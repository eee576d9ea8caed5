// The records the pages read and send, by their JSON keys. Only the fields
// the pages use are named; the rest of a record passes through untouched.
import type { WireMessage } from "./bridge";

export type Phase = "locked" | "authenticating" | "opening" | "unlocked";
export type Scope = "FULL" | "FAMILY";

export interface AuthenticationState {
  phase: Phase;
  hasProfile: boolean;
  version: string;
  milestone: string;
  error?: string;
  progress?: string;
  scope?: Scope;
}

export interface State {
  hasProfile: boolean;
  unlocked: boolean;
  version: string;
  milestone: string;
  scope?: Scope;
}

export interface EULAState {
  required: boolean;
  accepted: boolean;
  documentId: string;
  documentVersion: string;
  internalVersion: string;
  buildCommit: string;
  content: string;
}

export interface RuntimeIdentity {
  version: string;
  buildCommit: string;
  runtimeMode: string;
}

export interface AutomaticLockSettings {
  minutes: number;
}

export interface UpdateReminderNotice {
  show: boolean;
  escalated: boolean;
  version: string;
  firstUsedUnixMs: number;
  daysInUse: number;
}

export interface SearchRequest {
  version: 1;
  text?: string;
  tagIds?: string[];
  ratingMode?: "" | "exact" | "at_least" | "unrated";
  rating?: number;
  addedAfterMs?: number;
  addedBeforeMs?: number;
  played?: "" | "yes" | "no";
  watched?: "" | "watched" | "partial" | "unwatched";
  durationMinMs?: number;
  durationMaxMs?: number;
  sizeMin?: number;
  sizeMax?: number;
  resolution?: "" | "480p" | "720p" | "1080p" | "1440p" | "4k" | "8k";
  mediaType?: "" | "video" | "audio" | "image" | "book";
  availability?: "" | "available" | "unavailable";
  builtIn?: "" | "all" | "recently_played" | "continue_watching" | "recently_added" | "invalid_files";
  libraryView?: "" | "all" | "family" | "full_only";
  sortField?: "name" | "date_added" | "last_played" | "duration" | "size" | "resolution" | "rating";
  sortDirection?: "asc" | "desc";
  offset?: number;
  limit?: number;
}

// A loopback media session: the player loads `url`; `external` is set when
// the installed external player plays it instead of the window.
export interface PlaybackSession {
  token: string;
  url: string;
  mimeType: string;
  durationMs?: number;
  route: string;
  external: boolean;
  provider?: string;
  seekable: boolean;
}

export interface SecurePlaybackProviderStatus {
  id: string;
  name: string;
  state: string;
  version?: string;
  consentGranted: boolean;
  active: boolean;
  automaticFallback: boolean;
}

export interface ExternalPlaybackEvent {
  assetId: string;
  reason: string;
  completionInferred: boolean;
  message?: string;
}

// Where an item's playback stands; every checkpoint carries the session id
// and the revision of the checkpoint before it.
export interface PlaybackCheckpoint {
  lastPlayedUnixMs: number;
  resumePositionMs: number;
  durationMs: number;
  completed: boolean;
  revision: number;
  sessionId?: string;
}

export interface PlaybackUpdate {
  sessionId: string;
  revision: number;
  positionMs: number;
  durationMs: number;
  completed: boolean;
  reason?: string;
}

export interface MediaMarkerView {
  id: string;
  assetId: string;
  name: string;
  positionMs: number;
}

export interface MediaSkipRangeView {
  id: string;
  assetId: string;
  name: string;
  startMs: number;
  endMs: number;
  enabled: boolean;
}

export interface SavePlaybackSessionRequest {
  assetId: string;
  name: string;
  positionMs: number;
  hasA: boolean;
  aPositionMs: number;
  hasB: boolean;
  bPositionMs: number;
  repeatEnabled: boolean;
  customPlayback: boolean;
}

export interface SavedPlaybackSessionView extends SavePlaybackSessionRequest {
  id: string;
  updatedUnixMs: number;
}

// An open book: EPUB and CBZ come with their chapter list (null for a PDF).
export interface BookSession {
  token: string;
  url?: string;
  mimeType: string;
  format: string;
  title?: string;
  author?: string;
  chapters: { index: number; title: string; titleIdentity?: WireMessage }[] | null;
}

export interface BookChapterContent {
  index: number;
  title: string;
  html: string;
  text: string;
}

export interface ReadingState {
  location?: string;
  page?: number;
  mode?: string;
  fit?: string;
  zoom?: number;
  lastViewedUnixMs?: number;
}

export interface ThumbnailJobStatus {
  id?: string;
  state: string;
  total: number;
  completed: number;
  failed: number;
  skipped: number;
  currentName?: string;
  pending: number;
  cancellable: boolean;
}

export interface ThumbnailSystemStatus {
  capability: { state: string; version?: string; configured?: boolean; managed?: boolean };
  algorithmVersion: string;
  job: ThumbnailJobStatus;
}

export interface ThumbnailCacheStatus {
  location: string;
  defaultLocation: string;
  primaryState: string;
  usingCustom: boolean;
  usingFallback: boolean;
  approximateBytes: number;
  approximateFiles: number;
}

export interface FamilyBulkResult {
  requested: number;
  changed: number;
}

export interface ThumbnailAssetStatus {
  state: string;
  errorCode?: string;
  regeneratable: boolean;
}

// How a converted stream is getting on while the window plays it.
export interface CompatiblePlaybackStatus {
  state: string;
  outputBytes: number;
  failureCategory?: string;
  targetContainer?: string;
  targetVideoCodec?: string;
  targetAudioCodec?: string;
  queued: boolean;
  [key: string]: unknown;
}

export interface SubtitleTrack {
  labelIdentity?: WireMessage;
  assetId: string;
  label: string;
  language?: string;
  format: string;
  servedFormat: string;
  forced?: boolean;
  default?: boolean;
  available: boolean;
}

export interface SubtitleSession {
  labelIdentity?: WireMessage;
  token: string;
  url: string;
  label: string;
  language?: string;
}

export interface LogicalFolder {
  id: string;
  parentId?: string;
  name: string;
  fileCount: number;
  directFileCount: number;
  mediaIds: string[];
  root?: boolean;
}

export interface LogicalFolderTree {
  items: LogicalFolder[];
  generation: number;
}

// A new file found in a storage location, waiting for the user's choice.
export interface PendingMediaView {
  id: string;
  name: string;
  rootId: string;
  relativePath: string;
  folderPath: string;
  protectionMode?: string;
  modeKnown: boolean;
  detectedUnixMs: number;
  availabilityReason: string;
  importCutShort?: boolean;
}

export interface AssetView {
  id: string;
  name: string;
  relativePath: string;
  mimeType: string;
  mediaType: string;
  container: string;
  videoCodec: string;
  audioCodec: string;
  durationMs: number;
  width: number;
  height: number;
  plaintextSize: number;
  tags: string[];
  tagIds: string[];
  state: string;
  storageRootId: string;
  protectionMode: string;
  protected: boolean;
  available: boolean;
  availabilityReason?: string;
  createdUnixMs: number;
  rating: number;
  lastPlayedUnixMs: number;
  resumePositionMs: number;
  completed: boolean;
  familyVisible: boolean;
  invalid?: boolean;
  invalidReason?: string;
  // The catalogue's tags of an audio file, when it has them.
  audioTitle?: string;
  artist?: string;
  album?: string;
  bookTitle?: string;
  bookAuthor?: string;
}

export interface SearchResult {
  items: AssetView[];
  total: number;
}

export interface ImportProgress {
  phase: string;
  detail: string;
  detailMessage?: WireMessage;
  currentName: string;
  fileIndex: number;
  fileTotal: number;
  filesCompleted: number;
  bytesProcessed: number;
  bytesTotal: number;
  overallProcessed: number;
  overallTotal: number;
}

export interface ImportResult {
  imported: AssetView[];
  // Entries the scan skipped because their names are not valid UTF-8.
  scan?: { invalidNames?: number };
  failures: unknown[];
  incomplete: number;
  taskId?: string;
  taskState?: string;
}

// What a direct folder restore did: the files back in place, and those
// left protected for a later try.
export interface FolderRestoreResult {
  rootId: string;
  restored: number;
  unresolved: number;
  state: string;
  restoredNames?: string[];
  cleanupPerformed?: string[];
  zelvaneRemoved?: boolean;
  completedUnixMs?: number;
}

export interface TaskView {
  id: string;
  kind: string;
  state: string;
  path?: string;
  paths: string[];
  exclusions: string[];
  mode?: string;
  assetIds: string[];
  errorCode?: string;
  createdUnixMs: number;
  updatedUnixMs: number;
}

export interface FolderView {
  id: string;
  path: string;
  originalPath: string;
  currentPath: string;
  status: string;
  availabilityReason: string;
  relocated: boolean;
  driveAvailable: boolean;
  folderAvailable: boolean;
  lifecycleState: string;
  protectionMethod?: string;
  restoreAvailable?: boolean;
  protectedPlayable: number;
  readableRemaining: number;
  skipped: number;
  failures: number;
  restricted: boolean;
  hidden: boolean;
  requestedMode?: string; // set once the root is protected as a folder
}

export interface PlaylistItemView {
  id: string;
  assetId: string;
  name: string;
  relativePath: string;
  mimeType: string;
  durationMs: number;
  protected: boolean;
  protectionMode: string;
  available: boolean;
}

export interface PlaylistView {
  id: string;
  name: string;
  createdUnixMs: number;
  updatedUnixMs: number;
  items: PlaylistItemView[];
}

export interface RefreshReport {
  roots: number;
  available: number;
  unprotected: number;
  pendingReview: number;
  newlyDiscovered: number;
  protected: number;
  missing: number;
  unsupported: number;
  inaccessible: number;
  incomplete: number;
  subtitlesProtected: number;
}

export interface FolderPlanView {
  root: string;
  requestedMode: string;
  expectedState: string;
  canProtect: boolean;
  requiredTempBytes: number;
  counts: Record<string, number>;
  items: { relativePath: string; kind: string; method: string; status: string; size: number }[];
}

export interface ScanReport {
  root: string;
  candidates: { relativePath: string; status: string; mediaType?: string; size: number }[];
  stable: boolean;
}

export interface FamilyFolderBranchView {
  rootId: string;
  relativePath: string;
  name: string;
  total: number;
  visible: number;
}

export interface TagView {
  id: string;
  name: string;
  count: number;
}

export interface SmartCollectionView {
  id: string;
  name: string;
  query: SearchRequest;
  createdUnixMs: number;
  updatedUnixMs: number;
}

export interface LifecycleResult {
  requested: number;
  completed: number;
  failed: { assetId: string; errorCode: string }[];
}

export interface ExclusionView {
  id: string;
  assetId: string;
  name: string;
  reason: string;
  createdUnixMs: number;
}

export interface RestoreProgress {
  taskId?: string;
  rootId?: string;
  folder?: string;
  queueRemaining?: number;
  phase: string;
  detail: string;
  detailMessage?: WireMessage;
  name: string;
  fileIndex?: number;
  fileTotal?: number;
  bytesProcessed: number;
  bytesTotal: number;
  overallProcessed?: number;
  overallTotal?: number;
}

export interface DeveloperDiagnosticsStatus {
  enabled: boolean;
  [key: string]: unknown;
}

export interface CustomPlaybackSettings {
  automaticallyUseCustomPlayback: boolean;
}

export interface FolderTreeNode {
  path: string;
  name: string;
  expandable: boolean;
  unavailable?: boolean;
}

export interface FolderSelectionValidation {
  roots: string[];
  rejected: string[];
  covered: { path: string; root: string }[];
}

export interface FamilyLibrarySettings {
  enabled: boolean;
  [key: string]: unknown;
}

// How a result's lists are repaired: every list may arrive as null and is
// read as empty; records are walked field by field.
export type Shape = "any" | { list: Shape } | { fields: Readonly<Record<string, Shape>> };

const strings: Shape = { list: "any" };
export const assetViewShape: Shape = { fields: { tags: strings, tagIds: strings } };
export const taskViewShape: Shape = { fields: { paths: strings, exclusions: strings, assetIds: strings } };

export const playlistViewShape: Shape = { fields: { items: { list: "any" } } };

export const shapes = {
  SearchResult: { fields: { items: { list: assetViewShape } } },
  ImportResult: { fields: { imported: { list: assetViewShape }, failures: { list: "any" } } },
  TaskViewList: { list: taskViewShape },
  TaskView: taskViewShape,
  PlaylistView: playlistViewShape,
  FolderPlanView: { fields: { items: { list: "any" } } },
  ScanReport: { fields: { candidates: { list: "any" } } },
  LifecycleResult: { fields: { failed: { list: "any" } } },
  PlaylistViewList: { list: playlistViewShape },
  StringList: strings,
  FolderViewList: { list: "any" },
  AnyList: { list: "any" },
  VaultDependencyScan: { fields: { keys: { list: "any" } } },
  VaultRekeyStatus: { fields: { retainedDevices: strings, excludedDevices: strings, blockingDevices: strings } },
  FolderSelectionValidation: { fields: { roots: strings, rejected: strings, covered: { list: "any" } } },
  LogicalFolder: { fields: { mediaIds: strings } },
  LogicalFolderTree: { fields: { items: { list: { fields: { mediaIds: strings } } } } },
} as const satisfies Record<string, Shape>;

export function applyShape(shape: Shape, v: unknown): unknown {
  if (shape === "any") return v;
  if ("list" in shape) return (Array.isArray(v) ? v : []).map((x) => applyShape(shape.list, x));
  if (v === null || typeof v !== "object" || Array.isArray(v)) return v;
  const out: Record<string, unknown> = { ...(v as Record<string, unknown>) };
  for (const [k, s] of Object.entries(shape.fields)) out[k] = applyShape(s, out[k]);
  return out;
}
