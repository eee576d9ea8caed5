// The lock actions, from the top bar, the settings and the keyboard. Each
// answers the text of its failure, or "" when it worked.
import { client, errorText } from "./client";
import { session } from "./session.svelte";

export async function lockNow(): Promise<string> {
  try {
    await client.call("Lock");
    // The phase event follows; the values go now, not a moment later.
    session.dropLibrary();
    return "";
  } catch (e) {
    return errorText(e);
  }
}

export async function bossKey(): Promise<string> {
  try {
    await client.call("BossKey");
    return "";
  } catch (e) {
    return errorText(e);
  }
}
