// End-to-end steps of the Server page's network sections inside the LAN
// namespace (see server.mjs): a stand-in firewalld and NetworkManager on a
// private D-Bus daemon answer for the system bus, and the test's own home
// holds the browser certificate databases (the shared NSS one and a
// Firefox profile's). The firewall is checked and repaired, the network is
// trusted after its preview, trusted browser access is set up, and the
// operational status follows each step. Nothing of the machine's own
// firewall or certificates is touched, and no packet leaves the namespace.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

export function serverNetworkTests(h) {
  const { css, check, press, visible, textOf, waitFor, createLibrary, fakeFirewall } = h;
  const lan = process.env.ZELVANE_NETNS_LAN_ADDRESS;

  const attr = async (d, selector, name) => (await visible(d, selector)).getAttribute(name);
  const certutil = (args) => spawnSync("certutil", args, { encoding: "utf8" });

  // The stand-in bus before the program starts; its address becomes the
  // program's system bus.
  async function prepare(w) {
    check(fakeFirewall, "the runner was given --fake-firewall");
    check(certutil(["-H"]).error === undefined, "certutil is installed (libnss3-tools)");
    const fake = spawn(fakeFirewall, ["zvlan0", "Lounge wired"], { stdio: ["ignore", "pipe", "inherit"] });
    const address = await new Promise((done, fail) => {
      const lines = createInterface({ input: fake.stdout });
      lines.once("line", done);
      fake.once("exit", (code) => fail(new Error(`the stand-in firewall ended (${code})`)));
    });
    w.cleanups.push(async () => {
      fake.kill("SIGTERM");
      await new Promise((r) => fake.once("exit", r));
    });
    w.extraEnv.DBUS_SYSTEM_BUS_ADDRESS = address;
    // A Firefox profile with its own database beside the shared one.
    const firefox = join(w.home, ".mozilla", "firefox");
    w.firefoxProfile = join(firefox, "p1.default");
    mkdirSync(w.firefoxProfile, { recursive: true });
    writeFileSync(join(firefox, "profiles.ini"), "[Profile0]\nName=default\nIsRelative=1\nPath=p1.default\n");
    const made = certutil(["-N", "--empty-password", "-d", `sql:${w.firefoxProfile}`]);
    check(made.status === 0, `the Firefox profile's database is made: ${made.stderr}`);
  }

  const stateOf = (d) => attr(d, "[data-testid=server-state]", "data-state");
  const operationalOf = (d) => attr(d, "[data-testid=server-operational-state]", "data-state");
  const blockerOf = async (d) =>
    (await d.findElements(css("[data-testid=server-operational-blocker]"))).length
      ? attr(d, "[data-testid=server-operational-blocker]", "data-category")
      : "";
  const categoryOf = (d) => attr(d, "[data-testid=network-category]", "data-category");
  // Brings a section to the top of the page before a screenshot, again
  // after the server's status poll may have grown the cards above it.
  const show = async (d, selector) => {
    const scroll = async () =>
      d.executeScript("arguments[0].scrollIntoView({ block: 'start' })", await visible(d, selector));
    await scroll();
    await new Promise((r) => setTimeout(r, 2500));
    await scroll();
  };

  async function server_network_and_browser_trust(w) {
    check(lan, "the runner is inside the LAN namespace (ZELVANE_NETNS_LAN_ADDRESS)");
    const d = w.d;
    await createLibrary(w);
    await press(d, "[data-testid=nav-server]");
    await waitFor(d, "the server's state", async () => (await stateOf(d)) === "Off");

    // Off: nothing works yet, the rules are missing, the network is public.
    await waitFor(d, "the operational status", async () => (await operationalOf(d)) === "not_working");
    check((await blockerOf(d)) === "server_disabled", "the server being off is what blocks");
    await waitFor(d, "the firewall check", async () => (await attr(d, "[data-testid=firewall-state]", "data-needs-repair")) === "true");
    check((await categoryOf(d)) === "public", "the network reads public");
    check(/Lounge wired/.test(await textOf(d, "[data-testid=network-category]")), "NetworkManager's connection names it");
    await waitFor(d, "browser trust", async () => (await attr(d, "[data-testid=browser-trust-state]", "data-state")) === "not_configured");
    await show(d, "[data-testid=server-operational]");
    await w.screenshot("network-off");

    // Running: healthy through the real probe, but the rules are missing.
    await press(d, "[data-testid=server-start]");
    await waitFor(d, "the server running", async () => (await stateOf(d)) === "Running", 30000);
    await waitFor(d, "the rules named as the blocker", async () => (await blockerOf(d)) === "firewall_rules_incorrect", 30000);
    check((await operationalOf(d)) === "degraded", "degraded while the rules are missing");
    await show(d, "[data-testid=server-operational]");
    await w.screenshot("network-running-rules-missing");

    // Repaired: working.
    await press(d, "[data-testid=firewall-repair]");
    await visible(d, "[data-testid=firewall-note]", 30000);
    await waitFor(d, "the rules ready", async () => (await attr(d, "[data-testid=firewall-state]", "data-needs-repair")) === "false");
    await waitFor(d, "working", async () => (await operationalOf(d)) === "working", 30000);
    await show(d, "[data-testid=server-operational]");
    await w.screenshot("network-working");

    // The switch shows what it opens first; cancelled, nothing changes.
    await press(d, "[data-testid=network-trust]");
    await visible(d, "[data-testid=network-preview]");
    const zone = await textOf(d, "[data-testid=network-preview-zone]");
    check(/public/.test(zone) && /home/.test(zone), `the preview names both zones: ${zone}`);
    const services = await textOf(d, "[data-testid=network-preview-services]");
    for (const s of ["ssh", "mdns", "samba-client", "dhcpv6-client"]) check(services.includes(s), `the preview lists ${s}`);
    await w.screenshot("network-trust-preview");
    await press(d, "[data-testid=network-preview-cancel]");
    await waitFor(d, "the preview closed", async () => (await d.findElements(css("[data-testid=network-preview]"))).length === 0);
    check((await categoryOf(d)) === "public", "a cancelled switch changes nothing");

    // Confirmed: the network is trusted as private; a repair moves the
    // rules along and the server works.
    await press(d, "[data-testid=network-trust]");
    await press(d, "[data-testid=network-preview-confirm]");
    await waitFor(d, "the network private", async () => (await categoryOf(d)) === "private", 30000);
    await show(d, "[data-testid=server-operational]");
    await w.screenshot("network-trusted");
    if ((await d.findElements(css("[data-testid=firewall-repair]"))).length) {
      await press(d, "[data-testid=firewall-repair]");
      await waitFor(d, "the rules ready", async () => (await attr(d, "[data-testid=firewall-state]", "data-needs-repair")) === "false", 30000);
    }
    await waitFor(d, "working on the trusted network", async () => (await operationalOf(d)) === "working", 30000);

    // Trusted browser access: set up, "P,," in the Firefox profile's
    // database, the browser addresses listed.
    await press(d, "[data-testid=browser-trust-setup]");
    await waitFor(d, "browser trust set up", async () => (await attr(d, "[data-testid=browser-trust-state]", "data-state")) === "configured", 60000);
    const urls = await textOf(d, "[data-testid=browser-trust-urls]");
    check(urls.includes(`https://${lan}:`), `the browser address is listed: ${urls}`);
    const listed = certutil(["-L", "-d", `sql:${w.firefoxProfile}`]);
    check(/P,,/.test(listed.stdout), `the Firefox profile trusts the certificate: ${listed.stdout}`);
    await show(d, "[data-testid=server-browser-trust]");
    await w.screenshot("browser-trust-configured");
  }
  server_network_and_browser_trust.prepare = prepare;

  return { server_network_and_browser_trust };
}
