// What the page does to one item beyond looking at it: restore it to a
// plain file, take it out of the library, or delete it for good. Each
// returns the text to show: "" when it went through.
import { client, errorText } from "./client";
import { codeText } from "./codetexts";
import { formatCount } from "./format";
import { t } from "./messages";
import { session } from "./session.svelte";
import type { FolderRestoreResult, LifecycleResult } from "./types";

// A batch answers with its failures beside its error; the page names the
// first failure's code, which says why.
async function batch(op: "RestoreAndRemoveAssets" | "HardDeleteAssets", id: string): Promise<string> {
  const { value, error } = await client.callPartial(op, [id]);
  if (!error) return "";
  const code = (value as LifecycleResult | null)?.failed?.[0]?.errorCode;
  return code ? `${error.message} ${codeText("lifecycle", code)}` : error.message;
}

async function guarded(work: () => Promise<string>): Promise<string> {
  const lib = session.library;
  try {
    return await work();
  } catch (e) {
    return session.library === lib ? errorText(e) : "";
  }
}

// A restore shown in the tray: its "restore-progress" events fill it
// meanwhile, and work answers the outcome's text. The error's text, or ""
// when it succeeded (or the library was locked meanwhile).
async function trayRestore(name: string, work: () => Promise<string>): Promise<string> {
  const lib = session.library;
  const r = lib.restore;
  r.running = true;
  r.name = name;
  r.progress = null;
  r.outcome = "";
  r.error = "";
  try {
    r.outcome = await work();
    return "";
  } catch (e) {
    if (session.library !== lib) return "";
    r.error = errorText(e);
    r.outcome = "";
    return r.error;
  } finally {
    r.running = false;
  }
}

// The restore holds the operation slot.
export function restoreItem(id: string, name: string, remove: boolean): Promise<string> {
  return trayRestore(name, async () => {
    if (!remove) return t.lifecycle.restoredTo(await client.call("RestoreAsset", id));
    const why = await batch("RestoreAndRemoveAssets", id);
    if (why) throw new Error(why);
    return t.lifecycle.restoredRemoved(name);
  });
}

// A folder restored at once, under the operation slot, outside the queue,
// shown as a single item's restore is.
export function restoreFolderNow(rootId: string, name: string): Promise<string> {
  return trayRestore(name, async () => {
    const { value, error } = await client.callPartial("RestoreFolder", rootId);
    if (error) throw new Error(error.message);
    const done = value as FolderRestoreResult;
    const items = (n: number) => t.library.count(formatCount(n));
    return done.unresolved > 0
      ? t.storage.restoredPartly(items(done.restored), items(done.unresolved))
      : t.storage.restoredNow(items(done.restored));
  });
}

export function hideItem(id: string): Promise<string> {
  return guarded(async () => {
    await client.call("HideAsset", id);
    return "";
  });
}

export function deleteItem(id: string): Promise<string> {
  return guarded(() => batch("HardDeleteAssets", id));
}

export function updateTags(id: string, text: string): Promise<string> {
  return guarded(async () => {
    await client.call("UpdateTags", id, text);
    return "";
  });
}

export function updateRating(id: string, rating: number): Promise<string> {
  return guarded(async () => {
    await client.call("UpdateRating", id, rating);
    return "";
  });
}

export function exclusionCount(n: number): string {
  return t.lifecycle.excludedCount(formatCount(n));
}
