// The one client of the dispatch: every operation the pages call, with its
// positional arguments and its result type. Names and argument counts are
// checked against the program's own operation table (generated at build
// time), so a call that the dispatch would refuse for its shape fails here
// first with the same words. A reply that carries `error` is a failure,
// raised as a DispatchError whose text is the catalogue's translation of
// the error's key, or the error's own text.
import {
  operationTable as generatedTable,
  type OperationArguments,
  type OperationEntry,
} from "../generated/operations";
import { bridge, type BridgeRequest, type WireMessage, type WireReply } from "./bridge";
import { errorMessageText, keyedErrorText } from "./catalogue";
import {
  applyShape,
  assetViewShape,
  shapes,
  type AssetView,
  type AuthenticationState,
  type AutomaticLockSettings,
  type CustomPlaybackSettings,
  type DeveloperDiagnosticsStatus,
  type EULAState,
  type FamilyLibrarySettings,
  type FolderSelectionValidation,
  type FolderTreeNode,
  type FolderView,
  type ImportResult,
  type RuntimeIdentity,
  type SearchRequest,
  type SearchResult,
  type Shape,
  type State,
  type ExclusionView,
  type LifecycleResult,
  type FamilyFolderBranchView,
  type FamilyBulkResult,
  type FolderPlanView,
  type BookChapterContent,
  type BookSession,
  type MediaMarkerView,
  type ReadingState,
  type MediaSkipRangeView,
  type PendingMediaView,
  type PlaybackCheckpoint,
  type PlaybackUpdate,
  type SavePlaybackSessionRequest,
  type SavedPlaybackSessionView,
  type PlaybackSession,
  type PlaylistView,
  type SecurePlaybackProviderStatus,
  type RefreshReport,
  type ScanReport,
  type SmartCollectionView,
  type TagView,
  type ThumbnailAssetStatus,
  type ThumbnailCacheStatus,
  type ThumbnailJobStatus,
  type CompatiblePlaybackStatus,
  type LogicalFolder,
  type LogicalFolderTree,
  type SubtitleSession,
  type SubtitleTrack,
  type ThumbnailSystemStatus,
  type FolderRestoreResult,
  type TaskView,
  type UpdateReminderNotice,
} from "./types";
import { workspaceShapes, type WorkspacePlan, type WorkspaceView } from "./workspaces";
import {
  recoveryShapes,
  type DiscoveryLocation,
  type ImportRequest,
  type MovedMediaScanResult,
  type ProtectedMediaBatchResult,
  type RemovedProtectedMediaView,
} from "./recovery";

import type {
  DiscoveredNetworkServer,
  NetworkCataloguePage,
  NetworkEndpoint,
  NetworkMedia,
  NetworkPlayback,
  RemoteConnectionStatus,
} from "./networkservers";
import type { ServerModeStatus } from "./server";
import type { BackgroundServiceStatus } from "./backgroundservice";
import type {
  BrowserTrustStatus,
  FirewallStatus,
  ServerOperationalStatus,
  TrustedNetworkSwitchPreview,
} from "./servernetwork";
import type {
  ConnectedDeviceContentSettings,
  VaultConversionSummary,
  VaultDependencyScan,
  VaultKeyView,
  VaultRekeyStatus,
} from "./vault";
import type {
  VaultDeviceView,
  VaultDiscoveredLibrary,
  VaultJoinView,
  VaultMergeSummary,
  OfflineExchangeResult,
  OfflineVaultView,
  VaultOfferView,
} from "./sharedvault";

interface Op<A extends unknown[], R> {
  args: A;
  result: R;
}

