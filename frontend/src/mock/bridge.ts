// A stand-in for the window's bridge while the page is developed in a
// browser (vite --mode mock). It answers the operations the pages use from
// memory and sends the events the program would send. The program's build
// never includes it.
import { setBridge, type Bridge, type BridgeRequest, type WireReply } from "../lib/bridge";
import type { AssetView, AuthenticationState, ImportProgress, SearchRequest, TaskView } from "../lib/types";

const params = new URLSearchParams(location.search);
const itemCount = Number(params.get("items") ?? "2500");
let eulaAccepted = params.get("eula") !== "required";
let hasProfile = params.get("profile") !== "none";
let password = "correct horse";
let minutes = 30;
let diagnostics = false;
let family = false;
const folders: string[] = ["/home/user/Videos"];
const tasks: TaskView[] = [];
const listeners = new Map<string, Set<(payload: unknown) => void>>();

const kinds = ["video", "audio", "image", "book"];
const words = ["Harbour", "Evening", "Lantern", "Meadow", "Granite", "Orchard", "Willow", "Summit", "Delta", "Ember"];
let items: AssetView[] = [];
function makeItems(n: number, start = 0): AssetView[] {
  const out: AssetView[] = [];
  for (let i = start; i < start + n; i++) {
    const kind = kinds[i % kinds.length]!;
    const name = `${words[i % words.length]} ${words[(i * 7) % words.length]} ${i + 1}.${kind === "video" ? "mp4" : kind === "audio" ? "flac" : kind === "image" ? "jpg" : "epub"}`;
    out.push({
      id: `asset-${i}`,
      name,
      relativePath: `Collection ${1 + (i % 12)}\\${name}`,
      mimeType: `${kind}/x-mock`,
      mediaType: kind,
      container: kind === "video" ? "mp4" : "",
      videoCodec: kind === "video" ? "h264" : "",
      audioCodec: kind === "video" || kind === "audio" ? "aac" : "",
      durationMs: kind === "video" || kind === "audio" ? 30_000 + ((i * 9973) % 5_400_000) : 0,
      width: kind === "video" || kind === "image" ? 1920 : 0,
      height: kind === "video" || kind === "image" ? 1080 : 0,
      plaintextSize: 1000 + ((i * 7919) % 4_000_000_000),
      tags: i % 5 === 0 ? ["favourite"] : [],
      tagIds: [],
      state: "protected",
      storageRootId: "root-1",
      protectionMode: "secure",
      protected: true,
      available: i % 97 !== 0,
      createdUnixMs: Date.UTC(2026, 0, 1) + i * 3_600_000,
      rating: i % 6,
      lastPlayedUnixMs: 0,
      resumePositionMs: 0,
      completed: false,
      familyVisible: i % 3 === 0,
    });
  }
  return out;
}

let auth: AuthenticationState = {
  phase: "locked",
  hasProfile,
  version: "0.38.1-quarn42a",
  milestone: "QUARN 42A",
};

function emit(name: string, payload: unknown) {
  for (const l of listeners.get(name) ?? []) l(structuredClone(payload));
}

function setAuth(phase: AuthenticationState["phase"], extra: Partial<AuthenticationState> = {}) {
  auth = { phase, hasProfile, version: auth.version, milestone: auth.milestone, ...extra };
  emit("authentication-state", auth);
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));
const locked = { text: "library: profile is locked", key: "errors.manage_media.library_profile_is_locked" };

async function open(scope: "FULL" | "FAMILY") {
  setAuth("opening", { progress: "Opening your private library…" });
  await sleep(400);
  if (items.length === 0) items = makeItems(itemCount);
  setAuth("unlocked", { scope });
}

// The last search's sorted matches, so that paging through them is cheap
// (the program pages a result the same way).
let cached: { key: string; found: AssetView[]; size: number } | null = null;

