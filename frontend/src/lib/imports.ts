// A folder import from the page: the folder dialog, the long call, and the
// state the progress tray shows meanwhile.
import { client, errorText } from "./client";
import { formatCount } from "./format";
import { t } from "./messages";
import { session } from "./session.svelte";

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
  lib.importFolder = path;
  lib.importRunning = true;
  lib.importOutcome = "";
  lib.importProgress = null;
  try {
    const result = await client.call("ImportFolder", path);
    // A lock meanwhile dropped the values; nothing more to show then.
    if (session.library !== lib) return;
    const parts = [t.progress.done(formatCount(result.imported.length))];
    if (result.incomplete > 0) parts.push(t.progress.incomplete(formatCount(result.incomplete)));
    lib.importOutcome = parts.join(" ");
  } catch (e) {
    if (session.library !== lib) return;
    lib.importError = errorText(e);
  } finally {
    if (session.library === lib) {
      lib.importRunning = false;
      onDone();
    }
  }
}