// Operations of the table that the pages use.
export interface Operations {
  AcceptEULA: Op<[], EULAState>;
  AddMonitoredFolder: Op<[path: string], unknown>;
  AddMediaMarker: Op<[assetId: string, positionMs: number, name: string], MediaMarkerView>;
  AddMediaSkipRange: Op<[assetId: string, startMs: number, endMs: number, name: string], MediaSkipRangeView>;
  AddPlaylistItem: Op<[playlistId: string, itemId: string], PlaylistView>;
  BeginPlaybackHistory: Op<[assetId: string, startFromBeginning: boolean], PlaybackCheckpoint>;
  BossKey: Op<[], null>;
  CancelCurrentOperation: Op<[], null>;
  CancelPausedOperation: Op<[taskId: string], TaskView>;
  CheckpointPlayback: Op<[assetId: string, update: PlaybackUpdate], PlaybackCheckpoint>;
  ChangePassword: Op<[current: string, next: string], null>;
  ChooseMediaFolder: Op<[], string>;
  ChooseWorkspaceFolder: Op<[], string>;
  ChooseExternalPlayer: Op<[], string>;
  PlanExternalWorkspace: Op<[assetIds: string[], destination: string], WorkspacePlan>;
  ReleaseExternalWorkspace: Op<[assetIds: string[], destination: string], WorkspaceView>;
  ListExternalWorkspaces: Op<[], WorkspaceView[]>;
  ReviewExternalWorkspace: Op<[workspaceId: string], WorkspaceView>;
  RecoverExternalWorkspace: Op<[workspaceId: string], WorkspaceView>;
  ReprotectExternalWorkspace: Op<[workspaceId: string], WorkspaceView>;
  LeaveExternalWorkspaceUnprotected: Op<[workspaceId: string], WorkspaceView>;
  LaunchExternalWorkspace: Op<[workspaceId: string, player: string], null>;
  RevealExternalWorkspace: Op<[workspaceId: string], null>;
  DiscoverRemovedProtectedMedia: Op<[], RemovedProtectedMediaView[]>;
  RestoreRemovedProtectedMedia: Op<[assetId: string], AssetView>;
  ListProtectedMediaDiscoveryLocations: Op<[], DiscoveryLocation[]>;
  ChooseMovedProtectedMediaLocation: Op<[], string>;
  DiscoverMovedProtectedMediaInLocation: Op<[folder: string], MovedMediaScanResult>;
  DiscoverMovedProtectedMediaOnAvailableDrives: Op<[], MovedMediaScanResult>;
  DiscoverMovedProtectedMediaOnSelectedDrives: Op<[drives: string[]], MovedMediaScanResult>;
  ReconnectMovedProtectedMedia: Op<[assetId: string, candidatePath: string], AssetView>;
  AdoptDiscoveredProtectedMedia: Op<[assetId: string, candidatePath: string], AssetView>;
  ImportDiscoveredProtectedMediaBatch: Op<[requests: ImportRequest[]], ProtectedMediaBatchResult>;
  ChooseRecoveryDestination: Op<[], string>;
  ChooseRecoveryFile: Op<[], string>;
  ClearDeveloperDiagnostics: Op<[], null>;
  ClearPlaybackHistory: Op<[], null>;
  ClearMediaLibrary: Op<[], null>;
  CreatePlaylist: Op<[name: string], PlaylistView>;
  CreateSmartCollection: Op<[name: string, rules: SearchRequest], SmartCollectionView>;
  CreateTag: Op<[name: string], TagView>;
  CreateProfile: Op<[password: string, recoveryPath: string], State>;
  DeclineEULA: Op<[], null>;
  DeleteMediaMarker: Op<[assetId: string, markerId: string], null>;
  DeleteMediaSkipRange: Op<[assetId: string, skipId: string], null>;
  DeletePlaylist: Op<[playlistId: string], null>;
  DisableFamilyLibrary: Op<[], null>;
  DeleteSavedPlaybackSession: Op<[assetId: string, sessionId: string], null>;
  DeleteSmartCollection: Op<[collectionId: string], null>;
  DeleteTag: Op<[tagId: string], null>;
  DismissPendingMedia: Op<[itemId: string], null>;
  DismissUpdateReminder: Op<[], UpdateReminderNotice>;
  ExportDeveloperDiagnostics: Op<[], string>;
  GetAuthenticationState: Op<[], AuthenticationState>;
  GetAutomaticLockSettings: Op<[], AutomaticLockSettings>;
  GetCustomPlaybackSettings: Op<[], CustomPlaybackSettings>;
  GetDeveloperDiagnosticsStatus: Op<[], DeveloperDiagnosticsStatus>;
  GetEULAState: Op<[], EULAState>;
  GetFamilyLibrarySettings: Op<[], FamilyLibrarySettings>;
  GetRuntimeIdentity: Op<[], RuntimeIdentity>;
  GetSecurePlaybackProviderStatus: Op<[], SecurePlaybackProviderStatus>;
  GetState: Op<[], State>;
  GetUpdateReminder: Op<[], UpdateReminderNotice>;
  HardDeleteAssets: Op<[assetIds: string[]], LifecycleResult>;
  HideAsset: Op<[assetId: string], null>;
  ImportFolder: Op<[path: string], ImportResult>;
  ListDeveloperDiagnosticEvents: Op<[sessions: string[]], unknown[]>;
  ListFamilyFolderBranches: Op<[], FamilyFolderBranchView[]>;
  ListFolderTree: Op<[path: string], FolderTreeNode[]>;
  ListLibraryFolders: Op<[], FolderView[]>;
  ListVaultKeys: Op<[], VaultKeyView[]>;
  StartVaultRekey: Op<[password: string], VaultRekeyStatus>;
  RefreshVaultKeyDependencies: Op<[], VaultDependencyScan>;
  ConvertVaultToMain: Op<[], VaultConversionSummary>;
  RetireOlderVaultKey: Op<[index: number], VaultDependencyScan>;
  RemoveRetiredVaultKey: Op<[index: number], null>;
  StartVaultOffer: Op<[password: string], VaultOfferView>;
  GetVaultOfferStatus: Op<[], VaultOfferView>;
  ConfirmVaultOffer: Op<[offerId: string, accepted: boolean], VaultOfferView>;
  CancelVaultOffer: Op<[], VaultOfferView>;
  DiscoverVaultLibraries: Op<[seconds: number], VaultDiscoveredLibrary[]>;
  BeginJoinVault: Op<[address: string], VaultJoinView>;
  ConfirmJoinVault: Op<[accepted: boolean], VaultJoinView>;
  GetVaultJoinStatus: Op<[], VaultJoinView>;
  // The exchanged-file steps: null when the user cancelled the open dialog.
  CreateOfflineVaultOffer: Op<[password: string], OfflineExchangeResult | null>;
  JoinOfflineVaultOffer: Op<[passphrase: string], OfflineExchangeResult | null>;
  AcceptOfflineVaultResponse: Op<[], OfflineVaultView | null>;
  ConfirmOfflineJoiner: Op<[offerId: string, codesMatch: boolean, acceptMerge: boolean], OfflineExchangeResult>;
  AcceptOfflineVaultConfirmation: Op<[], OfflineVaultView | null>;
  ConfirmOfflineVaultHost: Op<[offerId: string, codesMatch: boolean], null>;
  ExportOfflineVaultPackage: Op<[offerId: string], OfflineExchangeResult>;
  ImportOfflineVaultPackage: Op<[acceptMerge: boolean], OfflineExchangeResult | null>;
  ImportOfflineVaultCompletion: Op<[], VaultMergeSummary | null>;
  AuthenticateJoinVault: Op<[password: string], VaultMergeSummary>;
  CompleteJoinVault: Op<[accepted: boolean], VaultMergeSummary>;
  ListVaultDevices: Op<[], VaultDeviceView[]>;
  RemoveVaultDevice: Op<[deviceId: string], null>;
  GetConnectedDeviceContentSettings: Op<[], ConnectedDeviceContentSettings>;
  GetBackgroundServiceStatus: Op<[], BackgroundServiceStatus>;
  InstallBackgroundService: Op<[], BackgroundServiceStatus>;
  UpdateBackgroundService: Op<[], BackgroundServiceStatus>;
  SetBackgroundServiceMode: Op<[mode: string], BackgroundServiceStatus>;
  RemoveBackgroundService: Op<[], BackgroundServiceStatus>;
  GetServerModeStatus: Op<[], ServerModeStatus>;
  GetRemoteConnectionStatus: Op<[], RemoteConnectionStatus>;
  DiscoverNetworkServers: Op<[seconds: number], DiscoveredNetworkServer[]>;
  ProbeNetworkServer: Op<[address: string], NetworkEndpoint>;
  ConnectNetworkServer: Op<
    [serverId: string, fingerprint: string, deviceName: string, password: string, remember: boolean],
    RemoteConnectionStatus
  >;
  ReconnectNetworkServer: Op<[serverId: string], RemoteConnectionStatus>;
  DisconnectNetworkServer: Op<[], RemoteConnectionStatus>;
  ForgetNetworkServer: Op<[serverId: string], RemoteConnectionStatus>;
  BrowseNetworkMedia: Op<[query: string, offset: number, limit: number], NetworkCataloguePage>;
  GetNetworkMedia: Op<[mediaId: string], NetworkMedia>;
  StartNetworkPlayback: Op<[mediaId: string], NetworkPlayback>;
  StopNetworkPlayback: Op<[playbackId: string], null>;
  HeartbeatNetworkPlayback: Op<[playbackId: string], null>;
  StartServerMode: Op<[port: number], ServerModeStatus>;
  StopServerMode: Op<[], ServerModeStatus>;
  RenameServerMode: Op<[name: string], ServerModeStatus>;
  RevokeRemoteDevice: Op<[deviceId: string], ServerModeStatus>;
  RevokeRemoteSession: Op<[sessionId: string], ServerModeStatus>;
  StopCastSession: Op<[castId: string], ServerModeStatus>;
  UpdateCastingSettings: Op<
    [enabled: boolean, consentGranted: boolean, sendRealTitle: boolean, lastReceiver: string],
    ServerModeStatus
  >;
  ApproveRemotePairing: Op<[pairingId: string], ServerModeStatus>;
  RejectRemotePairing: Op<[pairingId: string], ServerModeStatus>;
  RecordServerSetupEvent: Op<[event: string, state: string, errorCategory: string], null>;
  GetServerOperationalStatus: Op<[], ServerOperationalStatus>;
  GetNetworkFirewallStatus: Op<[port: number], FirewallStatus>;
  RepairNetworkFirewall: Op<[port: number], FirewallStatus>;
  PreviewTrustedNetworkSwitch: Op<[interfaceIndex: number], TrustedNetworkSwitchPreview>;
  SetTrustedNetworkPrivate: Op<[port: number, interfaceIndex: number], ServerOperationalStatus>;
  GetTrustedBrowserAccessStatus: Op<[port: number], BrowserTrustStatus>;
  SetupTrustedBrowserAccess: Op<[port: number], BrowserTrustStatus>;
  SetAllowRestrictedContentOnConnectedDevices: Op<[allowed: boolean], ConnectedDeviceContentSettings>;
  SetStorageRootRestricted: Op<[rootId: string, restricted: boolean], FolderView>;
  SetProtectedFolderHidden: Op<[rootId: string, hidden: boolean], FolderView>;
  ListMediaMarkers: Op<[assetId: string], MediaMarkerView[]>;
  ListMediaSkipRanges: Op<[assetId: string], MediaSkipRangeView[]>;
  ListMediaExclusions: Op<[], ExclusionView[]>;
  ListMonitoredFolders: Op<[], string[]>;
  ListOperationTasks: Op<[], TaskView[]>;
  ListPendingMedia: Op<[], PendingMediaView[]>;
  ListPlaylists: Op<[], PlaylistView[]>;
  ListSavedPlaybackSessions: Op<[assetId: string], SavedPlaybackSessionView[]>;
  ListSmartCollections: Op<[], SmartCollectionView[]>;
  ListTags: Op<[], TagView[]>;
  LoadSavedPlaybackSession: Op<[assetId: string, sessionId: string], SavedPlaybackSessionView>;
  Lock: Op<[], null>;
  OpenDeveloperDiagnosticsFolder: Op<[], null>;
  NotifyStartupInteractive: Op<[submitToInteractiveMs: number, processLaunchToInteractiveMs: number], null>;
  PauseCurrentOperation: Op<[], TaskView>;
  PlanFolder: Op<[path: string, mode: string], FolderPlanView>;
  GetThumbnailStatus: Op<[], ThumbnailSystemStatus>;
  RefreshThumbnailCapability: Op<[], ThumbnailSystemStatus>;
  GetThumbnailCacheStatus: Op<[], ThumbnailCacheStatus>;
  ChooseThumbnailCacheLocation: Op<[moveExisting: boolean], ThumbnailCacheStatus>;
  UseDefaultThumbnailCache: Op<[moveExisting: boolean], ThumbnailCacheStatus>;
  ClearThumbnailCache: Op<[], null>;
  RebuildThumbnailCache: Op<[], ThumbnailJobStatus>;
  CancelThumbnailRegeneration: Op<[], null>;
  QueueThumbnailRegeneration: Op<[mediaId: string], null>;
  StartThumbnailPlayback: Op<[mediaId: string], PlaybackSession>;
  StartThumbnailPreviewPlayback: Op<[mediaId: string], PlaybackSession[]>;
  StartThumbnailCapture: Op<[mediaId: string], PlaybackSession>;
  CommitThumbnailCandidates: Op<[mediaId: string, frames: string[]], null>;
  GetThumbnailAssetStatus: Op<[mediaId: string], ThumbnailAssetStatus>;
  SynchroniseThumbnailFallback: Op<[], ThumbnailCacheStatus>;
  RegenerateThumbnails: Op<[mediaIds: string[]], ThumbnailJobStatus>;
  ChooseThumbnailProvider: Op<[], ThumbnailSystemStatus>;
  StartPlayback: Op<[assetId: string], PlaybackSession>;
  StartSecureExternalPlayback: Op<[assetId: string, consent: boolean], PlaybackSession>;
  GetCompatiblePlaybackStatus: Op<[token: string], CompatiblePlaybackStatus>;
  ListSubtitleTracks: Op<[videoId: string], SubtitleTrack[]>;
  StartSubtitlePlayback: Op<[token: string, videoId: string, subtitleId: string], SubtitleSession>;
  ApplyMediaTags: Op<[mediaIds: string[], tagIds: string[], action: "add" | "remove" | "replace"], null>;
  UnlistSecureAssets: Op<[assetIds: string[]], LifecycleResult>;
  SetAssetsFamilyVisible: Op<[assetIds: string[], visible: boolean], FamilyBulkResult>;
  ListLogicalFolders: Op<[], LogicalFolderTree>;
  RenameLogicalFolder: Op<[folderId: string, name: string], LogicalFolder>;
  StartBookReading: Op<[assetId: string], BookSession>;
  ReadBookChapter: Op<[token: string, index: number], BookChapterContent>;
  StopBookReading: Op<[token: string], null>;
  GetReadingState: Op<[assetId: string], ReadingState>;
  SaveReadingState: Op<[assetId: string, state: ReadingState], ReadingState>;
  ProtectFolder: Op<[path: string, mode: string], ImportResult>;
  ProtectFolderSelection: Op<[paths: string[], exclusions: string[], mode: string], ImportResult>;
  ProtectLibraryItems: Op<[itemIds: string[], mode: string], ImportResult>;
  ProtectPendingMedia: Op<[itemId: string, mode: string], ImportResult>;
  ProtectPendingMediaBatch: Op<[itemIds: string[], mode: string], ImportResult>;
  QueueRestoreFolder: Op<[rootId: string], TaskView>;
  RestoreFolder: Op<[rootId: string], FolderRestoreResult>;
  CancelRestoreTask: Op<[taskId: string], TaskView>;
  RecordEmbeddedPlaybackFailure: Op<[assetId: string], null>;
  RecordEmbeddedPlaybackHeartbeat: Op<[token: string, assetId: string, positionMs: number, playing: boolean], null>;
  RecordUserActivity: Op<[], null>;
  Recover: Op<[recoveryPath: string], State>;
  RefreshLibrary: Op<[], RefreshReport>;
  RefreshLibraryFolder: Op<[rootId: string], RefreshReport>;
  RemoveMediaExclusion: Op<[exclusionId: string], null>;
  RemoveMonitoredFolder: Op<[path: string], null>;
  RemovePlaylistItem: Op<[playlistId: string, entryId: string], PlaylistView>;
  ReorderPlaylist: Op<[playlistId: string, entryIds: string[]], PlaylistView>;
  RenameMediaMarker: Op<[assetId: string, markerId: string, name: string], MediaMarkerView>;
  RenameSavedPlaybackSession: Op<[assetId: string, sessionId: string, name: string], SavedPlaybackSessionView>;
  RenameTag: Op<[tagId: string, name: string], TagView>;
  RestoreAndRemoveAssets: Op<[assetIds: string[]], LifecycleResult>;
  RestoreAsset: Op<[assetId: string], string>;
  ResumeOperation: Op<[taskId: string], ImportResult>;
  RevalidateMedia: Op<[assetId: string], AssetView>;
  ResetSecurePlaybackProviderConsent: Op<[], null>;
  RetryStartup: Op<[], AuthenticationState>;
  ScanFolder: Op<[path: string], ScanReport>;
  SavePlaybackSession: Op<[request: SavePlaybackSessionRequest], SavedPlaybackSessionView>;
  SearchAssets: Op<[request: SearchRequest], SearchResult>;
  SetAssetFamilyVisible: Op<[assetId: string, visible: boolean], null>;
  SetAutomaticLockMinutes: Op<[minutes: number], AutomaticLockSettings>;
  SetAutomaticallyUseCustomPlayback: Op<[enabled: boolean], CustomPlaybackSettings>;
  SetAutomaticExternalPlaybackFallback: Op<[enabled: boolean], null>;
  SetDeveloperDiagnosticsEnabled: Op<[enabled: boolean], DeveloperDiagnosticsStatus>;
  SetFolderFamilyVisible: Op<[rootId: string, relativePath: string, visible: boolean], unknown>;
  SetFamilyLibraryPassword: Op<[password: string], FamilyLibrarySettings>;
  StartSecureExternalPlaybackAt: Op<[assetId: string, consent: boolean, startMs: number], PlaybackSession>;
  StartPreferredPlayback: Op<[assetId: string, consent: boolean], PlaybackSession>;
  StopPlayback: Op<[token: string], null>;
  StopSecureExternalPlayback: Op<[reason: string], null>;
  UpdateRating: Op<[assetId: string, rating: number], null>;
  UpdateMediaSkipRange: Op<
    [assetId: string, skipId: string, startMs: number, endMs: number, name: string, enabled: boolean],
    MediaSkipRangeView
  >;
  UpdateSmartCollection: Op<[collectionId: string, name: string, rules: SearchRequest], SmartCollectionView>;
  UpdateTags: Op<[assetId: string, names: string], null>;
  Unlock: Op<[password: string], State>;
  ValidateFolderSelection: Op<[paths: string[]], FolderSelectionValidation>;
}

