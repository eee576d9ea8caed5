// The browser client end to end, as a person would use it: Debian's
// chromium driven by playwright-core against the real LAN server of the
// test host, inside the network namespace this runs in (started through
// zelvane_lan_namespace). The browser trusts the server's certificate
// through the NSS database of the suite's HOME; no certificate error is
// ignored, and nothing but the server's own origin may be reached.
//
//   node e2e.mjs --host PATH/web_test_host --out DIR
//
// Page errors, console errors, CSP violations and any failed request a
// step did not expect fail the run. Screenshots go under DIR.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const hostProgram = arg("--host");
const outDir = arg("--out") ?? join(process.cwd(), "web-e2e-out");
if (!hostProgram) {
  console.error("usage: e2e.mjs --host PATH --out DIR");
  process.exit(2);
}
if (!process.env.ZELVANE_NETNS_SYSFS_ROOT) {
  console.error("e2e.mjs runs inside zelvane_lan_namespace");
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });

const PASSWORD = "correct horse battery";
const FAMILY_PASSWORD = "family movie night";
const PORT = 47123;
const MARKUP_TITLE = "<img src=x onerror=alert(1)>";

const executablePath = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
const chromiumVersion = execFileSync(executablePath, ["--version"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
const playwrightVersion = JSON.parse(readFileSync(require.resolve("playwright-core/package.json"), "utf8")).version;
console.log(`chromium: ${chromiumVersion}`);
console.log(`playwright-core: ${playwrightVersion}`);

// ---- fixture: media, HOME with its NSS database, the host ----

const work = mkdtempSync(join(tmpdir(), "zelvane-web-e2e-"));
const home = join(work, "home");
const media = join(work, "media");
const profile = join(work, "profile");
for (const d of [home, media, join(work, "data"), join(home, ".pki", "nssdb")]) mkdirSync(d, { recursive: true });
execFileSync("certutil", ["-d", `sql:${join(home, ".pki", "nssdb")}`, "-N", "--empty-password"]);

const ffmpeg = (args) => execFileSync("ffmpeg", ["-loglevel", "error", "-y", ...args]);
ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
  "-t", "20", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k",
  "-movflags", "+faststart", join(media, "Test Pattern.mp4")]);
ffmpeg(["-f", "lavfi", "-i", "testsrc=size=480x270:rate=25", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000",
  "-t", "8", "-c:v", "libvpx-vp9", "-b:v", "300k", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus",
  join(media, `${MARKUP_TITLE}.webm`)]);
ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=800x600", "-frames:v", "1", join(media, "Picture.jpg")]);
writeFileSync(join(media, "Test Pattern.en.srt"), "1\n00:00:00,000 --> 00:00:19,000\nHello from the host\n\n");

class TestHost {
  constructor() {
    this.proc = spawn(
      hostProgram,
      ["--data", join(work, "data"), "--media", media, "--home", home, "--port", String(PORT), "--password", PASSWORD,
        "--family-password", FAMILY_PASSWORD, "--family-visible", "Test Pattern.mp4"],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    this.lines = [];
    this.waiters = [];
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      const w = this.waiters.shift();
      if (w) w(line);
      else this.lines.push(line);
    });
  }
  next(timeoutMs = 120000) {
    const line = this.lines.shift();
    const p = line !== undefined ? Promise.resolve(line) : new Promise((resolve) => this.waiters.push(resolve));
    return Promise.race([
      p.then((l) => {
        const v = JSON.parse(l);
        if (v.error) throw new Error(`test host: ${v.error}`);
        return v;
      }),
      new Promise((_, reject) => setTimeout(() => reject(new Error("test host: no answer")), timeoutMs)),
    ]);
  }
  async send(cmd) {
    this.proc.stdin.write(`${cmd}\n`);
    return this.next();
  }
  // The URL trusted browser setup lists for the namespace's LAN address.
  static url(ready) {
    return ready.urls.find((u) => u.startsWith("https://10.77.0.1:")) ?? ready.url;
  }
}

// ---- the browser, and what fails a step ----

const FLAGS = ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--no-first-run", "--disable-quic"];

let origin = "";
let expected = [];
const faults = [];
const seenExpected = new Set();
const loadFailures = [];

function expect(list) {
  expected = list;
}
const matchesExpected = (method, url, what) =>
  expected.some((e) => e.method === method && e.path.test(new URL(url).pathname) && e.what.includes(what));

