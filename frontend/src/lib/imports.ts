// A folder import from the page: the folder dialog, the long call, and the
// state the progress tray shows meanwhile.
import { client, errorText } from "./client";
import { formatCount, formatSizeProgress } from "./format";
import { t } from "./messages";
import { session } from "./session.svelte";
import type { ImportProgress, ImportResult, ScanReport } from "./types";

export async function importFolder(onDone: () => void): Promise<void> {
  const lib = session.library;
  lib.importError = "";
  let path = "";
  try {
    path = await client.call("ChooseMediaFolder");
  } catch (e) {
    lib.importError = errorText(e);
    return;
  }
  if (!path) return;
  await run(path, "", false, () => client.call("ImportFolder", path), onDone);
}

// A folder protected in place, as a task the tray can pause.
export async function protectFolder(path: string, mode: string, onDone: () => void): Promise<void> {
  await run(path, t.progress.protectTitle, true, () => client.call("ProtectFolder", path, mode), onDone);
}

// Chosen library items, as a task the tray can pause.
export async function protectItems(ids: string[], mode: string, onDone: () => void): Promise<void> {
  await run("", t.progress.protectItemsTitle, true, () => client.call("ProtectLibraryItems", ids, mode), onDone);
}

// New files waiting for review: the folder's own mode wins over the one
// asked for. More than one item goes as one batch of one location.
export async function protectPending(ids: string[], mode: string, onDone: () => void): Promise<void> {
  const [first] = ids;
  const call =
    ids.length === 1 && first !== undefined
      ? () => client.call("ProtectPendingMedia", first, mode)
      : () => client.call("ProtectPendingMediaBatch", ids, mode);
  await run("", t.progress.protectItemsTitle, true, call, onDone);
}

async function run(
  path: string,
  title: string,
  pausable: boolean,
  call: () => Promise<ImportResult>,
  onDone: () => void,
): Promise<void> {
  const lib = session.library;
  lib.importError = "";
  lib.importFolder = path;
  lib.importTitle = title;
  lib.importPausable = pausable;
  lib.importRunning = true;
  lib.importOutcome = "";
  lib.importProgress = null;
  try {
    const result = await call();
    // A lock meanwhile dropped the values; nothing more to show then.
    if (session.library !== lib) return;
    lib.importOutcome = importOutcomeText(result, pausable);
  } catch (e) {
    if (session.library !== lib) return;
    lib.importError = errorText(e);
  } finally {
    if (session.library === lib) {
      lib.importRunning = false;
      onDone();
      // Wherever the run started, the library list shows what it added.
      void session.refreshList();
    }
  }
}

// How far a running import is, from its progress records: the library
// lists its items only once every file is done, so the page says this
// meanwhile. Empty before the first file.
export function importingText(p: ImportProgress | null): string {
  if (!p || p.fileTotal <= 0) return "";
  const at = Math.min(p.fileTotal, Math.max(1, p.fileIndex, p.filesCompleted));
  return t.progress.importing(formatCount(at), formatCount(p.fileTotal));
}

// A file this small goes by too fast for its bytes to say anything: only
// the file count is shown for it.
export const bytesWorthShowing = 1024 * 1024;

export function importBytesText(p: ImportProgress | null): string {
  if (!p || p.bytesTotal < bytesWorthShowing) return "";
  return formatSizeProgress(p.bytesProcessed, p.bytesTotal);
}

// Check a folder's count: the media files it found, and whether some of
// them are still being written.
export function scanFound(scan: ScanReport): [string, boolean] {
  const media = scan.candidates.filter((c) => c.status === "supported_stable" || c.status === "supported_changing");
  return [formatCount(media.length), media.some((c) => c.status === "supported_changing")];
}

// The tray's closing line: what was imported or protected, then what was
// skipped for names that cannot be represented, what failed, what waits
// and whether the run paused.
export function importOutcomeText(result: ImportResult, pausable: boolean): string {
  const count = formatCount(result.imported.length);
  let first = pausable ? t.progress.protected(count) : t.progress.done(count);
  const skipped = result.scan?.invalidNames ?? 0;
  if (skipped > 0) first = first.replace(/\.$/, "") + "; " + t.progress.skippedNames(formatCount(skipped));
  const parts = [first];
  if (result.failures.length > 0) parts.push(t.progress.failed(formatCount(result.failures.length)));
  if (result.incomplete > 0) parts.push(t.progress.incomplete(formatCount(result.incomplete)));
  if (result.taskState === "paused") parts.push(t.progress.paused);
  return parts.join(" ");
}
