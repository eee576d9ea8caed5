// End-to-end steps of the Settings page's background service section. The
// program's background host is pointed, through the test switch's places
// file, at folders of the test's own, the stand-in systemd and polkit on a
// private bus, and a launcher that declines every request (as a person who
// cancels the administrator's password prompt does): nothing of the
// machine's own services, units or accounts is touched.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

export function backgroundServiceTests(h) {
  const { css, check, press, visible, textOf, waitFor, createLibrary, lock, unlock, password, fakeSystemd } = h;

  // installed: a registration of the service already in the stand-in's
  // unit folder (stopped), as an earlier install leaves it.
  async function prepare(w, installed = false) {
    check(fakeSystemd, "the runner was given --fake-systemd");
    const host = join(w.root, "host");
    for (const sub of ["run", "etc", "lib", "units", "polkit", "programdata", "bootstrap", "state"]) {
      mkdirSync(join(host, sub), { recursive: true });
    }
    const fake = spawn(fakeSystemd, [join(host, "units"), join(host, "state")], { stdio: ["ignore", "pipe", "inherit"] });
    const bus = await new Promise((done, fail) => {
      const lines = createInterface({ input: fake.stdout });
      lines.once("line", done);
      fake.once("exit", (code) => fail(new Error(`the stand-in systemd ended (${code})`)));
    });
    w.cleanups.push(async () => {
      fake.kill("SIGTERM");
      await new Promise((r) => fake.once("exit", r));
    });
    if (installed) {
      writeFileSync(
        join(host, "units", "zelvane-host.service"),
        "[Unit]\nDescription=Zelvane background host\n\n[Service]\nType=notify\nUser=nobody\nExecStart=/bin/true --service\n",
      );
    }
    const launcher = join(host, "declining-launcher");
    writeFileSync(launcher, "#!/bin/sh\nexit 126\n");
    chmodSync(launcher, 0o755);
    const places = join(host, "places");
    writeFileSync(
      places,
      [
        `runtimeDir=${join(host, "run")}`,
        `sealPublicKey=${join(host, "etc", "host-seal.pub")}`,
        `sealPrivateKey=${join(host, "lib", "host-seal.key")}`,
        "serviceUser=nobody",
        `systemdBus=${bus}`,
        `unitDir=${join(host, "units")}`,
        `programDataDir=${join(host, "programdata")}`,
        `bootstrapDir=${join(host, "bootstrap")}`,
        `polkitActionsDir=${join(host, "polkit")}`,
        `loginDefs=${join(host, "login.defs")}`,
        `useradd=${join(host, "no-useradd")}`,
        `elevationLauncher=${launcher}`,
        "",
      ].join("\n"),
    );
    w.extraEnv.ZELVANE_TEST_HOST_PLACES = places;
  }

  const attr = async (d, selector, name) => (await visible(d, selector)).getAttribute(name);
  // The section's installation state as it stood when each of its errors
  // came up. A failed removal answers "REMOVE_ERROR", which the host's own
  // status never says (the service is still registered), and the section's
  // status read every 5 s replaces that answer at its next tick: a look
  // taken once the error shows can already come after that tick. An
  // operation's answer, its error and its state, reaches the page in one
  // update, which this sees whole.
  const recordAnswers = (d) =>
    d.executeScript(() => {
      const seen = (window.__zelvaneBgAnswers = []);
      const section = document.querySelector("[data-testid=background-service]");
      new MutationObserver(() => {
        const error = section.querySelector("[data-testid=bg-error]")?.textContent ?? "";
        if (error && seen.at(-1)?.error !== error) {
          seen.push({ error, state: section.querySelector("[data-testid=bg-installation]")?.dataset.state });
        }
      }).observe(section, { subtree: true, childList: true, attributes: true, characterData: true });
    });
  const stateWhenShown = async (d, pattern) =>
    (await d.executeScript(() => window.__zelvaneBgAnswers)).findLast((a) => pattern.test(a.error))?.state;
  const show = async (d, selector) =>
    d.executeScript("arguments[0].scrollIntoView({ block: 'start' })", await visible(d, selector));

  async function background_service_section(w) {
    const d = w.d;
    await createLibrary(w);
    await press(d, "[data-testid=nav-settings]");
    await visible(d, "[data-testid=background-service]");
    // The status: the service manager knows no such unit.
    await waitFor(d, "the installation", async () => (await attr(d, "[data-testid=bg-installation]", "data-state")) === "NOT_INSTALLED");
    check((await attr(d, "[data-testid=bg-mode]", "data-mode")) === "OFF", "the mode reads Off");
    check(/administrator/.test(await textOf(d, "[data-testid=bg-admin]")), "the section says a password is asked");
    await show(d, "[data-testid=background-service]");
    await w.screenshot("background-service-status");

    // A declined password prompt: the install says so where it was asked,
    // and the service stays uninstalled.
    await press(d, "[data-testid=bg-install]");
    const error = await textOf(d, "[data-testid=bg-error]", 90000);
    check(/elevation was cancelled or failed/i.test(error), `the install's error: ${error}`);
    check((await attr(d, "[data-testid=bg-installation]", "data-state")) === "NOT_INSTALLED", "still not installed");
    // The operation's report: its diagnostic id and the stage it ended at.
    check(/^25p-[0-9a-f]+$/.test(await textOf(d, "[data-testid=bg-diagnostic-id]")), "the diagnostic id is shown");
    check((await textOf(d, "[data-testid=bg-failure-stage]")) === "elevation_launch", "the failing stage is named");
    await show(d, "[data-testid=background-service]");
    await w.screenshot("background-service-install-refused");

    // From the lock screen nothing is installed; after the unlock the page
    // reads the status again.
    await lock(d);
    await unlock(d, password);
    await visible(d, "[data-testid=items]", 60000);
    await press(d, "[data-testid=nav-settings]");
    await waitFor(d, "the status again", async () => (await attr(d, "[data-testid=bg-mode]", "data-mode")) === "OFF");
    check((await d.findElements(css("[data-testid=bg-remove]"))).length === 0, "nothing installed: no removal offered");
  }
  background_service_section.prepare = (w) => prepare(w);

  async function background_service_modes_and_removal(w) {
    const d = w.d;
    await createLibrary(w);
    await press(d, "[data-testid=nav-settings]");
    await waitFor(d, "the registration is seen", async () =>
      (await attr(d, "[data-testid=bg-installation]", "data-state")) === "INSTALLED_STOPPED_OR_DISABLED",
    );
    check((await d.findElements(css("[data-testid=bg-install]"))).length === 0, "no install offered once installed");
    await press(d, "[data-testid=bg-mode-ALWAYS_ON]");
    await show(d, "[data-testid=background-service]");
    await w.screenshot("background-service-installed");

    // A mode change whose password prompt is declined ends with the
    // stage's error, and the mode stays as it was.
    await press(d, "[data-testid=bg-set-mode]");
    const modeError = await textOf(d, "[data-testid=bg-error]", 120000);
    check(/approval was cancelled or failed/.test(modeError), `the mode change's error: ${modeError}`);
    check((await attr(d, "[data-testid=bg-mode]", "data-mode")) === "OFF", "the mode is still Off");
    await show(d, "[data-testid=background-service]");
    await w.screenshot("background-service-mode-declined");

    // Removal asks first; cancelling changes nothing.
    await press(d, "[data-testid=bg-remove]");
    await visible(d, "[data-testid=bg-remove-confirm]");
    await w.screenshot("background-service-remove-confirmation");
    await press(d, "[data-testid=bg-remove-cancel]");
    check((await d.findElements(css("[data-testid=bg-remove-confirm]"))).length === 0, "the confirmation closed");
    await press(d, "[data-testid=bg-remove]");
    await recordAnswers(d);
    await press(d, "[data-testid=bg-remove-confirm]");
    const removeError = await textOf(d, "[data-testid=bg-error]", 120000);
    const removal = /removal elevation was cancelled or failed/i;
    check(removal.test(removeError), `the removal's error: ${removeError}`);
    // Nothing was removed: the removal's answer said so, and the removal is
    // offered again, an install is not.
    const answered = await stateWhenShown(d, removal);
    check(answered === "REMOVE_ERROR", `the removal did not finish (the section said ${answered})`);
    check((await d.findElements(css("[data-testid=bg-install]"))).length === 0, "no install offered");
    await visible(d, "[data-testid=bg-remove]");
    await show(d, "[data-testid=background-service]");
    await w.screenshot("background-service-remove-declined");
  }
  background_service_modes_and_removal.prepare = (w) => prepare(w, true);

  return { background_service_section, background_service_modes_and_removal };
}
