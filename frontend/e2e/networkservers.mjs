// End-to-end steps of the Network servers page inside the LAN namespace: a
// second library (the browser client's test host) runs its server at
// 10.77.0.1 with media made by FFmpeg, and the window finds servers, checks
// that one by its typed address, compares its fingerprint (an edited one is
// refused), signs in and is remembered, browses and searches, plays a
// Secure Mode video through its local bridge (time moves, a seek lands),
// locks (the connection drops at once), reconnects, disconnects and
// forgets. No packet leaves the namespace.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const HOST_PASSWORD = "far library password";
const HOST_PORT = 47124;

class FarLibrary {
  constructor(program) {
    this.work = mkdtempSync(join(tmpdir(), "zelvane-far-"));
    const home = join(this.work, "home");
    const media = join(this.work, "media");
    for (const dir of [home, media, join(this.work, "data"), join(home, ".pki", "nssdb")]) mkdirSync(dir, { recursive: true });
    execFileSync("certutil", ["-d", `sql:${join(home, ".pki", "nssdb")}`, "-N", "--empty-password"]);
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi",
      "-i", "sine=frequency=440:sample_rate=48000", "-t", "20", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
      "yuv420p", "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart", join(media, "Harbour at dusk.mp4")]);
    execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000",
      "-t", "6", "-c:a", "aac", join(media, "Bell.m4a")]);
    this.proc = spawn(program, ["--data", join(this.work, "data"), "--media", media, "--home", home, "--port",
      String(HOST_PORT), "--password", HOST_PASSWORD], { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = [];
    this.waiters = [];
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      const w = this.waiters.shift();
      if (w) w(line);
      else this.lines.push(line);
    });
  }
  next(ms = 120000) {
    const line = this.lines.shift();
    const p = line !== undefined ? Promise.resolve(line) : new Promise((r) => this.waiters.push(r));
    return Promise.race([
      p.then((l) => {
        const v = JSON.parse(l);
        if (v.error) throw new Error(`far library: ${v.error}`);
        return v;
      }),
      new Promise((_, reject) => setTimeout(() => reject(new Error("far library: no answer")), ms)),
    ]);
  }
  async stop() {
    try {
      this.proc.stdin.write("quit\n");
    } catch {}
    await Promise.race([new Promise((r) => this.proc.once("exit", r)), new Promise((r) => setTimeout(r, 10000))]);
    if (this.proc.exitCode === null) this.proc.kill("SIGKILL");
    rmSync(this.work, { recursive: true, force: true });
  }
}