export type OperationName = keyof Operations;

// Every operation above must be in the program's table with these argument
// types: a name or an argument that drifted fails the page's type check.
type Drift = {
  [N in OperationName]: N extends keyof OperationArguments
    ? Operations[N]["args"] extends OperationArguments[N]
      ? never
      : N
    : N;
}[OperationName];
const noDrift: [Drift] extends [never] ? true : Drift = true;
void noDrift;

// How each result's lists are repaired; results not named here pass as
// they come.
const resultShapes: Partial<Record<OperationName, Shape>> = {
  SearchAssets: shapes.SearchResult,
  ImportFolder: shapes.ImportResult,
  ResumeOperation: shapes.ImportResult,
  ProtectFolder: shapes.ImportResult,
  ProtectFolderSelection: shapes.ImportResult,
  ProtectLibraryItems: shapes.ImportResult,
  ProtectPendingMedia: shapes.ImportResult,
  ProtectPendingMediaBatch: shapes.ImportResult,
  QueueRestoreFolder: shapes.TaskView,
  CancelRestoreTask: shapes.TaskView,
  ListOperationTasks: shapes.TaskViewList,
  PauseCurrentOperation: shapes.TaskView,
  CancelPausedOperation: shapes.TaskView,
  ListMonitoredFolders: shapes.StringList,
  ListLibraryFolders: shapes.FolderViewList,
  ListVaultKeys: shapes.AnyList,
  DiscoverVaultLibraries: shapes.AnyList,
  ListVaultDevices: shapes.AnyList,
  StartVaultRekey: shapes.VaultRekeyStatus,
  RefreshVaultKeyDependencies: shapes.VaultDependencyScan,
  RetireOlderVaultKey: shapes.VaultDependencyScan,
  ListDeveloperDiagnosticEvents: shapes.AnyList,
  ListFolderTree: shapes.AnyList,
  ValidateFolderSelection: shapes.FolderSelectionValidation,
  ListPlaylists: shapes.PlaylistViewList,
  ListFamilyFolderBranches: shapes.AnyList,
  PlanFolder: shapes.FolderPlanView,
  ScanFolder: shapes.ScanReport,
  ListTags: shapes.AnyList,
  ListSmartCollections: shapes.AnyList,
  ListMediaExclusions: shapes.AnyList,
  ListPendingMedia: shapes.AnyList,
  ListMediaMarkers: shapes.AnyList,
  ListMediaSkipRanges: shapes.AnyList,
  ListSavedPlaybackSessions: shapes.AnyList,
  HardDeleteAssets: shapes.LifecycleResult,
  UnlistSecureAssets: shapes.LifecycleResult,
  StartThumbnailPreviewPlayback: shapes.AnyList,
  ListSubtitleTracks: shapes.AnyList,
  ListLogicalFolders: shapes.LogicalFolderTree,
  RenameLogicalFolder: shapes.LogicalFolder,
  RestoreAndRemoveAssets: shapes.LifecycleResult,
  RevalidateMedia: assetViewShape,
  CreatePlaylist: shapes.PlaylistView,
  AddPlaylistItem: shapes.PlaylistView,
  RemovePlaylistItem: shapes.PlaylistView,
  ReorderPlaylist: shapes.PlaylistView,
  PlanExternalWorkspace: workspaceShapes.WorkspacePlan,
  ReleaseExternalWorkspace: workspaceShapes.WorkspaceView,
  ListExternalWorkspaces: workspaceShapes.WorkspaceViewList,
  ReviewExternalWorkspace: workspaceShapes.WorkspaceView,
  RecoverExternalWorkspace: workspaceShapes.WorkspaceView,
  ReprotectExternalWorkspace: workspaceShapes.WorkspaceView,
  LeaveExternalWorkspaceUnprotected: workspaceShapes.WorkspaceView,
  DiscoverRemovedProtectedMedia: shapes.AnyList,
  ListProtectedMediaDiscoveryLocations: shapes.AnyList,
  DiscoverMovedProtectedMediaInLocation: recoveryShapes.ScanResult,
  DiscoverMovedProtectedMediaOnAvailableDrives: recoveryShapes.ScanResult,
  DiscoverMovedProtectedMediaOnSelectedDrives: recoveryShapes.ScanResult,
  ImportDiscoveredProtectedMediaBatch: recoveryShapes.BatchResult,
};

