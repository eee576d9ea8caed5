// The page's state of the session: the authentication phase as the host
// last sent it, and every value of the library that the pages hold. The
// library values live here and nowhere else, so that a lock can drop all of
// them at once: a "security-lock" event, any phase other than "unlocked",
// or the Lock button empties them before the lock screen shows. Nothing
// here is ever written to localStorage, sessionStorage or IndexedDB.
import { client, errorText } from "./client";
import { pageSize, Results, type Search } from "./results.svelte";
import type {
  AssetView,
  AuthenticationState,
  FolderView,
  ImportProgress,
  ExclusionView,
  PlaylistView,
  RestoreProgress,
  SearchRequest,
  SmartCollectionView,
  TagView,
  TaskView,
} from "./types";

export type View =
  | "library"
  | "playlists"
  | "tags"
  | "folders"
  | "storage"
  | "workspaces"
  | "recovery"
  | "keys"
  | "sharedVault"
  | "devices"
  | "server"
  | "networkservers"
  | "settings";

export interface LibraryValues {
  // The search as the user set it (its result is the session's `results`).
  query: SearchRequest;
  selected: AssetView | null;
  tasks: TaskView[];
  folders: string[];
  roots: FolderView[];
  // The playlists as last read, and which one the page shows.
  playlists: PlaylistView[];
  playlistId: string;
  tagList: TagView[];
  collections: SmartCollectionView[];
  exclusions: ExclusionView[];
  // The restore that holds the operation slot, as the tray shows it.
  restore: { running: boolean; name: string; progress: RestoreProgress | null; outcome: string; error: string };
  importProgress: ImportProgress | null;
  importFolder: string;
  // The tray's heading for the run ("" for an import) and whether the run
  // keeps a task, so it can be paused.
  importTitle: string;
  importPausable: boolean;
  importRunning: boolean;
  importOutcome: string;
  importError: string;
  scope: "FULL" | "FAMILY";
}

export function defaultQuery(): SearchRequest {
  return { version: 1, text: "", sortField: "date_added", sortDirection: "desc", mediaType: "", availability: "" };
}

export function emptyLibrary(): LibraryValues {
  return {
    query: defaultQuery(),
    selected: null,
    tasks: [],
    folders: [],
    roots: [],
    playlists: [],
    playlistId: "",
    tagList: [],
    collections: [],
    exclusions: [],
    restore: { running: false, name: "", progress: null, outcome: "", error: "" },
    importProgress: null,
    importFolder: "",
    importTitle: "",
    importPausable: false,
    importRunning: false,
    importOutcome: "",
    importError: "",
    scope: "FULL",
  };
}

export class Session {
  auth = $state<AuthenticationState | null>(null);
  lockReason = $state("");
  // Why the phase could not be read at all (the program did not answer).
  startError = $state("");
  view = $state<View>("library");
  // How the library shows its items; kept while the user visits other
  // sections.
  layout = $state<"list" | "grid">("list");
  library = $state<LibraryValues>(emptyLibrary());
  // What the page tells once the library opened: where the new recovery
  // file went, or that the recovery file opened it.
  notice = $state<{ kind: "created" | "recovered"; path: string } | null>(null);
  // When the user last submitted a credential (performance.now()), for the
  // start-up timing the program records.
  submittedAt = 0;
  readonly results: Results;
  private dropHooks = new Set<() => void>();

  constructor(search: Search) {
    this.results = new Results(search);
  }

  // The library changed under the list (a protection, a restore, a root
  // that came or went): the same search again, and the open item as it now
  // is, or closed when it left the list. A newer search that started
  // meanwhile (the list is empty until its page comes) decides instead: the
  // open item is not closed for missing from a list that is not there.
  async refreshList(): Promise<void> {
    const lib = this.library;
    const current = await this.results.refresh(lib.query);
    if (!current || this.library !== lib || !lib.selected || this.results.error) return;
    const again = this.results.find(lib.selected.id);
    if (again) lib.selected = again;
    else if (this.results.total <= pageSize) lib.selected = null;
  }

  get phase(): string {
    return this.auth?.phase ?? "locked";
  }

  get unlocked(): boolean {
    return this.auth?.phase === "unlocked";
  }

  // Asks the program for the phase, as the page starts or tries again.
  async refreshAuthentication(): Promise<void> {
    try {
      this.applyAuthentication(await client.call("GetAuthenticationState"));
    } catch (e) {
      this.startError = errorText(e);
    }
  }

  applyAuthentication(s: AuthenticationState): void {
    this.auth = s;
    this.startError = "";
    if (s.phase !== "unlocked") this.dropLibrary();
    else {
      this.lockReason = "";
      this.library.scope = s.scope ?? "FULL";
    }
  }

  // The library was locked by the program (idle, boss key, system lock):
  // back to the lock screen at once, before the phase event arrives.
  securityLock(reason: string): void {
    this.lockReason = reason;
    const prior = this.auth;
    this.auth = {
      phase: "locked",
      hasProfile: true,
      version: prior?.version ?? "",
      milestone: prior?.milestone ?? "",
    };
    this.dropLibrary();
  }

  // Empties every library value; components that keep a value of their own
  // register a hook that empties it too.
  dropLibrary(): void {
    this.library = emptyLibrary();
    this.results.clear();
    this.view = "library";
    this.notice = null;
    for (const hook of this.dropHooks) hook();
  }

  onDrop(hook: () => void): () => void {
    this.dropHooks.add(hook);
    return () => this.dropHooks.delete(hook);
  }
}

export const session = new Session((request) => client.call("SearchAssets", request));
