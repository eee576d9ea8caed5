// The Shared Vault by exchanged files, in two program windows, each with a
// library of its own: the five files go through a folder of the test as a
// USB stick would, every dialog answered through the test switch. The
// joiner's window is locked after it read the offer and reads it again,
// getting the same code and the same response bytes.
import { readFileSync } from "node:fs";
import { join } from "node:path";

export function sharedVaultFileTests(h) {
  const { css, check, press, visible, textOf, waitFor, queueDialog, createLibrary, secondWorld, lock, unlock, password, pageText } = h;

  return {
    async shared_vault_by_files(w) {
      const host = w.d;
      const stick = join(w.home, "stick");
      const file = (name) => join(stick, name);
      await createLibrary(w);
      const j = await secondWorld(`${w.name}-joiner`);
      try {
        const joiner = j.d;
        await createLibrary(j);

        // 1: the host's offer and its passphrase, shown once.
        await press(host, "[data-testid=nav-sharedVault]");
        const create = await visible(host, "[data-testid=vault-files-create]");
        await (await create.findElement(css("input[name=files-password]"))).sendKeys(password);
        await queueDialog(host, file("Shared-Vault-Offer.zlvvaultoffer"));
        await (await create.findElement(css("button[type=submit]"))).click();
        const passphrase = await textOf(host, "[data-testid=vault-files-passphrase]", 60000);
        check(/^([0-9A-Z]{4}-){6}[0-9A-Z]{2}$/.test(passphrase), `a grouped passphrase: ${passphrase}`);
        check((await textOf(host, "[data-testid=vault-files-host-note]")).includes("Shared-Vault-Offer"), "the offer saved");
        await w.screenshot("vault-files-offer");

        // 2: the joiner types it in lower case; the page upper-cases it.
        const readOffer = async (response) => {
          await press(joiner, "[data-testid=nav-sharedVault]");
          const form = await visible(joiner, "[data-testid=vault-files-join-form]");
          await (await form.findElement(css("input[name=files-passphrase]"))).sendKeys(passphrase.toLowerCase());
          await queueDialog(joiner, file("Shared-Vault-Offer.zlvvaultoffer"));
          await queueDialog(joiner, file(response));
          await (await form.findElement(css("button[type=submit]"))).click();
          await waitFor(joiner, "the response saved", async () =>
            (await textOf(joiner, "[data-testid=vault-files-join-note]", 60000)).includes(response), 60000);
          return textOf(joiner, "[data-testid=vault-files-join-code]");
        };
        const code = await readOffer("Shared-Vault-Response.zlvvaultresponse");
        check(/^[0-9]{4} [0-9]{4}$/.test(code), `an eight-digit code: ${code}`);
        await j.screenshot("vault-files-join-compare");
        // Locked and opened again: the page forgot the offer, so the same
        // offer is read again with the same passphrase.
        await lock(joiner);
        await unlock(joiner, password);
        await visible(joiner, "[data-testid=items]", 60000);
        const again = await readOffer("Shared-Vault-Response-2.zlvvaultresponse");
        check(again === code, `the same code after the lock: ${again} and ${code}`);
        check(readFileSync(file("Shared-Vault-Response.zlvvaultresponse")).equals(
          readFileSync(file("Shared-Vault-Response-2.zlvvaultresponse"))), "the same response bytes");

        // 3: the host reads the response and shows the same code.
        await queueDialog(host, file("Shared-Vault-Response-2.zlvvaultresponse"));
        await press(host, "[data-testid=vault-files-read-response]");
        const hostCode = await textOf(host, "[data-testid=vault-files-host-code]", 60000);
        check(hostCode === code, `both show the same code: ${hostCode} and ${code}`);
        check((await host.findElements(css("[data-testid=vault-files-passphrase]"))).length === 0, "the passphrase is gone");
        await w.screenshot("vault-files-host-compare");

        // 4: the joiner confirms.
        await queueDialog(joiner, file("Shared-Vault-Confirmation.zlvvaultconfirm"));
        await press(joiner, "[data-testid=vault-files-join-match]");
        await waitFor(joiner, "the confirmation saved", async () =>
          (await textOf(joiner, "[data-testid=vault-files-join-note]")).includes("Confirmation"), 60000);

        // 5, 6, 7: the host reads it, confirms and saves the package.
        await queueDialog(host, file("Shared-Vault-Confirmation.zlvvaultconfirm"));
        await press(host, "[data-testid=vault-files-read-confirmation]");
        await visible(host, "[data-testid=vault-files-host-confirm]", 60000);
        await w.screenshot("vault-files-host-confirm");
        await queueDialog(host, file("Shared-Vault-Package.zlvvaultcomplete"));
        await press(host, "[data-testid=vault-files-host-confirm]");
        await waitFor(host, "the package saved", async () =>
          (await textOf(host, "[data-testid=vault-files-host-note]")).includes("Package"), 60000);

        // 8: the joiner merges and saves the completion.
        await queueDialog(joiner, file("Shared-Vault-Package.zlvvaultcomplete"));
        await queueDialog(joiner, file("Shared-Vault-Complete.zlvvaultcomplete"));
        await press(joiner, "[data-testid=vault-files-read-package]");
        const joined = await textOf(joiner, "[data-testid=vault-files-join-summary]", 60000);
        const jm = /(\d+) keys received, (\d+) vault keys/.exec(joined);
        check(jm && Number(jm[1]) >= 1 && Number(jm[2]) > Number(jm[1]), `the joiner's summary: ${joined}`);
        await j.screenshot("vault-files-join-summary");

        // 9: the host merges the joiner's ring.
        await queueDialog(host, file("Shared-Vault-Complete.zlvvaultcomplete"));
        await press(host, "[data-testid=vault-files-read-completion]");
        const hosted = await textOf(host, "[data-testid=vault-files-host-summary]", 60000);
        const hm = /(\d+) keys received, (\d+) vault keys/.exec(hosted);
        check(hm && hm[1] === "0" && hm[2] === jm[2], `the host's summary: ${hosted}`);
        await w.screenshot("vault-files-host-summary");

        for (const d of [host, joiner]) {
          const text = await pageText(d);
          check(!text.includes(password), "the password is nowhere in the page");
          check(!text.includes(passphrase), "the passphrase is nowhere in the page any more");
        }
      } finally {
        await j.stop();
      }
    },
  };
}