export class DispatchError extends Error {
  readonly operation: string;
  readonly detail: WireMessage;
  constructor(operation: string, detail: WireMessage, text: string) {
    super(text);
    this.name = "DispatchError";
    this.operation = operation;
    this.detail = detail;
  }
  get key(): string {
    return this.detail.key ?? "";
  }
}

// The words the dispatch itself uses for these refusals, so the page says
// the same whether the refusal came from here or from the program.
export const refusals = {
  unknown: "localised action: unknown operation",
  count: "localised action: incorrect argument count",
  noBridge: "The window's connection to Zelvane is not available.",
} as const;

function fail(operation: string, text: string): DispatchError {
  return new DispatchError(operation, { text }, text);
}

const integerKinds = new Set(["int64", "uint64", "uint8"]);

// The JSON values of one call's arguments, in order; a whole number (by the
// table's parameter type) is checked for its range.
export function encodeArguments(operation: string, args: readonly unknown[], types: readonly string[] = []): unknown[] {
  return args.map((a, i) => {
    const kind = types[i] ?? "";
    if (integerKinds.has(kind)) {
      if (typeof a !== "number" || !Number.isSafeInteger(a)) {
        throw fail(operation, `${operation}: argument ${i + 1} must be a whole number`);
      }
      if ((kind === "uint64" || kind === "uint8") && a < 0) {
        throw fail(operation, `${operation}: argument ${i + 1} must not be negative`);
      }
      if (kind === "uint8" && a > 255) throw fail(operation, `${operation}: argument ${i + 1} must be at most 255`);
    }
    if (a === undefined) return null;
    return a;
  });
}