export function networkServerTests(h) {
  const { Key, css, check, press, visible, textOf, waitFor, createLibrary, lock, unlock, password, checkNoMediaCopyOnDisk } = h;
  const farProgram = process.env.ZELVANE_WEB_TEST_HOST;

  const type = async (d, selector, text) => {
    const el = await visible(d, selector);
    await d.executeScript((e) => {
      e.value = "";
      e.dispatchEvent(new Event("input", { bubbles: true }));
    }, el);
    await el.sendKeys(text);
  };
  const mediaState = (d) =>
    d.executeScript(() => {
      const m = document.querySelector("[data-testid=remote-media]");
      return m ? { time: m.currentTime, seeking: m.seeking, paused: m.paused, error: m.error ? m.error.code : 0 } : null;
    });

  return {
    async network_servers_connect_browse_play(w) {
      check(process.env.ZELVANE_NETNS_LAN_ADDRESS, "the runner is inside the LAN namespace");
      check(farProgram, "ZELVANE_WEB_TEST_HOST names the far library's program");
      const far = new FarLibrary(farProgram);
      try {
        const ready = await far.next();
        const d = w.d;
        await createLibrary(w);
        await press(d, "[data-testid=nav-networkservers]");
        await visible(d, "[data-testid=address]");

        // Finding: DNS-SD (the test switch's answer naming the far
        // library) lists it by its name and address.
        await press(d, "[data-testid=find]");
        await waitFor(d, "the search for servers ends", async () =>
          /Find servers/.test(await textOf(d, "[data-testid=find]")), 30000);
        const found = await textOf(d, "[data-testid=discovered]", 15000);
        check(found.includes(`10.77.0.1:${HOST_PORT}`), `the far library is found: ${found}`);
        await w.screenshot("network-servers-found");

        // The typed address, checked by its fingerprint before the password.
        await type(d, "[data-testid=address]", `10.77.0.1:${HOST_PORT}`);
        await press(d, "[data-testid=probe]");
        const shown = await textOf(d, "[data-testid=probed-fingerprint]", 30000);
        check(shown === ready.fingerprint, `the probed fingerprint ${shown} is the server's ${ready.fingerprint}`);
        await visible(d, "[data-testid=tls-help]");
        await w.screenshot("network-servers-identity");

        const edited = ready.fingerprint.slice(0, -1) + (ready.fingerprint.endsWith("A") ? "B" : "A");
        await type(d, "[data-testid=fingerprint]", edited);
        await type(d, "[data-testid=password]", HOST_PASSWORD);
        await press(d, "[data-testid=sign-in]");
        const refused = await textOf(d, "[data-testid=sign-in-error]", 30000);
        check(/could not be verified/.test(refused), `an edited fingerprint is refused: ${refused}`);

        await type(d, "[data-testid=fingerprint]", ready.fingerprint.toLowerCase());
        await type(d, "[data-testid=password]", HOST_PASSWORD);
        await type(d, "[data-testid=device-name]", "Study desk");
        await press(d, "[data-testid=sign-in]");
        await visible(d, "[data-testid=connected]", 30000);
        await waitFor(d, "the far library's items", async () =>
          (await textOf(d, "[data-testid=remote-items]")).includes("Harbour at dusk"), 30000);
        check(/Items 1–2 of 2/.test(await textOf(d, "[data-testid=page-range]")), "both items on one page");

        // Searching narrows the list.
        await type(d, "[data-testid=remote-search]", "bell");
        await (await visible(d, "[data-testid=remote-search]")).sendKeys(Key.ENTER);
        await waitFor(d, "only the bell listed", async () => {
          const t = await textOf(d, "[data-testid=remote-items]");
          return t.includes("Bell") && !t.includes("Harbour");
        });
        await w.screenshot("network-servers-search");
        await type(d, "[data-testid=remote-search]", "harbour");
        await (await visible(d, "[data-testid=remote-search]")).sendKeys(Key.ENTER);
        await waitFor(d, "only the video listed", async () => {
          const t = await textOf(d, "[data-testid=remote-items]");
          return t.includes("Harbour") && !t.includes("Bell");
        });

        // Playing through the bridge: time moves, then a seek lands.
        await press(d, "[data-testid=play]");
        await visible(d, "[data-testid=remote-media]", 30000);
        const url = await d.executeScript(() => document.querySelector("[data-testid=remote-media]").src);
        check(/^http:\/\/127\.0\.0\.1:\d+\/remote\/[0-9a-f]{64}$/.test(url), `the bridge URL: ${url}`);
        // As a person would: the controls come once the media can play.
        await waitFor(d, "the remote media can play", async () =>
          d.executeScript(() => document.querySelector("[data-testid=remote-media]").controls), 30000);
        await d.executeScript(() => {
          const m = document.querySelector("[data-testid=remote-media]");
          m.muted = true;
          return m.play().catch(() => {});
        });
        await waitFor(d, "the video plays", async () => (await mediaState(d)).time > 1, 60000);
        checkNoMediaCopyOnDisk("the remote player");
        await d.executeScript(() => {
          document.querySelector("[data-testid=remote-media]").currentTime = 12;
        });
        // Landed: the seek is over and the video plays on from there.
        await waitFor(d, "the seek lands", async () => {
          const m = await mediaState(d);
          return !m.seeking && m.time >= 12.5;
        }, 30000);
        await w.screenshot("network-servers-playing");

        // Paused, then locked: the lock returns at once and drops the link.
        await d.executeScript(() => document.querySelector("[data-testid=remote-media]").pause());
        const before = Date.now();
        await lock(d);
        const took = Date.now() - before;
        check(took < 10000, `the lock returned within its bound (${took} ms)`);
        await unlock(d, password);
        await visible(d, "[data-testid=items]", 30000);
        await press(d, "[data-testid=nav-networkservers]");
        await visible(d, "[data-testid=remembered]", 15000);
        check((await d.findElements(css("[data-testid=connected]"))).length === 0, "the connection went with the lock");
        await w.screenshot("network-servers-after-lock");

        // Reconnect by the remembered credential, leave, forget.
        await press(d, "[data-testid=reconnect]");
        await visible(d, "[data-testid=connected]", 30000);
        const serverName = await textOf(d, "[data-testid=connected-name]");
        check(serverName.length > 0, "connected again by its name");
        // While connected, a Shared Vault join is refused with the
        // connection's name and the way to end it.
        await press(d, "[data-testid=nav-sharedVault]");
        await press(d, "[data-testid=vault-discover]");
        const joinRefused = await textOf(d, "[data-testid=vault-join-error]", 15000);
        check(joinRefused.includes(`“${serverName}”`) && joinRefused.includes("Network servers → Disconnect"),
          `the refused join names the connection and its end: ${joinRefused}`);
        await w.screenshot("shared-vault-join-while-connected");
        await press(d, "[data-testid=nav-networkservers]");
        await visible(d, "[data-testid=connected]", 15000);
        await press(d, "[data-testid=disconnect]");
        await visible(d, "[data-testid=remembered]", 15000);
        await press(d, "[data-testid=forget]");
        await waitFor(d, "the server forgotten", async () =>
          (await d.findElements(css("[data-testid=remembered]"))).length === 0, 15000);
        await w.screenshot("network-servers-forgotten");
      } finally {
        await far.stop();
      }
    },
  };
}