function search(q: SearchRequest) {
  const offset = q.offset ?? 0;
  const cacheKey = JSON.stringify({ ...q, offset: 0, limit: 0 });
  if (cached && cached.key === cacheKey && cached.size === items.length) {
    return { items: cached.found.slice(offset, offset + (q.limit || 200)), total: cached.found.length };
  }
  const text = (q.text ?? "").trim().toLowerCase();
  let found = items.filter(
    (v) =>
      (!text || v.name.toLowerCase().includes(text) || v.tags.some((t) => t.includes(text))) &&
      (!q.mediaType || v.mediaType === q.mediaType) &&
      (q.availability === "unavailable" ? !v.available : v.available) &&
      (!family || v.familyVisible),
  );
  const field = q.sortField ?? "date_added";
  const key = (v: AssetView): number | string =>
    field === "name"
      ? v.name.toLowerCase()
      : field === "size"
        ? v.plaintextSize
        : field === "duration"
          ? v.durationMs
          : field === "rating"
            ? v.rating
            : v.createdUnixMs;
  found = [...found].sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
  if ((q.sortDirection ?? (field === "name" ? "asc" : "desc")) === "desc") found.reverse();
  cached = { key: cacheKey, found, size: items.length };
  return { items: found.slice(offset, offset + (q.limit || 200)), total: found.length };
}

let cancelImport = false;
async function importFolder(path: string) {
  cancelImport = false;
  const total = 12;
  const added = makeItems(total, items.length);
  for (let i = 0; i < total; i++) {
    if (cancelImport) throw { text: "operation cancelled" };
    for (const phase of ["encrypting", "verifying"]) {
      const p: ImportProgress = {
        phase,
        detail: phase === "encrypting" ? "Encrypting" : "Verifying",
        currentName: added[i]!.name,
        fileIndex: i + 1,
        fileTotal: total,
        filesCompleted: i,
        bytesProcessed: 0,
        bytesTotal: added[i]!.plaintextSize,
        overallProcessed: i * 2 + (phase === "verifying" ? 1 : 0),
        overallTotal: total * 2,
      };
      emit("import-progress", p);
      await sleep(250);
    }
  }
  items.push(...added);
  if (!folders.includes(path)) folders.push(path);
  return { imported: added, failures: null, incomplete: 0, scan: {} };
}