function shapedValue<N extends OperationName>(operation: N, reply: WireReply): Operations[N]["result"] {
  const shape = resultShapes[operation];
  const v = reply.value === undefined ? null : reply.value;
  return (shape ? applyShape(shape, v) : v) as Operations[N]["result"];
}

// A reply as the page reads it: the value, with its lists repaired, or a
// DispatchError for the reply's error.
export function readReply<N extends OperationName>(operation: N, reply: WireReply): Operations[N]["result"] {
  if (reply.error) {
    throw new DispatchError(operation, reply.error, errorMessageText(reply.error));
  }
  return shapedValue(operation, reply);
}

export class Client {
  constructor(private readonly table: Readonly<Record<string, OperationEntry>> | null = generatedTable) {}

  request<N extends OperationName>(operation: N, args: Operations[N]["args"]): BridgeRequest {
    let types: readonly string[] = [];
    if (this.table !== null) {
      const entry = this.table[operation];
      if (!entry) throw fail(operation, refusals.unknown);
      if (entry.arity !== args.length) throw fail(operation, refusals.count);
      types = entry.types;
    }
    return { target: "dispatch", method: operation, args: encodeArguments(operation, args, types) };
  }

  async call<N extends OperationName>(operation: N, ...args: Operations[N]["args"]): Promise<Operations[N]["result"]> {
    const b = bridge();
    if (!b) throw fail(operation, refusals.noBridge);
    const reply = await b.invoke(this.request(operation, args));
    return readReply(operation, reply);
  }

