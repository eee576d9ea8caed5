// Loads the web client's scripts as the page does, into one vm context
// with a happy-dom document, and hands back their globals.
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { Window } from "happy-dom";

export const webDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "..", "web");

export function loadClient() {
  const window = new Window({ url: "https://zelvane.test/" });
  const errors = [];
  const context = vm.createContext({
    document: window.document,
    console: { error: (...a) => errors.push(a.join(" ")), log: () => {} },
    crypto: globalThis.crypto,
    Intl,
  });
  for (const name of ["localisation.js", "english.js", "app.js"]) {
    vm.runInContext(readFileSync(join(webDir, name), "utf8"), context, { filename: name });
  }
  return {
    window,
    errors,
    L: context.ZelvaneLocalisation,
    EN: context.ZelvaneEnglish,
    C: context.ZelvaneWebClient,
  };
}