const handlers: Record<string, (...args: never[]) => unknown> = {
  GetAuthenticationState: () => auth,
  RetryStartup: () => auth,
  GetEULAState: () => ({
    required: !eulaAccepted,
    accepted: eulaAccepted,
    documentId: "ZV-LEG-001",
    documentVersion: "1.1",
    internalVersion: "0.38.1-quarn42a",
    buildCommit: "mock",
    content: "# Licence agreement\n\nDocument ZV-LEG-001, version 1.1\n\n## 1. Use\n\nThis is placeholder text for the development mock.\n\n- One point\n- Another point",
  }),
  AcceptEULA: () => {
    eulaAccepted = true;
    return handlers.GetEULAState!();
  },
  DeclineEULA: () => null,
  ChooseRecoveryDestination: () => "/home/user/Documents/Zelvane-Recovery.zlvrecovery",
  ChooseRecoveryFile: () => "/home/user/Documents/Zelvane-Recovery.zlvrecovery",
  ChooseMediaFolder: () => "/home/user/Pictures/Holiday",
  CreateProfile: async (pw: string) => {
    setAuth("authenticating", { hasProfile: false });
    await sleep(300);
    password = pw;
    hasProfile = true;
    await open("FULL");
    return { hasProfile: true, unlocked: true, scope: "FULL" };
  },
  Unlock: async (pw: string) => {
    setAuth("authenticating");
    await sleep(300);
    if (pw !== password && pw !== "family") {
      setAuth("locked", { error: "The password was not accepted." });
      throw { text: "profile: authentication failed" };
    }
    family = pw === "family";
    await open(family ? "FAMILY" : "FULL");
    return { hasProfile: true, unlocked: true, scope: family ? "FAMILY" : "FULL" };
  },
  Recover: async () => {
    setAuth("authenticating");
    await sleep(300);
    await open("FULL");
    return { hasProfile: true, unlocked: true, scope: "FULL" };
  },
  Lock: () => {
    setAuth("locked");
    return null;
  },
  BossKey: () => {
    emit("security-lock", "BossKey");
    setAuth("locked");
    return null;
  },
  RecordUserActivity: () => null,
  NotifyStartupInteractive: () => null,
  SearchAssets: (q: SearchRequest) => search(q),
  ImportFolder: (path: string) => importFolder(path),
  CancelCurrentOperation: () => {
    cancelImport = true;
    return null;
  },
  PauseCurrentOperation: () => {
    throw { text: "there is no pausable protection operation running" };
  },
  ListOperationTasks: () => tasks,
  ListMonitoredFolders: () => folders,
  ListLibraryFolders: () =>
    folders.map((f, i) => ({
      id: `root-${i}`,
      path: f,
      currentPath: f,
      originalPath: f,
      status: "active",
      availabilityReason: i === 1 ? "drive_missing" : "",
      folderAvailable: i !== 1,
      driveAvailable: i !== 1,
      protectedPlayable: 100 + i,
    })),
  AddMonitoredFolder: (p: string) => {
    folders.push(p);
    return null;
  },
  RemoveMonitoredFolder: (p: string) => {
    folders.splice(folders.indexOf(p), 1);
    return null;
  },
  GetAutomaticLockSettings: () => ({ minutes }),
  SetAutomaticLockMinutes: (m: number) => {
    if (m < 1 || m > 999) throw { text: "library: automatic lock duration must be between 1 and 999 minutes" };
    minutes = m;
    return { minutes };
  },
  ChangePassword: (a: string, b: string) => {
    if (a !== password) throw { text: "profile: authentication failed" };
    password = b;
    return null;
  },
  GetRuntimeIdentity: () => ({ version: "0.38.1-quarn42a", buildCommit: "mock", runtimeMode: "desktop-gui" }),
  GetUpdateReminder: () => ({ show: true, escalated: false, version: "0.38.1-quarn42a", firstUsedUnixMs: 0, daysInUse: 9 }),
  DismissUpdateReminder: () => ({ show: false, escalated: false, version: "", firstUsedUnixMs: 0, daysInUse: 0 }),
  GetDeveloperDiagnosticsStatus: () => ({ enabled: diagnostics }),
  SetDeveloperDiagnosticsEnabled: (on: boolean) => {
    diagnostics = on;
    return { enabled: on };
  },
  ListDeveloperDiagnosticEvents: () => [{ category: "Startup", event: "Launch" }],
  ExportDeveloperDiagnostics: () => ({ path: "/home/user/diagnostics.jsonl" }),
  ClearDeveloperDiagnostics: () => null,
  GetFamilyLibrarySettings: () => ({ enabled: false }),
  SetFamilyLibraryPassword: () => ({ enabled: true }),
  DisableFamilyLibrary: () => null,
};

const fullOnly = new Set(["ImportFolder", "ChangePassword", "SetAutomaticLockMinutes", "ListMonitoredFolders"]);

const mock: Bridge = {
  async invoke(r: BridgeRequest): Promise<WireReply> {
    await sleep(20);
    if (r.target !== "dispatch") return { value: null, error: { text: `${r.target} is not available in the mock` } };
    const h = handlers[r.method];
    if (!h) return { value: null, error: { text: `${r.method}: unavailable` } };
    const gated = !["GetAuthenticationState", "GetEULAState", "AcceptEULA", "CreateProfile", "Unlock", "Recover", "RetryStartup"].includes(r.method) && !r.method.startsWith("Choose");
    if (gated && auth.phase !== "unlocked") return { value: null, error: locked };
    if (family && fullOnly.has(r.method)) return { value: null, error: { text: "library: this action requires Full Library access" } };
    try {
      return { value: structuredClone(await h(...((r.args ?? []) as never[]))) ?? null };
    } catch (e) {
      return { value: null, error: e as WireReply["error"] };
    }
  },
  on(name, handler) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name)!.add(handler);
    return () => listeners.get(name)?.delete(handler);
  },
};

setBridge(mock);
// Idle lock after 20 s in the mock, to see it happen.
if (params.has("idle")) {
  setInterval(() => {
    if (auth.phase === "unlocked") {
      emit("security-lock", "Inactivity");
      setAuth("locked");
    }
  }, Number(params.get("idle")) * 1000);
}