  // For operations whose error comes with a partial result (a batch that
  // did part of its work): both, instead of a throw.
  async callPartial<N extends OperationName>(
    operation: N,
    ...args: Operations[N]["args"]
  ): Promise<{ value: Operations[N]["result"]; error: DispatchError | null }> {
    const b = bridge();
    if (!b) throw fail(operation, refusals.noBridge);
    const reply = await b.invoke(this.request(operation, args));
    const value = shapedValue(operation, reply);
    if (!reply.error) return { value, error: null };
    return { value, error: new DispatchError(operation, reply.error, errorMessageText(reply.error)) };
  }

  // The page's two calls on the host itself, outside the dispatch.
  async host(target: "OpenHelpGuide" | "OpenSupportEmail", args: string[]): Promise<void> {
    const b = bridge();
    if (!b) throw fail(target, refusals.noBridge);
    const reply = await b.invoke({ target, method: target, args });
    if (reply.error) throw new DispatchError(target, reply.error, errorMessageText(reply.error));
  }
}

export const client = new Client();

// The text of any failure, for the place where the action was.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

// The program's own words for a failure, never shown as they are: for a page
// that tells one refusal from another by what the program said, or makes its
// own sentence of them.
export function programErrorText(e: unknown): string {
  if (e instanceof DispatchError) return e.detail.text ?? "";
  return errorText(e);
}

// The text of a refusal in a credential flow: only a keyed message reaches
// the user there (see keyedErrorText).
export function credentialErrorText(e: unknown): string {
  return keyedErrorText(e instanceof DispatchError ? e.detail : null);
}