async function launch(options = {}) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    args: FLAGS,
    env: { ...process.env, HOME: home },
    viewport: options.viewport ?? { width: 1200, height: 900 },
    hasTouch: options.hasTouch ?? false,
    isMobile: options.isMobile ?? false,
    acceptDownloads: false,
  });
  // Nothing but the server's own origin.
  await context.route("**/*", (route) => {
    const u = route.request().url();
    if (origin !== "" && new URL(u).origin === origin) return route.continue();
    faults.push(`request outside the server: ${u}`);
    return route.abort("blockedbyclient");
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => faults.push(`page error: ${e.message}`));
  page.on("dialog", (d) => {
    faults.push(`dialog opened: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const where = m.location()?.url ?? "";
    // The browser's own line for a failed request: a fault unless the
    // request was expected (settled at the step's end, as the request's
    // own event may come after this line).
    if (/^Failed to load resource/.test(m.text())) loadFailures.push({ text: m.text(), where });
    else faults.push(`console error: ${m.text()} (${where})`);
  });
  page.on("response", (r) => {
    if (r.status() < 400) return;
    const req = r.request();
    if (matchesExpected(req.method(), r.url(), r.status())) seenExpected.add(r.url());
    else faults.push(`unexpected answer: ${req.method()} ${r.url()} ${r.status()}`);
  });
  page.on("requestfailed", (req) => {
    const error = req.failure()?.errorText ?? "";
    if (matchesExpected(req.method(), req.url(), error)) {
      seenExpected.add(req.url());
      return;
    }
    faults.push(`failed request: ${req.method()} ${req.url()} ${error}`);
  });
  return { context, page };
}

let stepName = "";
async function step(name, fn) {
  stepName = name;
  expected = [];
  const started = Date.now();
  try {
    await fn();
  } catch (e) {
    faults.push(`${e.stack ?? e}`);
  }
  for (const f of loadFailures.splice(0)) {
    if (!seenExpected.has(f.where)) faults.push(`console error: ${f.text} (${f.where})`);
  }
  if (faults.length > 0) {
    console.error(`FAIL ${name}:\n  ${faults.join("\n  ")}`);
    throw new Error(`step "${name}" failed`);
  }
  console.log(`ok ${name} (${Date.now() - started} ms)`);
}

const api = (p) => new RegExp(`^/api/v1${p}$`);
const STREAM = api("/playback-sessions/[0-9a-f]+/stream");
// The media element gives up its stream when playback stops.
const streamAborts = [{ method: "GET", path: STREAM, what: ["net::ERR_ABORTED"] }];
// While the host is away the page's probe of its public route fails, and on
// its return the page signs in again: the session first, then the refresh.
const hostAway = [
  { method: "GET", path: api("/public/server"), what: ["net::ERR_CONNECTION_REFUSED"] },
  { method: "GET", path: api("/auth/session"), what: [401] },
  { method: "POST", path: api("/auth/refresh"), what: [401] },
];
// The page is back from the host's absence: signed in again or asking for
// the password.
async function backFromAbsence(page) {
  await page.waitForFunction(
    () => ["connected", "signed_out"].includes(document.getElementById("connection-pill").getAttribute("data-state")),
    null,
    { timeout: 20000 },
  );
  if ((await page.getAttribute("#connection-pill", "data-state")) === "connected") await libraryLoaded(page);
  else await visible(page, "#signin-panel");
}

async function visible(page, selector, timeout = 15000) {
  await page.locator(selector).first().waitFor({ state: "visible", timeout });
}
async function text(page, selector) {
  return (await page.locator(selector).first().textContent()) ?? "";
}
async function waitText(page, selector, want, timeout = 15000) {
  await page.waitForFunction(
    ([sel, w]) => (document.querySelector(sel)?.textContent ?? "").includes(w),
    [selector, want],
    { timeout },
  );
}
async function assert(cond, what) {
  if (!(await cond)) throw new Error(`${stepName}: ${what}`);
}
async function shot(page, name) {
  await page.screenshot({ path: join(outDir, `${name}.png`), fullPage: true });
}
async function noHorizontalScroll(page, what) {
  const r = await page.evaluate(() => ({ sw: document.documentElement.scrollWidth, w: window.innerWidth }));
  if (r.sw > r.w) throw new Error(`${what}: the page scrolls sideways (${r.sw} > ${r.w})`);
}
const card = (page, title) => page.locator(".card", { has: page.locator(".card-title", { hasText: title }) });

async function signIn(page, password, remember) {
  await visible(page, "#signin-panel");
  await page.fill("#password", password);
  await page.setChecked("#remember", remember);
  await page.click("#signin-submit");
  await visible(page, "#library-panel");
}
// The library's load has ended (its message goes once items are shown),
// so a sign-out next does not end the session under a request on its way.
async function libraryLoaded(page) {
  await page.waitForFunction(
    () => document.querySelectorAll(".card").length > 0 && document.getElementById("library-message").textContent.trim() === "",
    null,
    { timeout: 15000 },
  );
}
async function waitPlaying(page, fromSeconds = 0) {
  await page.waitForFunction(
    (from) => {
      const v = document.getElementById("video");
      if (v.error) throw new Error(`the video failed: ${v.error.code} ${v.error.message}`);
      return !v.paused && v.readyState >= 3 && v.currentTime > from + 0.5;
    },
    fromSeconds,
    { timeout: 20000 },
  );
}

// ---- the run ----

const host = new TestHost();
let exitCode = 0;
let browser = null;
try {
  const ready = await host.next();
  const url = TestHost.url(ready);
  origin = new URL(url).origin;
  console.log(`server: ${url}`);
  browser = await launch({ viewport: { width: 860, height: 900 } });
  let { page } = browser;

  await step("first visit: identity, wrong and right password, browse, filter, search, picture", async () => {
    await page.goto(`${url}/`);
    await visible(page, "#trust-panel");
    await waitText(page, "#trust-question", "Is this your Zelvane server?");
    await assert((await text(page, "#fact-identity")) === ready.fingerprint, "the identity fingerprint is shown");
    await assert(page.locator("#trust-changed").isHidden(), "a first visit is not an identity change");
    await shot(page, "trust-860");
    expect([
      { method: "GET", path: api("/auth/session"), what: [401] },
      { method: "POST", path: api("/auth/refresh"), what: [401] },
      { method: "POST", path: api("/auth/login"), what: [401] },
    ]);
    await page.click("#trust-continue");
    await visible(page, "#signin-panel");
    await page.fill("#password", "not the password at all");
    await page.click("#signin-submit");
    await waitText(page, "#signin-message", "That password was not accepted. Try again.");
    await assert((await page.inputValue("#password")) === "", "the password field is cleared");
    await signIn(page, PASSWORD, true);
    await waitText(page, "#scope-label", "Full library");
    await page.locator(".card").nth(2).waitFor();
    await assert((await page.locator(".card").count()) === 3, "three items");
    await page.click('#type-filters button[data-type="image"]');
    await assert((await page.locator(".card").count()) === 1, "one picture");
    await page.click('#type-filters button[data-type="all"]');
    await page.fill("#search", "<img");
    await assert((await page.locator(".card").count()) === 1, "the search finds the markup title");
    const markup = card(page, MARKUP_TITLE);
    await assert((await markup.locator(".card-title").textContent()).includes(MARKUP_TITLE), "the markup title is text");
    await assert((await markup.locator(".card-title img").count()) === 0, "no element came from the title");
    await page.fill("#search", "");
    await shot(page, "library-860");
    await page.setViewportSize({ width: 620, height: 900 });
    await noHorizontalScroll(page, "library at 620");
    await shot(page, "library-620");
    await page.setViewportSize({ width: 860, height: 900 });
    await page.selectOption("#theme-select", "light");
    await assert((await page.getAttribute("html", "data-theme")) === "light", "the light theme applies");
    await shot(page, "library-light-860");
    await page.selectOption("#theme-select", "dark");
    await card(page, "Picture").locator(".thumb").click();
    await visible(page, "#image");
    await page.waitForFunction(() => document.getElementById("image").naturalWidth === 800, null, { timeout: 15000 });
    await shot(page, "picture-860");
    await page.click("#player-stop");
  });

  await step("play both videos, seek to 12 s, rate, add a marker, sign out, trusted reconnect", async () => {
    expect(streamAborts);
    await card(page, "Test Pattern").locator(".thumb").click();
    await visible(page, "#video");
    await waitPlaying(page);
    await page.evaluate(() => {
      document.getElementById("video").currentTime = 12;
    });
    await waitPlaying(page, 12);
    // The sidecar subtitle, chosen by hand, shows its cue.
    await visible(page, "#subtitle-row");
    const track = await page.locator("#subtitle-choice option").nth(2).getAttribute("value");
    await page.selectOption("#subtitle-choice", track);
    await page.waitForFunction(
      () => {
        const t = document.getElementById("video").textTracks[0];
        return t && t.mode === "showing" && t.cues && t.cues.length === 1 && t.cues[0].text === "Hello from the host";
      },
      null,
      { timeout: 15000 },
    );
    await shot(page, "player-860");
    await page.setViewportSize({ width: 620, height: 900 });
    await noHorizontalScroll(page, "player at 620");
    await shot(page, "player-620");
    await page.setViewportSize({ width: 860, height: 900 });
    await card(page, "Test Pattern").locator(".star").nth(3).click();
    await page.waitForFunction(
      () => [...document.querySelectorAll(".card")].some((c) => c.querySelectorAll(".star.on").length === 4),
      null,
      { timeout: 10000 },
    );
    await page.fill("#marker-name", "Chorus");
    await page.click("#marker-add");
    await waitText(page, "#marker-list", "Chorus");
    // A new name of only spaces changes nothing.
    let renames = 0;
    const countRenames = (r) => {
      if (r.method() === "PATCH" && /\/markers\//.test(r.url())) renames++;
    };
    page.on("request", countRenames);
    await page.locator("#marker-list li", { hasText: "Chorus" }).getByRole("button", { name: "Rename" }).click();
    await page.locator("#marker-list li input").fill("   ");
    await page.locator("#marker-list li").getByRole("button", { name: "Save" }).click();
    await waitText(page, "#marker-list", "Chorus");
    page.off("request", countRenames);
    await assert(renames === 0, "a blank rename sends nothing");
    await card(page, MARKUP_TITLE).locator(".thumb").click();
    await waitText(page, "#player-title", MARKUP_TITLE);
    await waitPlaying(page);
    expect([...streamAborts, { method: "GET", path: api("/auth/session"), what: [401] }]);
    await page.click("#sign-out");
    await visible(page, "#signin-panel");
    await visible(page, "#trusted-reconnect");
    await page.click("#trusted-reconnect");
    await visible(page, "#library-panel");
    await libraryLoaded(page);
  });

  await step("the Family password: the Family label, a hidden item absent", async () => {
    expect([{ method: "GET", path: api("/auth/session"), what: [401] }]);
    await page.click("#sign-out");
    await signIn(page, FAMILY_PASSWORD, false);
    await waitText(page, "#scope-label", "Family");
    await libraryLoaded(page);
    await assert((await page.locator(".card").count()) === 1, "only the item shared with the family");
    await assert((await card(page, "Picture").count()) === 0, "the hidden picture is absent");
    await shot(page, "family-860");
    await page.click("#sign-out");
    await signIn(page, PASSWORD, false);
    await waitText(page, "#scope-label", "Full library");
  });

  await step("a session revoked on the host ends at the next load", async () => {
    await page.locator(".card").nth(2).waitFor();
    await host.send("revoke");
    expect([
      { method: "GET", path: api("/media/[^/]+"), what: [401] },
      { method: "GET", path: api("/auth/session"), what: [401] },
    ]);
    await card(page, "Picture").locator(".thumb").click();
    await visible(page, "#signin-panel");
    await waitText(page, "#signin-message", "Your session ended. Sign in again.");
  });

  await step("the host locked while a video plays", async () => {
    expect([{ method: "GET", path: api("/auth/session"), what: [401] }]);
    await signIn(page, PASSWORD, false);
    await page.locator(".card").nth(2).waitFor();
    await card(page, "Test Pattern").locator(".thumb").click();
    await waitPlaying(page);
    // An A-B loop keeps it playing from the browser's buffer, so that only
    // the next heartbeat (at most one per 30 s) can find the host gone.
    await page.click("#ab-set-a");
    await waitPlaying(page, 2);
    await page.click("#ab-set-b");
    await page.check("#ab-repeat");
    expect([
      ...streamAborts,
      { method: "GET", path: STREAM, what: ["net::ERR_CONNECTION_REFUSED", "net::ERR_CONNECTION_RESET", "net::ERR_CONNECTION_CLOSED"] },
      { method: "POST", path: api("/playback-sessions/[0-9a-f]+/heartbeat"), what: ["net::ERR_CONNECTION_REFUSED"] },
      { method: "DELETE", path: api("/playback-sessions/[0-9a-f]+"), what: ["net::ERR_CONNECTION_REFUSED"] },
      ...hostAway,
    ]);
    await host.send("lock");
    const locked = Date.now();
    await waitText(page, "#library-message", "could not reach the host computer", 10000);
    await assert(Date.now() - locked < 10000, "the page notices the lock within seconds");
    await assert(page.locator("#player-panel").isHidden(), "playback stopped");
    await waitText(page, "#connection-pill", "Unreachable");
    await shot(page, "locked-860");
    await host.send("unlock");
    await backFromAbsence(page);
  });

  await step("a stopped server: said within seconds, no stale list, signed in again on its return", async () => {
    if (await page.locator("#signin-panel").isVisible()) await signIn(page, PASSWORD, false);
    await libraryLoaded(page);
    expect(hostAway);
    await host.send("stop");
    const stopped = Date.now();
    await waitText(page, "#library-message", "could not reach the host computer", 8000);
    await assert(Date.now() - stopped < 8000, "the page notices the stop within seconds");
    await waitText(page, "#connection-pill", "Unreachable");
    await waitText(page, "#library-message", "signs in again as soon as it answers");
    await page.fill("#search", "Test");
    await assert((await page.locator(".card").count()) === 0, "search does not go on over the old list");
    await page.fill("#search", "");
    await shot(page, "server-stopped-860");
    await host.send("start");
    await backFromAbsence(page);
    if (await page.locator("#signin-panel").isVisible()) await signIn(page, PASSWORD, false);
    await libraryLoaded(page);
    await assert((await page.locator(".card").count()) === 3, "the library is back");
  });

  await browser.context.close();
  browser = null;

  await step("a phone: sign-in, grid and player fit the screen", async () => {
    browser = await launch({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    page = browser.page;
    await browser.context.clearCookies();
    expect([
      { method: "GET", path: api("/auth/session"), what: [401] },
      { method: "POST", path: api("/auth/refresh"), what: [401] },
      ...streamAborts,
    ]);
    await page.goto(`${url}/`);
    await visible(page, "#signin-panel");
    await noHorizontalScroll(page, "sign-in on a phone");
    await shot(page, "signin-phone");
    await page.fill("#password", PASSWORD);
    await page.tap("#signin-submit");
    await visible(page, "#library-panel");
    await page.locator(".card").nth(2).waitFor();
    await noHorizontalScroll(page, "grid on a phone");
    await shot(page, "library-phone");
    // Every text the format note shows, in order.
    await page.evaluate(() => {
      const note = document.getElementById("format-note");
      window.zelvaneNotes = [];
      new MutationObserver(() => window.zelvaneNotes.push(note.textContent)).observe(note, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await card(page, "Test Pattern").locator(".thumb").tap();
    await waitPlaying(page);
    await noHorizontalScroll(page, "player on a phone");
    const box = await page.locator("#video").boundingBox();
    await assert(box && box.x >= 0 && box.x + box.width <= 390, "the player is within the screen");
    await assert(box.y >= 0 && box.y + box.height <= 844, `the player came into view (top ${box?.y}, height ${box?.height})`);
    const notes = await page.evaluate(() => window.zelvaneNotes);
    await assert(notes.some((n) => /play video\/mp4\.$/.test(n)), `the format line came before playback: ${notes.join(" | ")}`);
    await assert((await text(page, "#format-note")) === "", "the format line goes once it plays");
    await shot(page, "player-phone");
    await page.click("#player-stop");
    await browser.context.close();
    browser = null;
  });

  await step("identity changed: the question, and no sign-in until confirmed", async () => {
    const fresh = await host.send("restart");
    await assert(fresh.fingerprint !== ready.fingerprint, "the host has a new identity");
    browser = await launch({ viewport: { width: 860, height: 900 } });
    page = browser.page;
    const signInCalls = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname.startsWith("/api/v1/auth/")) signInCalls.push(r.url());
    });
    await page.goto(`${url}/`);
    await visible(page, "#trust-changed");
    await visible(page, "#trust-recognise");
    await assert(page.locator("#trust-continue").isHidden(), "the first-visit button is not offered");
    await assert((await text(page, "#fact-previous")) === ready.fingerprint, "the previous fingerprint is shown");
    await assert((await text(page, "#fact-identity")) === fresh.fingerprint, "the new fingerprint is shown");
    await page.waitForTimeout(1000);
    await assert(signInCalls.length === 0, "no sign-in before the user confirms");
    await shot(page, "identity-changed-860");
    const keys = await page.evaluate(() => Object.keys(localStorage).sort());
    await assert(
      keys.every((k) => k === "zelvane.appearance.theme.v1" || k === "zelvane.server-identity.v1"),
      `browser storage holds only the page's keys: ${keys.join(", ")}`,
    );
    expect([
      { method: "GET", path: api("/auth/session"), what: [401] },
      { method: "POST", path: api("/auth/refresh"), what: [401] },
    ]);
    await page.click("#trust-recognise");
    await visible(page, "#signin-panel");
    await signIn(page, PASSWORD, false);
  });
} catch (e) {
  console.error(String(e.message ?? e));
  exitCode = 1;
} finally {
  if (browser) await browser.context.close().catch(() => {});
  host.proc.stdin.end("quit\n");
  await new Promise((resolve) => host.proc.once("exit", resolve));
  rmSync(work, { recursive: true, force: true });
}
console.log(exitCode === 0 ? "all steps passed" : "failed");
console.log(`screenshots: ${outDir}`);
process.exit(exitCode);
