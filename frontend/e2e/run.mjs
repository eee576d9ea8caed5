// End-to-end tests of the page in the real program window. Each test gets
// its own temporary XDG folders (so its own library), its own
// WebKitWebDriver on a free loopback port with those folders in its
// environment (the driver hands them to the program), and the program's
// test switch. Screenshots go to the output folder for a person to look at.
//
//   node e2e/run.mjs --binary build/src/app/zelvane_testswitch --out build/e2e/frontend [test...]
//
// Run it under tests/e2e/xvfb_session.sh (a D-Bus session and an Xvfb of its own).
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { By, Capabilities, Key, WebDriver, WebElementPromise, until } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";
import { filesHeldOpen, sayStacks } from "./stacks.mjs";
import { rememberPlaintext, watchEngineFiles } from "./engine_files.mjs";

const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  if (i < 0) return null;
  const v = argv[i + 1];
  argv.splice(i, 2);
  return v;
};
const binary = resolve(option("--binary") ?? "");
const out = resolve(option("--out") ?? "e2e-out");
// The stand-in firewalld and NetworkManager, for the tests that need them.
const fakeFirewall = option("--fake-firewall");
// The stand-in systemd and polkit, for the background service's tests.
const fakeSystemd = option("--fake-systemd");
mkdirSync(out, { recursive: true });

const password = "a calm evening by the harbour";

function freePort() {
  return new Promise((done, fail) => {
    const srv = createServer();
    srv.once("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => done(port));
    });
  });
}

// WebKitWebDriver picks its browser's inspector port the way freePort does:
// bind, read, close. Two tests launching at once can be handed the same
// port, and then both drivers talk to one program. Launches therefore take
// turns, across every test process on the machine, until the session exists
// and its program holds its port. A lock left by a test that died is taken
// over once its owner is gone.
const launchLock = join(tmpdir(), "zelvane-e2e-launch.lock");

// The lock's owner: its pid, or null while the folder is new and its pid not
// yet written.
function lockOwner() {
  try {
    return Number(readFileSync(join(launchLock, "pid"), "utf8"));
  } catch {
    return null;
  }
}

function alive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === "EPERM";
  }
}

async function takeLaunchTurn(ms = 180000) {
  const until = Date.now() + ms;
  let unowned = 0;
  for (;;) {
    try {
      mkdirSync(launchLock);
      writeFileSync(join(launchLock, "pid"), String(process.pid));
      return () => rmSync(launchLock, { recursive: true, force: true });
    } catch (e) {
      if (e.code !== "EEXIST") throw e;
    }
    const owner = lockOwner();
    unowned = owner === null ? unowned + 1 : 0;
    // An owner that is gone, or a folder whose pid never came within a
    // second, is taken over.
    if ((owner !== null && !alive(owner)) || unowned >= 20) {
      rmSync(launchLock, { recursive: true, force: true });
      unowned = 0;
      continue;
    }
    if (Date.now() > until) throw new Error("another test held the driver launch for too long");
    await new Promise((r) => setTimeout(r, 50));
  }
}

// In a network namespace of the test's own (tests/e2e/xvfb_session.sh says
// so) the only launches sharing the loopback are this process's own: they
// take turns here, and other tests need not wait on them.
let lastLocalTurn = Promise.resolve();
function takeLocalTurn() {
  const previous = lastLocalTurn;
  let release;
  lastLocalTurn = new Promise((r) => (release = r));
  return previous.then(() => release);
}

const takeTurn = process.env.ZELVANE_E2E_NETNS === "private" ? takeLocalTurn : takeLaunchTurn;

async function waitForPort(port, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const ok = await new Promise((done) => {
      fetch(`http://127.0.0.1:${port}/status`)
        .then((r) => done(r.ok))
        .catch(() => done(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`WebKitWebDriver did not answer on port ${port}`);
}

// Find Element(s) on a page that is re-rendering can answer "stale element
// reference" for the lookup itself: the query matched a node that the page
// replaced before the driver made the node's handle. That answer tells of a
// moment already gone, so the session's own lookups are made again at once,
// for at most a few seconds; every other answer, and one still stale after
// that, is passed on as it came. (An element found earlier and read later
// can go stale too: shown() looks such an element up again.)
const staleLookupMs = 5000;
function lookupsLookAgain(d) {
  const again = async (lookup) => {
    const deadline = Date.now() + staleLookupMs;
    for (;;) {
      try {
        return await lookup();
      } catch (e) {
        if (e?.name !== "StaleElementReferenceError" || Date.now() > deadline) throw e;
      }
    }
  };
  const findElements = d.findElements.bind(d);
  const findElement = d.findElement.bind(d);
  d.findElements = (locator) => again(() => findElements(locator));
  d.findElement = (locator) => new WebElementPromise(d, again(() => findElement(locator)));
  return d;
}

// A wait on a media element that fails says where the element stood.
async function sayingMediaState(d, media, wait) {
  try {
    return await wait;
  } catch (e) {
    sayWhereMediaStands(e.message);
    const state = await d
      .executeScript(
        (m) => {
          const ranges = (r) => Array.from({ length: r.length }, (_, i) => [r.start(i), r.end(i)]);
          return {
            seeking: m.seeking,
            paused: m.paused,
            ended: m.ended,
            currentTime: m.currentTime,
            duration: m.duration,
            readyState: m.readyState,
            networkState: m.networkState,
            buffered: ranges(m.buffered),
            seekable: ranges(m.seekable),
            stallSeeks: document.documentElement.dataset.mediaStallSeeks ?? "0",
            error: m.error?.code ?? null,
            connected: m.isConnected,
          };
        },
        media,
      )
      .catch((err) => String(err));
    throw new Error(`${e.message}: ${JSON.stringify(state)}`);
  }
}

// Pauses a playing element and seeks it, as a person does: the seek once
// the pause has come through (the element's time stands still). A seek
// asked for in the same turn as the pause can reach the engine's pipeline
// while it pauses, and be lost.
async function pauseAndSeek(d, media, to, what) {
  await d.executeScript((m) => m.pause(), media);
  let last = -1;
  await sayingMediaState(
    d,
    media,
    waitFor(d, `${what}: the pause comes through`, async () => {
      const t = await d.executeScript((m) => m.currentTime, media);
      const still = t === last;
      last = t;
      return still;
    }),
  );
  await d.executeScript((m, at) => (m.currentTime = at), media, to);
  await sayingMediaState(
    d,
    media,
    waitFor(d, what, async () => d.executeScript((m, at) => !m.seeking && m.paused && Math.abs(m.currentTime - at) < 0.05, media, to), 60000),
  );
}

// Makes a test file with FFmpeg (its arguments, the output last).
function ff(args) {
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], { encoding: "utf8" });
  check(r.status === 0, `ffmpeg ${args.join(" ")}: ${r.stderr}`);
  // What a test makes with it is what it protects: the watch on the
  // engine's files looks for it (a picture sequence is a pattern, not a file).
  if (!args[args.length - 1].includes("%")) rememberPlaintext(args[args.length - 1]);
}

// A slow test video of the given length (5 frames a second, small and
// quick to make), imported on its own from a "Walks" folder; the tray's
// outcome is this import's own, not one an earlier import left there.
async function importWalk(w, name, seconds) {
  const d = w.d;
  const walks = join(w.home, "Walks");
  mkdirSync(walks, { recursive: true });
  ff(["-f", "lavfi", "-i", `testsrc=size=160x120:rate=5:duration=${seconds}`]
    .concat(["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", join(walks, name)]));
  await queueDialog(d, walks);
  await press(d, "[data-testid=import]");
  const imported = await textMatching(d, "[data-testid=import-outcome]", /Imported 1 item\b/, 120000);
  check(/Imported 1 item\b/.test(imported), `the import of ${name}: ${imported}`);
  await waitFor(d, `${name} is listed`, async () => (await itemNamed(d, name)) !== null);
}

// A protected video plays from memory: the web engine's media pipeline
// holds no file with a copy of what it was served (the download buffer it
// keeps for a fully preloaded video is an unlinked file in /var/tmp).
function checkNoMediaCopyOnDisk(where) {
  const copies = filesHeldOpen(/WebKitWebProces|WebKitNetworkPr/).filter((f) => /WebKit-Media-|^\/var\/tmp\//.test(f));
  check(copies.length === 0, `${where}: the web engine keeps no copy of the media in a file: ${JSON.stringify(copies)}`);
}

// A session starts in a few seconds even on a loaded machine.
const sessionStartMs = 120000;

// One test's world: folders, the driver, the session, and clean-up.
// The worlds whose program may be running.
const liveWorlds = new Set();

// The last lines of each live world's media log, for a media wait that
// fails.
function sayMediaLogTails(label) {
  for (const w of liveWorlds) {
    let text = "";
    try {
      text = readFileSync(join(w.root, "media.log"), "utf8");
    } catch {
      continue;
    }
    const lines = text.split("\n");
    process.stderr.write(`---- ${label}: the last of ${w.name}'s media log (${lines.length} lines) ----\n${lines.slice(-150).join("\n")}\n`);
  }
}

function sayWhereMediaStands(label) {
  sayStacks(label);
  sayMediaLogTails(label);
}

class World {
  constructor(name) {
    this.name = name;
    this.root = mkdtempSync(join(tmpdir(), `zelvane-e2e-${name}-`));
    liveWorlds.add(this);
    this.home = join(this.root, "home");
    mkdirSync(this.home, { recursive: true });
    this.shots = 0;
    // What a test's prepare step adds before the program starts, and what
    // it leaves to be ended after.
    this.extraEnv = {};
    // Words for the program's test switch (a shorter clock, say).
    this.extraArgs = [];
    this.cleanups = [];
    // The program the driver starts (a test may wrap it).
    this.binary = binary;
  }

  // Moves the world's folders to a fixed place (a library kept from an
  // earlier run names its folders by their absolute paths).
  rehome(root) {
    rmSync(this.root, { recursive: true, force: true });
    this.root = root;
    this.home = join(root, "home");
  }

  env() {
    return {
      ...process.env,
      // Accelerated compositing under Xvfb is Mesa's software GL: compiling
      // and running its shaders was most of the web process's CPU, for a
      // page that looks the same painted without it.
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      // The web engine's media framework lists the machine's plugins once
      // for all the tests, not once in each test's empty cache folder.
      GST_REGISTRY_1_0: join(out, "..", "gstreamer-registry.bin"),
      // What the engine's media source asked of the loopback server and
      // got, for a media wait that fails (see mediaLogTails).
      GST_DEBUG: "webkitwebsrc:6,webkitmediaplayer:4",
      GST_DEBUG_FILE: join(this.root, "media.log"),
      GST_DEBUG_NO_COLOR: "1",
      ...this.extraEnv,
      HOME: this.home,
      XDG_DATA_HOME: join(this.root, "data"),
      XDG_CACHE_HOME: join(this.root, "cache"),
      XDG_CONFIG_HOME: join(this.root, "config"),
      XDG_RUNTIME_DIR: join(this.root, "run"),
      // A test may put stand-ins for outside programs here.
      PATH: `${join(this.root, "bin")}:${process.env.PATH}`,
    };
  }

  async start() {
    mkdirSync(join(this.root, "run"), { recursive: true, mode: 0o700 });
    this.engineFiles ??= watchEngineFiles([join(this.root, "cache"), join(this.root, "data")], this.home);
    const release = await takeTurn();
    try {
      return await this.launch();
    } finally {
      release();
    }
  }

  async launch() {
    const port = await freePort();
    this.driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env: this.env(),
      stdio: ["ignore", "ignore", "inherit"],
    });
    await waitForPort(port, 10000);
    const capabilities = {
      "webkitgtk:browserOptions": {
        binary: this.binary,
        // Inside the LAN namespace the program reads the fixture's
        // interface kinds.
        args: [
          "--zelvane-test-switch",
          ...(process.env.ZELVANE_NETNS_SYSFS_ROOT
            ? ["--zelvane-test-sysfs-root", process.env.ZELVANE_NETNS_SYSFS_ROOT]
            : []),
          // DNS-SD names this server (the Network servers test's far
          // library: no responder is heard inside one namespace).
          ...(process.env.ZELVANE_E2E_DNSSD_SERVER
            ? ["--zelvane-test-dnssd-server", process.env.ZELVANE_E2E_DNSSD_SERVER]
            : []),
          ...this.extraArgs,
        ],
      },
    };
    // No browserName: the driver starts the program named by the options.
    const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`));
    // A program that cannot start (no display, say) leaves the driver
    // waiting for it without end; its own words are on stderr already.
    let bound;
    const session = WebDriver.createSession(executor, new Capabilities(capabilities));
    try {
      await Promise.race([
        session.getSession(),
        new Promise((_, fail) => {
          bound = setTimeout(() => fail(new Error(`the program did not start its session within ${sessionStartMs / 1000} s`)), sessionStartMs);
        }),
      ]);
    } finally {
      clearTimeout(bound);
    }
    this.d = lookupsLookAgain(session);
    await this.d.manage().setTimeouts({ script: 60000 });
    return this.d;
  }

  async screenshot(label) {
    const file = join(out, `${this.name}-${String(++this.shots).padStart(2, "0")}-${label}.png`);
    // The sessions paint without accelerated compositing (see env()), and
    // then the driver's screenshot waits for the page's next paint: a page
    // at rest, with no caret blinking, never paints again and the
    // screenshot never comes. A transparent outline toggled while it is
    // taken gives it that paint without changing a pixel.
    await this.d.executeScript(() => {
      const root = document.documentElement;
      window.__zelvaneE2EPaint = setInterval(() => {
        root.style.outline = root.style.outline ? "" : "1px solid transparent";
      }, 50);
    });
    try {
      writeFileSync(file, await this.d.takeScreenshot(), "base64");
    } finally {
      await this.d
        .executeScript(() => {
          clearInterval(window.__zelvaneE2EPaint);
          document.documentElement.style.outline = "";
        })
        .catch(() => {});
    }
    return file;
  }

  async stop() {
    liveWorlds.delete(this);
    this.engineFiles?.finish();
    if (this.d) await this.d.quit().catch(() => {});
    if (this.driverProcess) {
      // The driver's exit, or at most the 300 ms it was given before.
      const p = this.driverProcess;
      const gone = p.exitCode !== null || p.signalCode !== null ? Promise.resolve() : new Promise((r) => p.once("exit", r));
      p.kill("SIGTERM");
      await Promise.race([gone, new Promise((r) => setTimeout(r, 300))]);
    }
    for (const c of this.cleanups) await c();
    // The program's web process may still be writing its cache for a moment
    // after the driver quits, refilling a folder already emptied. A retry of
    // rmSync's own only retries the last rmdir, so each try here removes the
    // whole tree again, for at most 15 s; a writer still there after that
    // is a process left running, and fails the test.
    for (let i = 0; ; i++) {
      try {
        rmSync(this.root, { recursive: true, force: true });
        break;
      } catch (e) {
        if (i >= 75 || !["ENOTEMPTY", "EBUSY"].includes(e.code)) throw e;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  }
}

// ---- helpers on a session ----

const css = (s) => By.css(s);

async function find(d, selector, ms = 15000) {
  return d.wait(until.elementLocated(css(selector)), ms, `nothing matches ${selector}`);
}

// The first match once it is shown. The page re-renders as it goes, so an
// element found a moment ago may have been replaced: it is looked up again
// on every try rather than waited on.
async function shown(d, selector, ms, read) {
  let value;
  await d.wait(async () => {
    try {
      const [el] = await d.findElements(css(selector));
      if (!el || !(await el.isDisplayed())) return false;
      value = await read(el);
      return value !== undefined;
    } catch (e) {
      if (e.name === "StaleElementReferenceError") return false;
      throw e;
    }
  }, ms, `${selector} is not visible`);
  return value;
}

async function visible(d, selector, ms = 15000) {
  return shown(d, selector, ms, async (el) => el);
}

// Clicks an element after scrolling it to the middle of its scroll box:
// the details pane scrolls on its own, and a button at its edge under the
// tray would not take the click.
async function press(d, selector, ms = 15000) {
  const el = await visible(d, selector, ms);
  await d.executeScript((el) => el.scrollIntoView({ block: "center" }), el);
  await el.click();
  return el;
}

// Settings once its thumbnail section has come: the section's buttons sit
// under the status it shows, and a click made as that status comes lands
// where a button was a moment before.
async function thumbnailSettings(d) {
  await press(d, "[data-testid=nav-settings]");
  await visible(d, "[data-testid=thumbs-cache]", 60000);
}

async function textOf(d, selector, ms = 15000) {
  return shown(d, selector, ms, (el) => el.getText());
}

// The text of the first match once it matches: an outcome left on the page
// by an earlier run is not taken for this one's.
async function textMatching(d, selector, pattern, ms = 15000) {
  let last = "";
  return shown(d, selector, ms, async (el) => {
    last = await el.getText();
    return pattern.test(last) ? last : undefined;
  }).catch((e) => {
    throw new Error(`${e.name}: ${e.message}; it says: ${last}`);
  });
}

async function waitFor(d, what, fn, ms = 20000) {
  return d.wait(async () => {
    try {
      return await fn();
    } catch {
      return false;
    }
  }, ms, what);
}

// Types into a field and waits until the page has taken every key: on a
// busy machine the driver can hand over a click before the page has handled
// the last keys, and a save would then store half the text.
async function typeInto(d, el, text) {
  await el.sendKeys(text);
  await waitFor(d, `the field holds ${JSON.stringify(text)}`, async () => String(await d.executeScript((e) => e.value, el)).endsWith(text), 15000);
  return el;
}

async function hostCall(d, target, method, args) {
  return d.executeAsyncScript(
    (target, method, args, done) => window.zelvane.invoke({ target, method, args }).then(done, (e) => done({ error: String(e) })),
    target,
    method,
    args,
  );
}

// The next native dialog answers this path.
async function queueDialog(d, path) {
  const r = await hostCall(d, "TestSwitch", "QueueDialogAnswer", [path]);
  if (r && r.error) throw new Error(`queue dialog answer: ${JSON.stringify(r.error)}`);
}

async function clickButton(d, text) {
  const el = await d.wait(until.elementLocated(By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)}]`)), 15000);
  await el.click();
}

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

async function acceptLicence(d) {
  await waitFor(d, "the lock screen", async () => (await d.findElements(css("main.lock"))).length > 0);
  await waitFor(d, "the licence or a form", async () =>
    (await d.findElements(css(".licence, [data-testid=create-form], [data-testid=unlock-form]"))).length > 0,
  );
  if ((await d.findElements(css(".licence"))).length > 0) await clickButton(d, "Accept");
}

async function createLibrary(w) {
  const d = w.d;
  await acceptLicence(d);
  const form = await visible(d, "[data-testid=create-form]");
  const recovery = join(w.home, "Zelvane-Recovery.zlvrecovery");
  await (await form.findElement(css("input[name=password]"))).sendKeys(password);
  await (await form.findElement(css("input[name=password-again]"))).sendKeys(password);
  await queueDialog(d, recovery);
  await (await form.findElement(css("[data-testid=choose-destination]"))).click();
  await waitFor(d, "the chosen destination", async () => (await textOf(d, "[data-testid=destination]")) === recovery);
  await w.screenshot("create");
  await (await form.findElement(css("button[type=submit]"))).click();
  const statement = await textOf(d, "[data-testid=recovery-statement]", 60000);
  check(statement.includes(recovery), `the statement names the recovery file: ${statement}`);
  check(existsSync(recovery) && statSync(recovery).size === 96, "the recovery file was written");
  await w.screenshot("recovery-statement");
  await clickButton(d, "Continue to the library");
  await visible(d, "[data-testid=items]");
  return recovery;
}

async function lock(d) {
  await press(d, "[data-testid=lock-button]");
  await visible(d, "[data-testid=unlock-form]");
}

async function unlock(d, pw) {
  const form = await visible(d, "[data-testid=unlock-form]");
  const input = await form.findElement(css("input[name=password]"));
  await input.sendKeys(pw, Key.ENTER);
}

async function pageText(d) {
  return d.executeScript(() => document.documentElement.outerHTML);
}

// The operations the flows need; a program that cannot answer them yet
// (no application object behind the window, or a part not in this build)
// makes the test a skip, not a failure.
const needed = [
  ["GetAuthenticationState", []],
  ["GetEULAState", []],
  ["ChooseRecoveryDestination", null],
  ["ChooseMediaFolder", null],
  ["ImportFolder", null],
  ["ListOperationTasks", []],
];

class Skip extends Error {}

async function requireOperations(d) {
  for (const [method, args] of needed) {
    // A wrong argument count answers without running the operation.
    const r = await hostCall(d, "dispatch", method, args ?? [1, 2, 3, 4, 5]);
    const e = r && r.error;
    if (!e) continue;
    if (e.text === "localised action: unknown operation" || e.key === "errors.other.feature_is_not_available_in_this_build") {
      throw new Skip(`${method}: ${e.text}`);
    }
  }
}

// Three small media files made with ffmpeg, imported through the Import
// button with the folder dialog answered; the tray's outcome is checked.
// With `sub`, the video and the audio go into that subfolder.
const holidayNames = ["Harbour at dusk.mp4", "Seagulls.m4a", "Lighthouse.png"];
async function importHolidayMedia(w, sub = "") {
  const d = w.d;
  const media = join(w.home, "Holiday media");
  mkdirSync(join(media, sub), { recursive: true });
  const names = [join(sub, holidayNames[0]), join(sub, holidayNames[1]), holidayNames[2]];
  ff(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", join(media, names[0])]);
  ff(["-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", join(media, names[1])]);
  ff(["-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", join(media, names[2])]);

  await queueDialog(d, media);
  await press(d, "[data-testid=import]");
  // The tray shows the run while it lasts, then its outcome.
  await visible(d, "[data-testid=progress-tray]");
  // A build whose folder operations are not bound yet answers the import
  // with its "not available in this build" error: a skip, as above.
  const unavailable = await d
    .wait(async () => {
      const tray = await (await d.findElement(css("[data-testid=progress-tray]"))).getText();
      if (/not available in this build/.test(tray)) return tray;
      const started = await d.findElements(css("[data-testid=import-progress], [data-testid=import-file], [data-testid=import-outcome]"));
      return started.length > 0 ? "-" : false;
    }, 30000)
    .catch(() => "-");
  if (unavailable !== "-") throw new Skip(`ImportFolder: ${unavailable}`);
  const sawProgress = await d
    .wait(async () => (await d.findElements(css("[data-testid=import-progress], [data-testid=import-file]"))).length > 0, 30000)
    .catch(() => false);
  if (sawProgress) await w.screenshot("import-progress");
  const outcome = await textMatching(d, "[data-testid=import-outcome]", /Imported 3 items/, 120000);
  check(/Imported 3 items/.test(outcome), `the import's outcome: ${outcome}`);
  check(sawProgress, "the progress of the import was shown");
  return { names, sawProgress };
}

// The item of the list with this name (the virtual list's rows are
// positioned by script, so their text is read as textContent).
async function itemNamed(d, name) {
  for (const el of await d.findElements(css("[data-testid=item-name]"))) {
    if ((await el.getAttribute("textContent")).trim() === name) return el;
  }
  return null;
}

// Empties the search box as typing would (a driver's clear() sends no
// input event, so the page would not hear it).
async function clearSearch(d) {
  await d.executeScript(() => {
    const box = document.querySelector("#search");
    box.value = "";
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function textsOf(d, selector) {
  const out = [];
  for (const el of await d.findElements(css(selector))) out.push((await el.getText()).trim());
  return out;
}

// The text content of each match, spaces folded (for rows whose rendered
// text the driver reads differently).
async function contentsOf(d, selector) {
  return d.executeScript((s) => [...document.querySelectorAll(s)].map((el) => el.textContent.replace(/\s+/g, " ").trim()), selector);
}

// ---- the tests ----

// The idle lock's minute for the test that waits for it: short, and long
// enough that the Settings page shows its save before the lock.
const idleMinuteMs = 8000;
// How long the thumbnail cache trusts its last look at a chosen folder, for
// the test that removes the folder.
const thumbnailCacheFreshMs = 2000;

const tests = {
  async create_lock_unlock(w) {
    const d = w.d;
    await createLibrary(w);
    await w.screenshot("library-empty");
    await lock(d);
    await w.screenshot("lock-screen");

    await unlock(d, "not the password");
    const error = await textOf(d, "[data-testid=lock-error]", 60000);
    check(error === "The password was not accepted.", `the wrong password's message: ${error}`);
    check((await d.findElement(css("input[name=password]")).getAttribute("value")) === "", "the password field is empty");
    await w.screenshot("wrong-password");

    await unlock(d, password);
    await visible(d, "[data-testid=items]", 60000);
    const html = await pageText(d);
    check(!html.includes(password), "the password is nowhere in the page");
  },

  async recover_with_file(w) {
    const d = w.d;
    const recovery = await createLibrary(w);
    await lock(d);
    await clickButton(d, "Use the recovery file instead");
    await queueDialog(d, recovery);
    await press(d, "[data-testid=choose-recovery-file]");
    await visible(d, "[data-testid=recovered-statement]", 60000);
    await w.screenshot("recovered");
    await clickButton(d, "Continue to the library");
    await visible(d, "[data-testid=items]");
  },

  async settings_and_folder_browser(w) {
    const d = w.d;
    await createLibrary(w);
    mkdirSync(join(w.home, "Films", "Summer"), { recursive: true });
    mkdirSync(join(w.home, "Albums"), { recursive: true });

    await press(d, "[data-testid=nav-settings]");
    const box = await visible(d, "[data-testid=custom-playback]");
    await waitFor(d, "the playback setting loaded", async () => (await box.getAttribute("disabled")) === null);
    check(!(await box.isSelected()), "custom playback starts off");
    await box.click();
    await waitFor(d, "custom playback on", async () => box.isSelected());
    await press(d, "[data-testid=diagnostics-folder]");
    await waitFor(d, "the diagnostics folder opened", async () => {
      const r = await hostCall(d, "TestSwitch", "Opened", []);
      return Array.isArray(r?.value) && r.value.length === 1 && r.value[0].includes("Zelvane");
    });
    await w.screenshot("settings");
    // The setting holds after a lock.
    await lock(d);
    await unlock(d, password);
    await visible(d, "[data-testid=items]", 60000);
    await press(d, "[data-testid=nav-settings]");
    const again = await visible(d, "[data-testid=custom-playback]");
    await waitFor(d, "custom playback still on", async () => again.isSelected());

    await press(d, "[data-testid=nav-storage]");
    await press(d, "[data-testid=browse-folders]");
    await visible(d, "[data-testid=folder-browser]");
    const rowNamed = async (name) => {
      for (const li of await d.findElements(css("[data-testid=folder-browser] li[role=treeitem]"))) {
        const n = await li.findElement(css("[data-testid=folder-name]"));
        if ((await n.getText()) === name) return li;
      }
      return null;
    };
    const homeName = w.home.split("/").pop();
    await waitFor(d, "the home folder offered", async () => (await rowNamed(homeName)) !== null);
    await (await (await rowNamed(homeName)).findElement(css("button.twisty"))).click();
    await waitFor(d, "the home folder's subfolders", async () => (await rowNamed("Films")) !== null && (await rowNamed("Albums")) !== null);
    const shown = [];
    for (const n of await d.findElements(css("[data-testid=folder-name]"))) shown.push(await n.getText());
    check(shown.indexOf("Albums") < shown.indexOf("Films"), `subfolders sorted: ${shown.join(", ")}`);
    await (await (await rowNamed("Films")).findElement(css("button.twisty"))).click();
    await waitFor(d, "Films opened", async () => (await rowNamed("Summer")) !== null);
    // Films and a folder inside it: the check keeps Films alone.
    await (await (await rowNamed("Films")).findElement(css("[data-testid=folder-tick]"))).click();
    await (await (await rowNamed("Summer")).findElement(css("[data-testid=folder-tick]"))).click();
    await press(d, "[data-testid=check-selection]");
    await visible(d, "[data-testid=selection-verdict]");
    const roots = [];
    for (const r of await d.findElements(css("[data-testid=verdict-root]"))) roots.push(await r.getText());
    check(roots.length === 1 && roots[0] === join(w.home, "Films"), `the verdict keeps Films alone: ${roots.join(", ")}`);
    await w.screenshot("folder-browser");
  },

  async playlists(w) {
    const d = w.d;
    await createLibrary(w);
    await importHolidayMedia(w);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);

    await press(d, "[data-testid=nav-playlists]");
    // A blank name is refused with the program's message.
    await press(d, "[data-testid=playlist-create]");
    const refused = await textOf(d, "[data-testid=playlist-error]");
    check(/name/i.test(refused), `a blank name is refused: ${refused}`);
    await typeInto(d, await visible(d, "[data-testid=playlist-name]"), "  Evening walk  ");
    await press(d, "[data-testid=playlist-create]");
    await waitFor(d, "the new playlist shown", async () => (await textOf(d, "[data-testid=playlist-title]")) === "Evening walk");
    check((await d.findElements(css("[data-testid=playlist-error]"))).length === 0, "the error went with the success");

    // Two items added from their details; the same file twice is refused.
    await press(d, "[data-testid=nav-library]");
    const addFromDetails = async (name) => {
      let item = null;
      await waitFor(d, `${name} listed`, async () => (item = await itemNamed(d, name)) !== null);
      await d.executeScript((el) => el.scrollIntoView(), item);
      await item.click();
      await waitFor(d, `details of ${name}`, async () => (await textOf(d, "[data-testid=details-name]")) === name);
      await press(d, "[data-testid=add-playlist]");
    };
    await addFromDetails("Harbour at dusk.mp4");
    await textOf(d, "[data-testid=add-playlist-done]");
    await addFromDetails("Seagulls.m4a");
    await textOf(d, "[data-testid=add-playlist-done]");
    await w.screenshot("add-to-playlist");
    await press(d, "[data-testid=add-playlist]");
    const twice = await textOf(d, "[data-testid=details] .error");
    check(/already in this playlist/.test(twice), `the same file twice is refused: ${twice}`);

    await press(d, "[data-testid=nav-playlists]");
    const order = () => textsOf(d, "[data-testid=playlist-item-name]");
    await waitFor(d, "both items in the playlist", async () => (await order()).length === 2);
    check((await order()).join("|") === "Harbour at dusk.mp4|Seagulls.m4a", `the order as added: ${await order()}`);
    await press(d, "[data-testid=playlist-down]");
    await waitFor(d, "the first item moved down", async () => (await order()).join("|") === "Seagulls.m4a|Harbour at dusk.mp4");
    await w.screenshot("playlist");

    // The order is stored: it holds across a lock.
    await lock(d);
    await unlock(d, password);
    await visible(d, "[data-testid=items]", 60000);
    await press(d, "[data-testid=nav-playlists]");
    await waitFor(d, "the stored order", async () => (await order()).join("|") === "Seagulls.m4a|Harbour at dusk.mp4");

    const removeButtons = await d.findElements(css("[data-testid=playlist-remove]"));
    await removeButtons[0].click();
    await waitFor(d, "one item left", async () => (await order()).join("|") === "Harbour at dusk.mp4");
    await press(d, "[data-testid=playlist-delete]");
    await press(d, "[data-testid=playlist-delete-confirm]");
    await waitFor(d, "the playlist deleted", async () => (await d.findElements(css("[data-testid=playlist]"))).length === 0);
    const listed = await hostCall(d, "dispatch", "ListPlaylists", []);
    check(listed && listed.value === null && !listed.error, `no playlist stored: ${JSON.stringify(listed)}`);
    await w.screenshot("playlists-empty");
  },

  async organise_and_lifecycle(w) {
    const d = w.d;
    await createLibrary(w);
    await importHolidayMedia(w);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);
    const open = async (name) => {
      let item = null;
      await waitFor(d, `${name} listed`, async () => (item = await itemNamed(d, name)) !== null);
      await item.click();
      await waitFor(d, `details of ${name}`, async () => (await textOf(d, "[data-testid=details-name]")) === name);
    };
    const detailsRow = async (label) =>
      d.executeScript((label) => {
        for (const dt of document.querySelectorAll("[data-testid=details] dt")) {
          if (dt.textContent.trim() === label) return dt.nextElementSibling.textContent.trim();
        }
        return null;
      }, label);

    // Tags are split at commas; blanks and repeats drop out. A rating saved
    // while they are being typed reads the item again: the same field keeps
    // what was typed so far.
    await open("Lighthouse.png");
    const tags = await visible(d, "[data-testid=item-tags]");
    await tags.clear();
    await typeInto(d, tags, "sea, light");
    await press(d, "[data-testid=star-4]");
    await waitFor(d, "the rating stored", async () => (await detailsRow("Rating")) === "★★★★");
    const kept = await d.executeScript((e) => e.value, tags);
    check(kept === "sea, light", `the tags typed so far stay through the item's refresh: ${JSON.stringify(kept)}`);
    await typeInto(d, tags, ",,sea");
    await press(d, "[data-testid=save-tags]");
    await waitFor(d, "the tags stored", async () => {
      const shown = await detailsRow("Tags");
      return shown !== null && shown.split(", ").sort().join("|") === "light|sea";
    });
    await w.screenshot("tags-and-rating");

    // The Tags section counts them, and a rename reaches the item.
    await press(d, "[data-testid=nav-tags]");
    await waitFor(d, "two tags listed", async () => (await textsOf(d, "[data-testid=tag-label]")).sort().join("|") === "light|sea");
    const rows = await d.findElements(css("[data-testid=tag-row]"));
    for (const row of rows) {
      if ((await (await row.findElement(css("[data-testid=tag-label]"))).getText()) !== "light") continue;
      check((await (await row.findElement(css("[data-testid=tag-count]"))).getText()) === "1 item", "light is on one item");
      await (await row.findElement(css("[data-testid=tag-rename]"))).click();
    }
    const renamed = await visible(d, "[data-testid=tag-rename-name]");
    await renamed.clear();
    await typeInto(d, renamed, "lamp");
    await press(d, "[data-testid=tag-rename-save]");
    await waitFor(d, "the renamed tag", async () => (await textsOf(d, "[data-testid=tag-label]")).sort().join("|") === "lamp|sea");
    await typeInto(d, await visible(d, "[data-testid=tag-name]"), "Sea");
    await press(d, "[data-testid=tag-create]");
    const clash = await textOf(d, "[data-testid=tag-error]");
    check(/already exists/.test(clash), `a name in use is refused: ${clash}`);
    await w.screenshot("tags");

    // A saved search runs again from the toolbar.
    await press(d, "[data-testid=nav-library]");
    const search = await visible(d, "#search");
    await search.sendKeys("lighthouse");
    await waitFor(d, "one item found", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 1);
    await press(d, "[data-testid=save-search]");
    await typeInto(d, await visible(d, "[data-testid=saved-search-name]"), "Lights");
    await press(d, "[data-testid=saved-search-confirm]");
    await waitFor(d, "the saved search offered", async () =>
      (await d.executeScript(() => [...document.querySelectorAll("[data-testid=saved-search] option")].map((o) => o.textContent))).includes("Lights"),
    );
    await clearSearch(d);
    await waitFor(d, "all three again", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);
    await d.executeScript(() => {
      const sel = document.querySelector("[data-testid=saved-search]");
      sel.value = [...sel.options].find((o) => o.textContent === "Lights").value;
      sel.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await waitFor(d, "the saved search ran", async () => {
      const found = await d.findElements(css("[data-testid=item-name]"));
      return found.length === 1 && (await found[0].getAttribute("textContent")).trim() === "Lighthouse.png";
    });
    await w.screenshot("saved-search");
    await press(d, "[data-testid=saved-search-delete]");
    await waitFor(d, "the saved search deleted", async () => (await hostCall(d, "dispatch", "ListSmartCollections", [])).value === null);
    await clearSearch(d);
    await waitFor(d, "all three again", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);

    // Taken out of the library, listed under Storage, brought back.
    await open("Seagulls.m4a");
    await press(d, "[data-testid=hide]");
    await waitFor(d, "Seagulls left the list", async () => (await itemNamed(d, "Seagulls.m4a")) === null);
    await press(d, "[data-testid=nav-storage]");
    await waitFor(d, "the removed item listed", async () => (await textsOf(d, "[data-testid=exclusion-name]")).join("|") === "Seagulls.m4a");
    await w.screenshot("removed-items");
    await press(d, "[data-testid=readmit]");
    await visible(d, "[data-testid=no-exclusions]");

    // Deleted for good: the protected file goes from the disk.
    await press(d, "[data-testid=nav-library]");
    const before = spawnSync("find", [join(w.home, "Holiday media"), "-type", "f"], { encoding: "utf8" }).stdout.trim().split("\n").length;
    await open("Harbour at dusk.mp4");
    await press(d, "[data-testid=delete]");
    await w.screenshot("delete-confirm");
    await press(d, "[data-testid=delete-confirm]");
    await waitFor(d, "Harbour left the list", async () => (await itemNamed(d, "Harbour at dusk.mp4")) === null);
    const after = spawnSync("find", [join(w.home, "Holiday media"), "-type", "f"], { encoding: "utf8" }).stdout.trim().split("\n").length;
    check(after === before - 1, `one file fewer on disk: ${before} then ${after}`);

    // A restore shows in the tray with its outcome.
    await open("Lighthouse.png");
    await press(d, "[data-testid=restore]");
    await visible(d, "[data-testid=restore-tray]");
    const outcome = await d.wait(async () => {
      const done = await d.findElements(css("[data-testid=restore-outcome], [data-testid=restore-error]"));
      return done.length ? (await done[0].getAttribute("data-testid")) + ":" + (await done[0].getText()) : false;
    }, 60000);
    await w.screenshot("restore");
    if (outcome.startsWith("restore-error:")) {
      check(/restore is not available yet/.test(outcome), `the restore's error: ${outcome}`);
    } else {
      const restored = join(w.home, "Holiday media", "Lighthouse.png");
      check(outcome.includes(restored), `the restore names the file: ${outcome}`);
      check(existsSync(restored) && statSync(restored).size > 0, "the restored file is there");
    }
  },

  async storage_refresh_check_clear(w) {
    const d = w.d;
    await createLibrary(w);
    await importHolidayMedia(w);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);
    // A picture dropped into the location afterwards is found by a refresh.
    ff(["-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", join(w.home, "Holiday media", "Pier.png")]);
    await press(d, "[data-testid=nav-storage]");
    await press(d, "[data-testid=refresh-root]");
    const report = await textOf(d, "[data-testid=refresh-report]", 60000);
    check(/available/.test(report), `the refresh reports: ${report}`);
    await press(d, "[data-testid=refresh-all]");
    await textOf(d, "[data-testid=refresh-report]", 60000);
    await w.screenshot("refreshed");

    // The new picture waits for the user's choice; "Not now" takes it off
    // the list and leaves the file where it is.
    await waitFor(
      d,
      "the new picture waits for review",
      async () => (await textsOf(d, "[data-testid=pending-item] .path")).includes("Pier.png"),
      60000,
    );
    await w.screenshot("pending");
    await press(d, "[data-testid=pending-dismiss]");
    await waitFor(d, "the review list is empty", async () => (await d.findElements(css("[data-testid=pending-item]"))).length === 0);
    check(existsSync(join(w.home, "Holiday media", "Pier.png")), "the dismissed file stays");

    // Checking a folder changes nothing and says what protection would do.
    const incoming = join(w.home, "Incoming");
    mkdirSync(incoming, { recursive: true });
    ff(["-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", join(incoming, "One.png")]);
    ff(["-f", "lavfi", "-i", "sine=frequency=330:duration=1", "-c:a", "aac", join(incoming, "Two.m4a")]);
    await queueDialog(d, incoming);
    await press(d, "[data-testid=check-folder]");
    const verdict = await textOf(d, "[data-testid=plan-verdict]", 60000);
    check(verdict === "This folder can be protected.", `the verdict: ${verdict}`);
    const playable = await textOf(d, "[data-testid=count-playableMedia]");
    check(playable === "2", `two playable files: ${playable}`);
    const found = await textOf(d, "[data-testid=scan-found]");
    check(/^2 media files found/.test(found), `the scan: ${found}`);
    const after = spawnSync("find", [incoming, "-type", "f"], { encoding: "utf8" }).stdout.trim().split("\n").sort();
    check(after.join("|") === [join(incoming, "One.png"), join(incoming, "Two.m4a")].join("|"), `nothing changed: ${after}`);
    await w.screenshot("folder-checked");

    // Clearing the index keeps the protected items.
    await press(d, "[data-testid=clear-index]");
    await press(d, "[data-testid=clear-index-confirm]");
    await textOf(d, "[data-testid=cleared]");
    await press(d, "[data-testid=nav-library]");
    await waitFor(d, "the protected items stay", async () => {
      const names = [];
      for (const el of await d.findElements(css("[data-testid=item-name]"))) names.push((await el.getAttribute("textContent")).trim());
      return names.sort().join("|") === [...holidayNames].sort().join("|");
    });
    await w.screenshot("index-cleared");
  },

  async book_reader(w) {
    const d = w.d;
    await createLibrary(w);
    const books = join(w.home, "Books");
    mkdirSync(books, { recursive: true });
    // A small EPUB: two chapters, the first with a script that must not
    // survive.
    const made = spawnSync(
      "python3",
      [
        "-c",
        `import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w")
z.writestr("mimetype", "application/epub+zip", zipfile.ZIP_STORED)
z.writestr("META-INF/container.xml", '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>')
z.writestr("OEBPS/content.opf", '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Harbour Tales</dc:title><dc:creator>A. Keeper</dc:creator><dc:identifier id="id">ht-1</dc:identifier></metadata><manifest><item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/><item id="c2" href="c2.xhtml" media-type="application/xhtml+xml"/><item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/></manifest><spine toc="ncx"><itemref idref="c1"/><itemref idref="c2"/></spine></package>')
z.writestr("OEBPS/toc.ncx", '<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><navMap><navPoint id="n1"><navLabel><text>The Pier</text></navLabel><content src="c1.xhtml"/></navPoint><navPoint id="n2"><navLabel><text>The Light</text></navLabel><content src="c2.xhtml"/></navPoint></navMap></ncx>')
z.writestr("OEBPS/c1.xhtml", '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>The Pier</title></head><body><h1>The Pier</h1><p>Gulls over the pier.</p><script>alert(1)</script></body></html>')
z.writestr("OEBPS/c2.xhtml", '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>The Light</title></head><body><h1>The Light</h1><p>The lamp turns all night.</p></body></html>')
z.close()`,
        join(books, "Harbour Tales.epub"),
      ],
      { encoding: "utf8" },
    );
    check(made.status === 0, `the EPUB: ${made.stderr}`);
    await queueDialog(d, books);
    await press(d, "[data-testid=import]");
    const imported = await textMatching(d, "[data-testid=import-outcome]", /Imported 1 item/, 120000);
    check(/Imported 1 item/.test(imported), `the import: ${imported}`);
    await waitFor(d, "the book is listed", async () => (await itemNamed(d, "Harbour Tales.epub")) !== null);
    // Its details name the book and its author, as the reader does.
    await (await itemNamed(d, "Harbour Tales.epub")).click();
    const details = await textOf(d, "[data-testid=details] dl", 30000);
    check(/Book title\s+Harbour Tales/.test(details) && /Author\s+A\. Keeper/.test(details), `the book's details: ${details}`);
    await w.screenshot("epub-details");

    const page = async () => (await (await find(d, "[data-testid=reader-page]", 60000)).getAttribute("srcdoc")) ?? "";
    const open = async () => {
      await (await itemNamed(d, "Harbour Tales.epub")).click();
      await press(d, "[data-testid=read]");
      await visible(d, "[data-testid=reader]");
    };
    await open();
    await waitFor(d, "the first chapter", async () => (await page()).includes("Gulls over the pier."), 60000);
    check(!/<script/i.test(await page()), "no script in the chapter");
    const chapters = await contentsOf(d, "[data-testid=reader-chapter]");
    check(chapters.join("|") === "The Pier|The Light", `the contents: ${chapters}`);
    await w.screenshot("chapter-1");
    await press(d, "[data-testid=reader-next]");
    await waitFor(d, "the second chapter", async () => (await page()).includes("The lamp turns all night."));
    check((await textOf(d, "[data-testid=reader-position]")) === "Chapter 2 of 2", "the position");
    await w.screenshot("chapter-2");
    await press(d, "[data-testid=reader-close]");
    await waitFor(d, "the reader is closed", async () => (await d.findElements(css("[data-testid=reader]"))).length === 0);

    // The next time the book opens where it was left.
    await open();
    await waitFor(d, "the place is kept", async () => (await page()).includes("The lamp turns all night."), 60000);
    await press(d, "[data-testid=reader-close]");
  },

  async thumbnails(w) {
    const d = w.d;
    await createLibrary(w);
    await importHolidayMedia(w);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);

    // Made again from Settings, then shown in the grid: the video's frame
    // and the picture, read through the loopback server.
    await press(d, "[data-testid=nav-settings]");
    await waitFor(d, "FFmpeg is found", async () => /made with FFmpeg/.test(await textOf(d, "[data-testid=thumbs-capability]")), 60000);
    // The import queued the items' thumbnails; while that run goes on the
    // section offers Stop in place of Make all again.
    await waitFor(d, "the import's thumbnail run ends", async () => (await d.findElements(css("[data-testid=thumbs-rebuild]"))).length > 0, 120000);
    await press(d, "[data-testid=thumbs-rebuild]");
    await waitFor(d, "the run ends", async () => /^Last run/.test(await textOf(d, "[data-testid=thumbs-job]")), 120000);
    await w.screenshot("thumbnail-settings");
    await press(d, "[data-testid=nav-library]");
    await press(d, "[data-testid=layout-grid]");
    await waitFor(
      d,
      "two thumbnails are shown",
      async () =>
        (await d.executeScript(() => [...document.querySelectorAll("[data-testid=thumb]")].filter((i) => i.naturalWidth > 0).length)) >= 2,
      60000,
    );
    await w.screenshot("grid");

    // One item's thumbnail made anew; then every thumbnail deleted.
    await (await itemNamed(d, holidayNames[0])).click();
    await press(d, "[data-testid=new-thumbnail]");
    await textOf(d, "[data-testid=details] .ok");
    await thumbnailSettings(d);
    await press(d, "[data-testid=thumbs-clear]");
    await press(d, "[data-testid=thumbs-clear-confirm]");
    await waitFor(d, "the thumbnails are deleted", async () => (await pageText(d)).includes("All thumbnails were deleted."));
  },

  async protect_pending_and_library_items(w) {
    const d = w.d;
    await createLibrary(w);
    await importHolidayMedia(w);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);
    const media = join(w.home, "Holiday media");
    const loose = join(w.home, "Loose pictures");
    mkdirSync(loose, { recursive: true });
    // A picture arrives later in the protected location; a refresh lists it
    // for review.
    ff(["-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", join(media, "Pier.png")]);
    await press(d, "[data-testid=nav-storage]");
    await press(d, "[data-testid=refresh-root]");
    await waitFor(
      d,
      "the picture waits for review",
      async () => (await textsOf(d, "[data-testid=pending-item] .path")).join("|") === "Pier.png",
      60000,
    );
    // The mode's whole name shows in its select.
    const cut = await d.executeScript(() =>
      [...document.querySelectorAll("[data-testid=pending-protect-mode]")].map((s) => s.scrollWidth - s.clientWidth),
    );
    check(cut.length > 0 && cut.every((px) => px <= 0), `the mode select shows its whole text (cut by ${cut} px)`);
    await w.screenshot("pending-to-protect");

    // Protected from the review list: it leaves the disk and the list.
    await press(d, "[data-testid=pending-protect]");
    await waitFor(d, "Pier.png protected", async () => !existsSync(join(media, "Pier.png")), 60000);
    const first = await textMatching(d, "[data-testid=import-outcome]", /^Protected 1 item\./, 60000);
    check(/^Protected 1 item\./.test(first), `the pending item's outcome: ${first}`);
    await waitFor(d, "the review list is empty", async () => (await d.findElements(css("[data-testid=pending-item]"))).length === 0, 30000);

    // A folder added as it is lists its picture unprotected in the library;
    // it is protected from its details.
    ff(["-f", "lavfi", "-i", "testsrc=size=48x48", "-frames:v", "1", join(loose, "Dune.png")]);
    await queueDialog(d, loose);
    await clickButton(d, "Add a folder…");
    await waitFor(d, "the folder is monitored", async () => (await textsOf(d, ".path")).includes(loose), 30000);
    await press(d, "[data-testid=nav-library]");
    await (await visible(d, "#search")).sendKeys("Dune");
    // The list is the search's answer before the item is chosen: chosen from
    // the list as it stood before the answer came, the choice would be
    // replaced with it.
    await waitFor(
      d,
      "the search lists Dune.png alone",
      async () => {
        const names = [];
        for (const el of await d.findElements(css("[data-testid=item-name]"))) {
          names.push((await el.getAttribute("textContent")).trim());
        }
        return names.join("|") === "Dune.png";
      },
      30000,
    );
    let item = null;
    await waitFor(d, "Dune.png listed", async () => (item = await itemNamed(d, "Dune.png")) !== null, 30000);
    await item.click();
    await waitFor(d, "details of Dune.png", async () => (await textOf(d, "[data-testid=details-name]")) === "Dune.png");
    await press(d, "[data-testid=protect-item]");
    await waitFor(d, "Dune.png protected", async () => !existsSync(join(loose, "Dune.png")), 60000);
    const second = await textMatching(d, "[data-testid=import-outcome]", /^Protected 1 item\./, 60000);
    check(/^Protected 1 item\./.test(second), `the library item's outcome: ${second}`);
    await w.screenshot("items-protected");
    // No task stays open.
    const tasks = await hostCall(d, "dispatch", "ListOperationTasks", []);
    check(tasks && !tasks.error && (tasks.value === null || tasks.value.length === 0), `open tasks: ${JSON.stringify(tasks)}`);
  },

  async protect_and_restore_folder(w) {
    const d = w.d;
    await createLibrary(w);
    const keep = join(w.home, "Keepsakes");
    mkdirSync(join(keep, "Summer"), { recursive: true });
    ff(["-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", join(keep, "Beach.mp4")]);
    ff(["-f", "lavfi", "-i", "sine=frequency=550:duration=1", "-c:a", "aac", join(keep, "Summer", "Waves.m4a")]);
    const files = ["Beach.mp4", "Summer/Waves.m4a"];
    const digest = (f) => createHash("sha256").update(readFileSync(join(keep, f))).digest("hex");
    const before = files.map(digest);

    // Checked first, then protected in place: the files on disk change.
    await press(d, "[data-testid=nav-storage]");
    await queueDialog(d, keep);
    await press(d, "[data-testid=check-folder]");
    await textOf(d, "[data-testid=plan-verdict]", 60000);
    await press(d, "[data-testid=protect-folder]");
    const outcome = await textMatching(d, "[data-testid=import-outcome]", /^Protected 2 items\./, 120000);
    check(/^Protected 2 items\./.test(outcome), `the protection's outcome: ${outcome}`);
    check(files.every((f, i) => !existsSync(join(keep, f)) || digest(f) !== before[i]), "the files are protected on disk");
    await w.screenshot("protected");

    // The restore goes through the queue and brings back the same bytes.
    await press(d, "[data-testid=restore-root]");
    await textOf(d, "[data-testid=restore-queued]");
    const ended = await waitFor(
      d,
      "the restore ends",
      async () => {
        for (const sel of ["[data-testid=restore-outcome]", "[data-testid=restore-error]"]) {
          const el = await d.findElements(css(sel));
          if (el.length > 0) return { sel, text: await el[0].getText() };
        }
        return false;
      },
      120000,
    );
    await w.screenshot("restore-ended");
    check(ended.sel === "[data-testid=restore-outcome]", `the restore stopped: ${ended.text}`);
    check(ended.text === "Restore complete; this folder was removed from the protected library", `the restore: ${ended.text}`);
    check(files.every((f, i) => existsSync(join(keep, f)) && digest(f) === before[i]), "the same bytes are back");

    // Protected again, then restored at once without the queue.
    await press(d, "[data-testid=restore-tray] button:not(.danger)");
    if ((await d.findElements(css("[data-testid=progress-tray]"))).length > 0) await press(d, "[data-testid=progress-tray] button:not(.danger)");
    await waitFor(d, "the trays are closed", async () => (await d.findElements(css("[data-testid=import-outcome], [data-testid=restore-outcome]"))).length === 0);
    await queueDialog(d, keep);
    await press(d, "[data-testid=check-folder]");
    await textOf(d, "[data-testid=plan-verdict]", 60000);
    await press(d, "[data-testid=protect-folder]");
    check(/^Protected 2 items\./.test(await textMatching(d, "[data-testid=import-outcome]", /^Protected 2 items\./, 120000)), "protected again");
    check(files.every((f, i) => !existsSync(join(keep, f)) || digest(f) !== before[i]), "the files are protected again");
    await press(d, "[data-testid=restore-root-now]");
    const now = await textOf(d, "[data-testid=restore-outcome]", 120000);
    await w.screenshot("restored-now");
    check(now === "Restored 2 items; this folder was removed from the protected library.", `the direct restore: ${now}`);
    check(files.every((f, i) => existsSync(join(keep, f)) && digest(f) === before[i]), "the same bytes are back again");
    await waitFor(d, "the folder has left the list", async () => (await d.findElements(css("[data-testid=restore-root-now]"))).length === 0);
  },

  async window_player(w) {
    const d = w.d;
    await createLibrary(w);
    await importHolidayMedia(w);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);

    // The protected video plays in the window: its time moves on.
    const played = async (name) => {
      await (await itemNamed(d, name)).click();
      await press(d, "[data-testid=play]");
      const media = await find(d, "[data-testid=player-media]", 60000);
      await sayingMediaState(d, media, waitFor(d, `${name} plays`, async () => (await d.executeScript((m) => m.currentTime, media)) > 0.3, 60000));
      return media;
    };
    const video = await played(holidayNames[0]);
    checkNoMediaCopyOnDisk("the player");
    // The marker below takes the position the player reports: wait until the
    // seek has landed, which a loaded machine can take a while to do.
    await pauseAndSeek(d, video, 1, "the seek to 0:01 lands");
    const url = await video.getAttribute("src");
    check(/^http:\/\/127\.0\.0\.1:\d+\//.test(url), `the player reads from the loopback server: ${url}`);
    await w.screenshot("video-playing");
    const status = async () => {
      const r = await fetch(url, { headers: { Range: "bytes=0-15" } });
      await r.arrayBuffer();
      return r.status;
    };
    const live = await status();
    check(live === 206 || live === 200, `the session answers while it plays: ${live}`);

    // A marker and a saved session at the paused position stay with the
    // item, and the place where it was left is kept for the next time.
    await typeInto(d, await find(d, "[data-testid=moment-name]"), "Boats");
    await press(d, "[data-testid=add-marker]");
    await waitFor(d, "the marker is listed", async () => (await contentsOf(d, "[data-testid=marker]")).some((x) => /^0:01 Boats/.test(x)));
    await press(d, "[data-testid=tab-sessions]");
    await press(d, "[data-testid=save-session]");
    await waitFor(d, "the session is listed", async () => (await textsOf(d, "[data-testid=session]")).length === 1);
    await w.screenshot("moments");

    checkNoMediaCopyOnDisk("the player, paused after a seek");

    // Closing the player ends its session: the address no longer answers.
    await press(d, "[data-testid=player-close]");
    await waitFor(d, "the player is closed", async () => (await d.findElements(css("[data-testid=player]"))).length === 0);
    await waitFor(d, "the session is gone", async () => ![200, 206].includes(await status()));

    // The marker is there the next time the item plays.
    await played(holidayNames[0]);
    await waitFor(d, "the marker is back", async () => (await contentsOf(d, "[data-testid=marker]")).length === 1);
    await press(d, "[data-testid=player-close]");

    // A longer video left in the middle goes on from there the next time
    // (a short one counts as played to its end).
    await importWalk(w, "Long walk.mp4", 60);
    const walk = await played("Long walk.mp4");
    await pauseAndSeek(d, walk, 20, "the seek to 0:20 lands");
    await press(d, "[data-testid=player-close]");
    let kept = null;
    await waitFor(d, "the place is kept", async () => {
      const r = await hostCall(d, "dispatch", "SearchAssets", [{ version: 1, text: "Long walk" }]);
      kept = r?.value?.items?.[0];
      return kept && kept.lastPlayedUnixMs > 0 && !kept.completed && Math.abs(kept.resumePositionMs - 20000) < 500;
    }).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(kept)}`);
    });
    const again = await played("Long walk.mp4");
    check((await d.executeScript((m) => m.currentTime, again)) >= 19.5, "the video goes on from where it was left");
    await press(d, "[data-testid=player-close]");

    // Audio plays in the same player, and Escape closes it.
    await played(holidayNames[1]);
    await w.screenshot("audio-playing");
    await (await find(d, "[data-testid=player]")).sendKeys(Key.ESCAPE);
    await waitFor(d, "the player is closed", async () => (await d.findElements(css("[data-testid=player]"))).length === 0);

    // Once the window's player has failed on an item, its next start asks
    // to play it in VLC. The stand-in player reads the stream to its end in
    // two reads, as a player does, and exits; the window hears that it
    // finished.
    const bin = join(w.root, "bin");
    mkdirSync(bin, { recursive: true });
    writeFileSync(
      join(bin, "vlc"),
      '#!/bin/sh\neval "url=\\${$#}"\ncurl -sf -o /dev/null -r 0-1023 "$url" && exec curl -sf -o /dev/null -r 1024- "$url"\n',
      { mode: 0o755 },
    );
    const found = await hostCall(d, "dispatch", "SearchAssets", [{ version: 1, text: "Harbour" }]);
    const id = found?.value?.items?.[0]?.id;
    check(typeof id === "string" && id !== "", `the video's id: ${JSON.stringify(found)}`);
    const failure = await hostCall(d, "dispatch", "RecordEmbeddedPlaybackFailure", [id]);
    check(!failure?.error, `the failure is recorded: ${JSON.stringify(failure)}`);
    await (await itemNamed(d, holidayNames[0])).click();
    await press(d, "[data-testid=play]");
    await visible(d, "[data-testid=player-consent]", 60000);
    await w.screenshot("consent");
    await press(d, "[data-testid=player-consent-yes]");
    const ended = await textOf(d, "[data-testid=player-message]", 90000);
    check(ended === "Finished playing in the external player.", `the external playback's end: ${ended}`);
    await w.screenshot("external-finished");
    await press(d, "[data-testid=player-close]");

    // Settings show the external player and forget the consent given above.
    await press(d, "[data-testid=nav-settings]");
    const state = await textOf(d, "[data-testid=provider-state]");
    check(/is installed/.test(state), `the external player's state: ${state}`);
    await press(d, "[data-testid=external-fallback]");
    await waitFor(d, "the hand-over is on", async () => (await (await find(d, "[data-testid=external-fallback]")).isSelected()));
    await press(d, "[data-testid=forget-consent]");
    await waitFor(d, "the consent is forgotten", async () => (await d.findElements(css("[data-testid=forget-consent]"))).length === 0);
    await w.screenshot("external-player-settings");
    await press(d, "[data-testid=nav-library]");

    // A picture has no Play button.
    await (await itemNamed(d, holidayNames[2])).click();
    await visible(d, "[data-testid=details]");
    check((await d.findElements(css("[data-testid=play]"))).length === 0, "no Play for a picture");
  },

  async family_sharing(w) {
    const d = w.d;
    const familyPassword = "a quiet morning at the market";
    await createLibrary(w);
    await importHolidayMedia(w, "Harbour");
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);

    await press(d, "[data-testid=nav-settings]");
    const famForm = await visible(d, "[aria-labelledby=fam-title] form");
    await (await famForm.findElement(css("input[type=password]"))).sendKeys(familyPassword);
    await (await famForm.findElement(css("button[type=submit]"))).click();
    await waitFor(d, "the Family Library on", async () => /is on/.test(await textOf(d, "[aria-labelledby=fam-title]")));
    // The imported folder itself is a branch (its picture lies directly in
    // it), listed before its subfolder.
    const branch = async (name) => {
      for (const row of await d.findElements(css("[data-testid=family-branch]"))) {
        if ((await (await row.findElement(css(".grow"))).getText()) === name) return row;
      }
      return null;
    };
    const countOf = async (name) => (await (await branch(name)).findElement(css("[data-testid=family-branch-count]"))).getText();
    const count = () => countOf("Harbour");
    const pressIn = async (name, selector) => {
      const el = await (await branch(name)).findElement(css(selector));
      await d.executeScript((el) => el.scrollIntoView({ block: "center" }), el);
      await el.click();
    };
    await waitFor(d, "the subfolder listed", async () => (await count()) === "0 of 2 shared");
    check((await countOf("Holiday media")) === "0 of 3 shared", "the imported folder is listed with its three items");
    await pressIn("Harbour", "[data-testid=family-share]");
    await waitFor(d, "the whole folder shared", async () => (await count()) === "2 of 2 shared");

    // One item shared from its details.
    await press(d, "[data-testid=nav-library]");
    let item = null;
    await waitFor(d, "Lighthouse listed", async () => (item = await itemNamed(d, "Lighthouse.png")) !== null);
    await item.click();
    check(!(await (await visible(d, "[data-testid=family-visible]")).isSelected()), "not shared yet");
    await press(d, "[data-testid=family-visible]");
    await waitFor(d, "shared", async () => (await d.findElement(css("[data-testid=family-visible]"))).isSelected());
    await w.screenshot("family-settings");

    // The Family session sees the shared folder and the shared item; the
    // folder is then taken back from the Full Library.
    await lock(d);
    await unlock(d, familyPassword);
    await visible(d, "[data-testid=family-badge]", 60000);
    await waitFor(d, "only the shared items", async () => {
      const names = [];
      for (const el of await d.findElements(css("[data-testid=item-name]"))) names.push((await el.getAttribute("textContent")).trim());
      return names.sort().join("|") === [...holidayNames].sort().join("|");
    });
    check((await d.findElements(css("[data-testid=nav-storage]"))).length === 0, "no Storage in a Family session");
    await w.screenshot("family-session");
    await lock(d);
    await unlock(d, password);
    await visible(d, "[data-testid=items]", 60000);
    await press(d, "[data-testid=nav-settings]");
    await waitFor(d, "still shared", async () => (await count()) === "2 of 2 shared");
    await pressIn("Harbour", "[data-testid=family-unshare]");
    await waitFor(d, "nothing shared in the folder", async () => (await count()) === "0 of 2 shared");
    await lock(d);
    await unlock(d, familyPassword);
    await visible(d, "[data-testid=family-badge]", 60000);
    await waitFor(d, "only the one item", async () => {
      const names = [];
      for (const el of await d.findElements(css("[data-testid=item-name]"))) names.push((await el.getAttribute("textContent")).trim());
      return names.join("|") === "Lighthouse.png";
    });
  },

  // A release of readable copies into a chosen folder (plan with its space
  // and warning first), the list with the workspace and its files, a
  // player started on them, the folder shown, a review that finds the
  // edited copy, and protection again that empties the folder.
  async external_workspace(w) {
    const d = w.d;
    await createLibrary(w);
    await importHolidayMedia(w);
    const folder = join(w.home, "Workspace");
    mkdirSync(folder, { recursive: true });

    await press(d, "[data-testid=nav-workspaces]");
    await waitFor(d, "the protected items", async () => (await d.findElements(css("[data-testid=workspace-item]"))).length === 3);
    for (const box of await d.findElements(css("[data-testid=workspace-item]"))) await box.click();
    await queueDialog(d, folder);
    await press(d, "[data-testid=workspace-choose-folder]");
    await waitFor(d, "the chosen folder", async () => (await textOf(d, "[data-testid=workspace-folder]")) === folder);
    await press(d, "[data-testid=workspace-plan]");
    const warning = await textOf(d, "[data-testid=workspace-warning]", 30000);
    check(/readable media/.test(warning), `the plan's warning: ${warning}`);
    check(/needed, .* free/.test(await textOf(d, "[data-testid=workspace-space]")), "the plan shows the space");
    check((await textOf(d, "[data-testid=workspace-verdict]")) === "Ready to release.", "the plan can proceed");
    await w.screenshot("workspace-plan");
    await press(d, "[data-testid=workspace-release]");
    await waitFor(d, "the released workspace", async () => (await textOf(d, "[data-testid=workspace-state]")) === "Readable", 120000);
    const released = holidayNames.map((n) => join(folder, n));
    check(released.every((f) => existsSync(f)), "the readable copies are in the folder");
    check((await d.findElements(css("[data-testid=workspace-entry]"))).length === 3, "three files listed");
    await w.screenshot("workspace-released");

    // A player (a recorder script) on the copies, and the folder shown.
    const args = join(w.home, "player-args");
    const player = join(w.home, "player.sh");
    writeFileSync(player, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done > '${args}'\n`, { mode: 0o755 });
    await queueDialog(d, player);
    await press(d, "[data-testid=workspace-launch]");
    await textOf(d, "[data-testid=workspace-notice]");
    await waitFor(d, "the player's arguments", async () => existsSync(args) && readFileSync(args, "utf8").split("\n").length === 4);
    check(readFileSync(args, "utf8").split("\n").filter(Boolean).every((a) => a.startsWith(folder + "/")), "the player got the copies");
    await press(d, "[data-testid=workspace-reveal]");
    await waitFor(d, "the folder opened", async () => {
      const r = await hostCall(d, "TestSwitch", "Opened", []);
      return Array.isArray(r && r.value) && r.value.some((u) => u === `file://${folder.replace(/ /g, "%20")}`);
    });

    // An edited copy is found by the review; protection again takes every
    // copy back and the workspace leaves the list.
    writeFileSync(released[2], Buffer.concat([readFileSync(released[2]), Buffer.from("edited")]));
    await press(d, "[data-testid=workspace-review]");
    await waitFor(d, "the edited file", async () => (await textsOf(d, "[data-testid=workspace-entry-class]")).includes("Edited"), 60000);
    await w.screenshot("workspace-reviewed");
    await press(d, "[data-testid=workspace-reprotect]");
    await visible(d, "[data-testid=workspace-none]", 120000);
    check(released.every((f) => !existsSync(f)), "the readable copies are gone");
    await w.screenshot("workspace-protected-again");
  },

  // The key ring with its Main key, and the re-key: a wrong password is
  // refused, and the right one goes on to the library, which cannot make a
  // new key while the LAN server has no vault identity yet; the ring stays
  // as it was and the password is nowhere in the page.
  async vault_keys_rekey(w) {
    const d = w.d;
    await createLibrary(w);
    await press(d, "[data-testid=nav-keys]");
    await waitFor(d, "the Main key listed", async () => {
      const roles = await d.findElements(css("[data-testid=vault-key-role]"));
      return roles.length === 1 && (await roles[0].getText()) === "Main key";
    });
    check((await textOf(d, "[data-testid=vault-key-dependants]")) === "0 protected files use it", "no file uses the key yet");
    await w.screenshot("keys");

    const rekeyWith = async (pw) => {
      const form = await visible(d, "[data-testid=rekey-form]");
      const input = await form.findElement(css("input[name=rekey-password]"));
      await input.sendKeys(pw);
      await (await form.findElement(css("button[type=submit]"))).click();
      await waitFor(d, "the field cleared", async () => (await input.getAttribute("value")) === "");
    };
    await rekeyWith("not the password");
    const refused = await textOf(d, "[data-testid=rekey-error]", 60000);
    check(refused === "The password was not accepted.", `the wrong password's message: ${refused}`);
    await rekeyWith(password);
    // With the right password a new Main key is made; the former one stays
    // as an Older key for the files it protects.
    const made = await textMatching(d, "[data-testid=rekey-status]", /^The new Main key is in use\./, 60000);
    check((await d.findElements(css("[data-testid=rekey-error]"))).length === 0, `no error beside the status: ${made}`);
    await w.screenshot("rekey-made");
    await waitFor(d, "two keys listed", async () => (await d.findElements(css("[data-testid=vault-key]"))).length === 2, 30000);
    const keys = await hostCall(d, "dispatch", "ListVaultKeys", []);
    check(Array.isArray(keys.value) && keys.value.length === 2 && keys.value.filter((k) => k.role === "Main key").length === 1,
      `a new Main key beside the older one: ${JSON.stringify(keys)}`);
    check(!(await pageText(d)).includes(password), "the password is nowhere in the page");

    // The dependency scan and the conversion, where this build has them:
    // with no protected file the scan is complete and nothing converts.
    const probe = await hostCall(d, "dispatch", "RefreshVaultKeyDependencies", []);
    if (probe.error && probe.error.key === "errors.other.feature_is_not_available_in_this_build") return;
    await press(d, "[data-testid=vault-scan]");
    const scanned = await textOf(d, "[data-testid=vault-scan-result]", 60000);
    check(scanned === "Every protected file was checked.", `the scan's answer: ${scanned}`);
    await press(d, "[data-testid=vault-convert]");
    const converted = await textOf(d, "[data-testid=vault-convert-result]", 60000);
    check(converted === "0 of 0 files converted.", `the conversion's answer: ${converted}`);
    check((await d.findElements(css("[data-testid=vault-work-error]"))).length === 0, "no error beside the answers");
    await w.screenshot("scan-convert");
  },

  // The connected-device settings: allowing restricted folders and marking
  // a folder restricted are stored, and hold across a lock.
  async connected_devices(w) {
    const d = w.d;
    await createLibrary(w);
    const folder = join(w.home, "Private films");
    mkdirSync(folder, { recursive: true });
    const added = await hostCall(d, "dispatch", "AddMonitoredFolder", [folder]);
    check(!added.error, `the folder added: ${JSON.stringify(added.error)}`);

    await press(d, "[data-testid=nav-devices]");
    const allow = await visible(d, "[data-testid=allow-restricted]");
    check(!(await allow.isSelected()), "restricted folders stay away by default");
    await waitFor(d, "the folder listed", async () => (await textOf(d, "[data-testid=device-folder-path]")) === folder);
    await press(d, "[data-testid=allow-restricted]");
    await press(d, "[data-testid=folder-restricted]");
    await waitFor(d, "the folder marked", async () => (await d.findElement(css("[data-testid=folder-restricted]"))).isSelected());
    check((await d.findElements(css("[data-testid=folder-hidden]"))).length === 0, "no hidden mark for a folder not protected as one");
    await waitFor(d, "the setting stored", async () => {
      const r = await hostCall(d, "dispatch", "GetConnectedDeviceContentSettings", []);
      return r.value && r.value.allowRestrictedContent === true;
    });
    await w.screenshot("devices");

    await lock(d);
    await unlock(d, password);
    await visible(d, "[data-testid=items]", 60000);
    await press(d, "[data-testid=nav-devices]");
    await waitFor(d, "both marks kept", async () =>
      (await (await visible(d, "[data-testid=allow-restricted]")).isSelected()) &&
      (await (await visible(d, "[data-testid=folder-restricted]")).isSelected()),
    );
    await press(d, "[data-testid=allow-restricted]");
    await waitFor(d, "the setting off again", async () => {
      const r = await hostCall(d, "dispatch", "GetConnectedDeviceContentSettings", []);
      return r.value && r.value.allowRestrictedContent === false;
    });
  },

  async import_search_idle_lock(w) {
    const d = w.d;
    await createLibrary(w);
    const { names } = await importHolidayMedia(w);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);
    await w.screenshot("library-items");

    const search = await visible(d, "#search");
    await search.sendKeys("lighthouse");
    await waitFor(d, "one item found", async () => {
      const found = await d.findElements(css("[data-testid=item-name]"));
      // The virtual list's rows are positioned by script; the driver's
      // rendered-text check misses them, so read the text itself.
      return found.length === 1 && (await found[0].getAttribute("textContent")).trim() === "Lighthouse.png";
    });
    const items = await visible(d, "[data-testid=items]");
    await items.click();
    await items.sendKeys(Key.ENTER);
    check((await textOf(d, "[data-testid=details-name]")) === "Lighthouse.png", "the details show the item");
    await w.screenshot("search-details");
    await search.clear();
    await search.sendKeys(Key.BACK_SPACE);

    // The shortest idle time, then no input: the program locks by itself,
    // and not before the time is up. The program's minute is the test
    // switch's short one here (a unit test holds the real minute); a
    // program that kept its own would miss the bound.
    await press(d, "[data-testid=nav-settings]");
    const minutes = await visible(d, "[data-testid=idle-minutes]");
    // The field takes input once the stored minutes are shown.
    await waitFor(d, "the stored minutes shown", async () => (await minutes.isEnabled()) && (await minutes.getAttribute("value")) !== "");
    await minutes.clear();
    await minutes.sendKeys("1");
    check((await minutes.getAttribute("value")) === "1", `the field holds what was typed: ${await minutes.getAttribute("value")}`);
    const saving = Date.now();
    await press(d, "[data-testid=idle-save]");
    await waitFor(d, "the setting saved", async () => (await d.findElements(css(".ok"))).length > 0);
    await visible(d, "[data-testid=unlock-form]", idleMinuteMs + 30000);
    const waited = Date.now() - saving;
    check(waited >= idleMinuteMs, `the lock waited the whole idle time: ${waited} ms of ${idleMinuteMs}`);
    const reason = await textOf(d, "[data-testid=lock-reason]", 5000);
    check(reason.includes("no activity"), `the lock says why: ${reason}`);
    const html = await pageText(d);
    for (const n of names) check(!html.includes(n) && !html.includes(n.replace(/\.[a-z0-9]+$/, "")), `no trace of ${n} in the page`);
    check(!html.includes("Holiday media"), "no trace of the folder in the page");
    const stored = await d.executeScript(() => [localStorage.length, sessionStorage.length]);
    check(stored[0] === 0 && stored[1] === 0, "nothing in web storage");
    await w.screenshot("idle-locked");
  },

  // A video with an SRT file beside it: the refresh protects the subtitle
  // with it, the player's menu lists the track, and its cue shows while the
  // video plays. A video the window cannot play as it is plays converted,
  // and the player says how the conversion is getting on.
  async player_subtitles_and_conversion(w) {
    const d = w.d;
    await createLibrary(w);
    const films = join(w.home, "Films");
    mkdirSync(films, { recursive: true });
    ff(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=8", "-c:v", "libx264", "-pix_fmt", "yuv420p", join(films, "Harbour film.mp4")]);
    writeFileSync(join(films, "Harbour film.en.srt"), "1\n00:00:00,100 --> 00:00:07,500\nBoats leave the harbour\n\n");
    await queueDialog(d, films);
    await press(d, "[data-testid=import]");
    const imported = await textMatching(d, "[data-testid=import-outcome]", /Imported 1 item/, 120000);
    check(/Imported 1 item/.test(imported), `the import: ${imported}`);
    // The import took the subtitle beside the film, as a refresh or a
    // folder's protection does: no refresh is needed before it plays.
    check(!existsSync(join(films, "Harbour film.en.srt")), "the subtitle was protected by the import");
    await waitFor(d, "the film is listed", async () => (await itemNamed(d, "Harbour film.mp4")) !== null);

    await (await itemNamed(d, "Harbour film.mp4")).click();
    await press(d, "[data-testid=play]");
    // The player may render its media element again (a session or a track
    // change): every script looks it up at its run, never through a handle.
    await find(d, "[data-testid=player-media]", 60000);
    const onMedia = (fn, ...args) =>
      d.executeScript(`const m = document.querySelector("[data-testid=player-media]"); return (${fn})(m, ...arguments);`, ...args);
    await visible(d, "[data-testid=subtitle-choice]", 30000);
    const options = await contentsOf(d, "[data-testid=subtitle-choice] option");
    check(options.length === 2 && options[0] === "Off", `the menu lists one track: ${JSON.stringify(options)}`);
    // The film goes back to its start and stands there before the track is
    // chosen: the menu's change keys only the track, so the element found
    // here is the one that plays it.
    await pauseAndSeek(d, await find(d, "[data-testid=player-media]"), 0, "the film stands at its start");
    // Chosen from the keyboard, as the menu's closed list takes arrows.
    await (await visible(d, "[data-testid=subtitle-choice]", 30000)).sendKeys(Key.ARROW_DOWN);
    await find(d, "[data-testid=player-track]", 30000);
    const trackSrc = await d.executeScript(() => document.querySelector("[data-testid=player-track]")?.getAttribute("src") ?? "");
    check(/^http:\/\/127\.0\.0\.1:\d+\//.test(trackSrc), "the track reads from the loopback server");
    // Its start is waited on below, through the cue, not through the
    // promise: a script waits only so long.
    await onMedia((m) => {
      void m.play();
    });
    let cue = "";
    await waitFor(
      d,
      "the cue is shown",
      async () => {
        cue = await onMedia((m) => {
          const shown = [...m.textTracks].find((t) => t.mode === "showing");
          const active = shown?.activeCues;
          return active && active.length ? active[0].text : "";
        });
        return cue === "Boats leave the harbour";
      },
      60000,
    ).catch(async (e) => {
      const state = await onMedia((m) => ({
        readyState: document.querySelector("[data-testid=player-track]")?.readyState,
        menu: document.querySelector("[data-testid=subtitle-choice]")?.value,
        tracks: [...m.textTracks].map((x) => [x.mode, x.cues?.length ?? -1]),
      }));
      throw new Error(`${e.message}: ${JSON.stringify(cue)} ${JSON.stringify(state)}`);
    });
    // The cue is active: the page's next two frames draw it, then the
    // picture to look at.
    await d.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    await w.screenshot("subtitle-shown");
    await onMedia((m) => m.pause());
    await press(d, "[data-testid=player-close]");
    await waitFor(d, "the player is closed", async () => (await d.findElements(css("[data-testid=player]"))).length === 0);

    // Once the window's player has failed on the film, the library's route
    // leads elsewhere (no external player here): the window's own player
    // can still be asked for, and plays it.
    const found = await hostCall(d, "dispatch", "SearchAssets", [{ version: 1, text: "Harbour film" }]);
    const filmId = found?.value?.items?.[0]?.id;
    check(typeof filmId === "string" && filmId !== "", `the film's id: ${JSON.stringify(found)}`);
    const failure = await hostCall(d, "dispatch", "RecordEmbeddedPlaybackFailure", [filmId]);
    check(!failure?.error, `the failure is recorded: ${JSON.stringify(failure)}`);
    await press(d, "[data-testid=play]");
    await press(d, "[data-testid=player-in-window]", 60000);
    await find(d, "[data-testid=player-media]", 60000);
    await waitFor(d, "the film plays in the window", async () => (await onMedia((m) => m.currentTime)) > 0.3, 60000).catch((e) => {
      sayWhereMediaStands(e.message);
      throw e;
    });
    await w.screenshot("played-in-window");
    await press(d, "[data-testid=player-close]");
    await waitFor(d, "the player is closed", async () => (await d.findElements(css("[data-testid=player]"))).length === 0);

    // H.264 with AC-3 sound in Matroska: converted for the window's player.
    const other = join(w.home, "Converted");
    mkdirSync(other, { recursive: true });
    ff(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=6", "-f", "lavfi", "-i", "sine=frequency=440:duration=6"]
      .concat(["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-shortest", join(other, "Old recording.mkv")]));
    await queueDialog(d, other);
    await press(d, "[data-testid=import]");
    const second = await textMatching(d, "[data-testid=import-outcome]", /Imported 1 item/, 120000);
    check(/Imported 1 item/.test(second), `the second import: ${second}`);
    await waitFor(d, "the recording is listed", async () => (await itemNamed(d, "Old recording.mkv")) !== null);
    await (await itemNamed(d, "Old recording.mkv")).click();
    await press(d, "[data-testid=play]");
    const conversion = await textOf(d, "[data-testid=conversion-status]", 60000);
    check(/onver/.test(conversion), `the conversion is shown: ${conversion}`);
    let said = "";
    await waitFor(
      d,
      "the conversion moves on",
      async () => {
        said = await textOf(d, "[data-testid=conversion-status]", 1000);
        return /^(Converting for the window|Converted for the window) \(/.test(said) && !/\(0 B so far\)/.test(said);
      },
      90000,
    ).catch((e) => {
      throw new Error(`${e.message}: ${said}`);
    });
    await w.screenshot("conversion-status");
    await press(d, "[data-testid=player-close]");
  },

  // The video's stored frames play in turn under the pointer; the item's
  // details say how its thumbnail stands and make a new one from frames
  // the page captures itself; FFmpeg can be chosen by hand.
  async thumbnail_preview_and_capture(w) {
    const d = w.d;
    await createLibrary(w);

    // FFmpeg chosen by hand: the program found on the path.
    const ffmpeg = spawnSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8" }).stdout.trim();
    check(ffmpeg !== "", "ffmpeg is on the path");
    await thumbnailSettings(d);
    await queueDialog(d, ffmpeg);
    await press(d, "[data-testid=thumbs-provider]");
    await waitFor(d, "FFmpeg is in use", async () => /made with FFmpeg/.test(await textOf(d, "[data-testid=thumbs-capability]")), 60000);
    check((await d.findElements(css("[data-testid=thumbnails] .error"))).length === 0, "the chosen FFmpeg is taken");
    await w.screenshot("provider-chosen");

    await press(d, "[data-testid=nav-library]");
    await importHolidayMedia(w);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);
    // The import's own thumbnails are made; then made again from Settings.
    await press(d, "[data-testid=nav-settings]");
    await waitFor(d, "the import's thumbnails", async () => /^Last run/.test(await textOf(d, "[data-testid=thumbs-job]")), 120000);
    // Until the page hears of the new run it still shows the last one's
    // outcome, so the rebuild's end is its own run's: a run of another id
    // than the import's that no longer goes on (no longer cancellable). A
    // run left going would refuse the chosen items' run below.
    const thumbJob = async () => (await hostCall(d, "dispatch", "GetThumbnailStatus", []))?.value?.job ?? {};
    const noRunGoesOn = (what) => waitFor(d, what, async () => (await thumbJob()).cancellable === false, 120000);
    await noRunGoesOn("no thumbnail run goes on");
    const importRun = (await thumbJob()).id;
    await press(d, "[data-testid=thumbs-rebuild]");
    await waitFor(d, "the run ends", async () => {
      const job = await thumbJob();
      return job.id !== undefined && job.id !== importRun && job.cancellable === false;
    }, 120000);
    await waitFor(d, "the page shows its end", async () => /^Last run/.test(await textOf(d, "[data-testid=thumbs-job]")), 15000);
    await press(d, "[data-testid=nav-library]");
    await press(d, "[data-testid=layout-grid]");
    // Resting on the video's cell plays its frames, also when the pointer
    // came before the thumbnail did; leaving ends it.
    let videoCell = null;
    await waitFor(d, "the video's cell", async () => {
      videoCell = await d.executeScript((name) => {
        const el = [...document.querySelectorAll("[data-testid=item-name]")].find((n) => n.textContent.trim() === name);
        return el?.closest("[role=option]")?.querySelector(".thumb") ?? null;
      }, holidayNames[0]);
      return videoCell !== null;
    });
    await d.actions().move({ origin: videoCell }).perform();
    const shown = () =>
      d.executeScript(() => [...document.querySelectorAll("[data-testid=thumb]")].filter((i) => i.naturalWidth > 0).length);
    await waitFor(d, "the thumbnails are shown", async () => (await shown()) >= 2, 120000);
    const frames = new Set();
    await waitFor(
      d,
      "the frames play in turn",
      async () => {
        const f = await d.executeScript(() => {
          const img = document.querySelector("[data-testid=thumb][data-preview-frame]");
          return img && img.naturalWidth > 0 ? img.dataset.previewFrame : null;
        });
        if (f !== null) frames.add(f);
        return frames.size >= 2;
      },
      30000,
    );
    await w.screenshot("hover-preview");
    await d.actions().move({ x: 600, y: 600 }).perform();
    await waitFor(d, "the preview ends", async () => (await d.findElements(css("[data-preview-frame]"))).length === 0);

    // The details: the thumbnail is ready; four frames taken in the window
    // make the new one.
    await (await itemNamed(d, holidayNames[0])).click();
    const state = await textOf(d, "[data-testid=thumbnail-state]");
    check(state === "The thumbnail is ready.", `the thumbnail's state: ${state}`);
    await press(d, "[data-testid=capture-thumbnail]");
    const capture = await find(d, "[data-testid=capture-video]", 30000);
    check((await capture.getAttribute("crossorigin")) === "anonymous", "the capture video asks for CORS");
    // The video's box stays as it was while the video loads: one that grew
    // once the video said its size would move Grab from under the click.
    const videoBox = () =>
      d.executeScript(() => {
        const r = document.querySelector("[data-testid=capture-video]").getBoundingClientRect();
        return `${r.width}×${r.height}`;
      });
    const boxBefore = await videoBox();
    await press(d, "[data-testid=capture-grab]");
    await waitFor(d, "four frames are taken", async () => (await d.findElements(css("[data-testid=capture-frame]"))).length === 4, 60000)
      .catch(async (e) => {
        const why = await d.findElements(css("[data-testid=capture-error]"));
        throw new Error(`${e.message}: ${why.length ? await why[0].getText() : "no error shown"}`);
      });
    const boxAfter = await videoBox();
    checkNoMediaCopyOnDisk("the capture dialog");
    check(boxAfter === boxBefore, `the capture video's box is kept while it loads: ${boxBefore}, then ${boxAfter}`);
    await w.screenshot("capture-frames");
    await press(d, "[data-testid=capture-save]");
    const saved = await textOf(d, "[data-testid=thumbnail-done]", 30000);
    check(saved === "The new thumbnail was saved.", `the capture's outcome: ${saved}`);
    check((await textOf(d, "[data-testid=thumbnail-state]")) === "The thumbnail is ready.", "the new thumbnail is ready");
    await w.screenshot("capture-saved");

    // Two items chosen in the grid get their thumbnails made again.
    const boxes = await d.executeScript((names) => {
      return names.map((name) => {
        const el = [...document.querySelectorAll("[data-testid=item-name]")].find((n) => n.textContent.trim() === name);
        return el?.closest("[role=option]")?.querySelector("[data-testid=item-choose]");
      });
    }, [holidayNames[0], holidayNames[2]]);
    for (const b of boxes) await b.click();
    check((await textOf(d, "[data-testid=selection-count]")) === "2 items chosen", "two items are chosen");
    // Showing a thumbnail the program finds out of date starts a run of
    // its own; the chosen items' run waits for no run to go on.
    await noRunGoesOn("no thumbnail run goes on");
    await press(d, "[data-testid=selection-thumbnails]");
    const again = await textOf(d, "[data-testid=selection-done]", 30000);
    check(again === "Their thumbnails are being made again.", `the regeneration: ${again}`);
    await w.screenshot("selection-thumbnails");
    // The run writes its frames into whichever folder is in use when each
    // is made, so it ends before that folder is changed and taken away;
    // otherwise its frames land in the folder while it is being removed.
    const selectionRun = (await thumbJob()).id;
    await noRunGoesOn("the chosen items' run ends");
    const selectionEnd = await thumbJob();
    check(
      selectionEnd.id === selectionRun && selectionEnd.failed === 0 && selectionEnd.completed === selectionEnd.total,
      `the chosen items' run: ${JSON.stringify(selectionEnd)}`,
    );

    // Thumbnails made while the chosen folder is not there wait in the
    // local folder; Settings says so and moves them once it is back.
    const kept = join(w.home, "Thumbnail folder");
    await thumbnailSettings(d);
    await queueDialog(d, kept);
    await clickButton(d, "Choose where thumbnails are kept…");
    await waitFor(d, "the folder is in use", async () => (await textOf(d, "[data-testid=thumbs-cache]")).includes(kept), 30000);
    // The folder goes in one step, as a drive does: a look at it by the
    // library (its probe writes a file there) then finds it whole or gone,
    // never half emptied. What was in it goes with the session's own
    // folder, once the program has exited.
    renameSync(kept, join(w.home, "Thumbnail folder, taken away"));
    writeFileSync(kept, "not a folder");
    // The library trusts its last look at the folder for a while (the test
    // switch's short while here); once it looks again it finds the folder
    // gone, within a bound that the program's own 30 s would miss.
    await waitFor(
      d,
      "the folder is seen to be gone",
      async () => (await hostCall(d, "dispatch", "GetThumbnailCacheStatus", []))?.value?.primaryState === "unavailable",
      thumbnailCacheFreshMs + 15000,
    );
    await waitFor(d, "the job is idle", async () => /^Last run/.test(await textOf(d, "[data-testid=thumbs-job]")), 120000);
    await press(d, "[data-testid=thumbs-rebuild]");
    await waitFor(d, "the frames wait in the local folder", async () => (await d.findElements(css("[data-testid=thumbs-sync]"))).length > 0, 120000)
      .catch(async (e) => {
        throw new Error(`${e.message}: ${await textOf(d, "[data-testid=thumbnails]")}`);
      });
    await w.screenshot("thumbnails-in-fallback");
    rmSync(kept, { force: true });
    await press(d, "[data-testid=thumbs-sync]");
    await waitFor(d, "the frames are moved", async () => (await d.findElements(css("[data-testid=thumbs-fallback]"))).length === 0, 60000)
      .catch(async (e) => {
        throw new Error(`${e.message}: ${await textOf(d, "[data-testid=thumbnails]")}`);
      });
    check((await pageText(d)).includes("The thumbnails were moved to the chosen folder."), "the move is reported");
    await w.screenshot("thumbnails-synchronised");
  },

  // Items chosen in the list get a tag and lose it, are shared with the
  // Family Library, and leave the library together; the folder tree page
  // gives a folder a name of its own.
  async selection_and_folders(w) {
    const d = w.d;
    await createLibrary(w);
    await importHolidayMedia(w);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);
    await press(d, "[data-testid=nav-tags]");
    await typeInto(d, await visible(d, "[data-testid=tag-name]"), "Boats");
    await press(d, "[data-testid=tag-create]");
    await waitFor(d, "the tag is listed", async () => (await textsOf(d, "[data-testid=tag-label]")).includes("Boats"));
    await press(d, "[data-testid=nav-library]");

    const choose = async (names) => {
      const boxes = await d.executeScript((names) => {
        return names.map((name) => {
          const el = [...document.querySelectorAll("[data-testid=item-name]")].find((n) => n.textContent.trim() === name);
          return el?.closest("[role=option]")?.querySelector("[data-testid=item-choose]");
        });
      }, names);
      for (const b of boxes) await b.click();
    };
    const tagsOf = async (name) => {
      const r = await hostCall(d, "dispatch", "SearchAssets", [{ version: 1, text: name }]);
      return (r?.value?.items?.[0]?.tags ?? []).join(",");
    };
    await waitFor(d, "the list is shown", async () => (await itemNamed(d, holidayNames[2])) !== null);
    await choose([holidayNames[0], holidayNames[2]]);
    check((await textOf(d, "[data-testid=selection-count]")) === "2 items chosen", "two items are chosen");
    await press(d, "[data-testid=selection-tag-add]");
    check((await textOf(d, "[data-testid=selection-done]", 30000)) === "The tag Boats was added.", "the tag is added");
    check((await tagsOf("Harbour")) === "Boats" && (await tagsOf("Lighthouse")) === "Boats", "both carry the tag");
    check((await tagsOf("Seagulls")) === "", "the item not chosen has no tag");
    await w.screenshot("selection-tagged");
    await press(d, "[data-testid=selection-tag-remove]");
    check((await textOf(d, "[data-testid=selection-done]", 30000)) === "The tag Boats was taken away.", "the tag is taken away");
    check((await tagsOf("Harbour")) === "" && (await tagsOf("Lighthouse")) === "", "neither carries it now");

    await press(d, "[data-testid=selection-share]");
    const shared = await textOf(d, "[data-testid=selection-done]", 30000);
    check(shared === "Shared with the Family Library: 2 changed.", `the share: ${shared}`);
    const visibleNow = await hostCall(d, "dispatch", "SearchAssets", [{ version: 1, text: "Lighthouse" }]);
    check(visibleNow?.value?.items?.[0]?.familyVisible === true, "the picture is shared");

    await press(d, "[data-testid=selection-unlist]");
    await press(d, "[data-testid=selection-unlist-confirm]");
    // The bar goes with its items; its outcome stays in its place.
    const unlisted = await textOf(d, "[data-testid=selection-outcome]", 30000);
    check(unlisted === "2 items were removed from the library.", `the removal: ${unlisted}`);
    await waitFor(d, "one item is left", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 1);
    check((await d.findElements(css("[data-testid=selection-bar]"))).length === 0, "the choice is empty once its items left");
    await w.screenshot("selection-unlisted");
    await press(d, "[data-testid=nav-storage]");
    await waitFor(d, "both are under Removed items", async () => (await textsOf(d, "[data-testid=exclusion-name]")).length === 2);

    // The folder tree: the imported folder, renamed for Zelvane only.
    await press(d, "[data-testid=nav-folders]");
    await waitFor(d, "the folder is listed", async () => (await textsOf(d, "[data-testid=folder-name]")).includes("Holiday media"));
    await w.screenshot("folders");
    const rows = await d.findElements(css("[data-testid=folder-row]"));
    let renamed = false;
    for (const row of rows) {
      if ((await (await row.findElement(css("[data-testid=folder-name]"))).getText()) !== "Holiday media") continue;
      await (await row.findElement(css("[data-testid=folder-rename]"))).click();
      const input = await visible(d, "[data-testid=folder-rename-name]");
      await input.clear();
      await input.sendKeys("Summer by the sea", Key.ENTER);
      renamed = true;
      break;
    }
    check(renamed, "the folder's rename was started");
    await waitFor(d, "the new name is listed", async () => (await textsOf(d, "[data-testid=folder-name]")).includes("Summer by the sea"));
    check(existsSync(join(w.home, "Holiday media")), "the folder on disk keeps its name");
    await w.screenshot("folder-renamed");
  },

  // An MP3 with cover art plays in the window at its first Play (the cover
  // is no video to convert), a video with a cover still plays as video, and
  // the folder they were imported from counts its items in Storage, with
  // its restore offered, before and after a refresh.
  async cover_art_and_imported_folder(w) {
    const d = w.d;
    await createLibrary(w);
    const music = join(w.home, "Music with covers");
    mkdirSync(music, { recursive: true });
    const cover = join(w.root, "cover.png");
    ff(["-f", "lavfi", "-i", "testsrc=size=300x300", "-frames:v", "1", cover]);
    ff(["-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-i", cover, "-map", "0", "-map", "1", "-c:a", "libmp3lame"]
      .concat(["-c:v", "png", "-disposition:v", "attached_pic", "-id3v2_version", "3", join(music, "Song with cover.mp3")]));
    ff(["-f", "lavfi", "-i", "sine=frequency=330:duration=4", "-c:a", "libmp3lame", join(music, "Plain song.mp3")]);
    ff(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i", "sine=duration=3", "-i", cover]
      .concat(["-map", "0", "-map", "1", "-map", "2", "-c:v:0", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"])
      .concat(["-c:v:1", "png", "-disposition:v:1", "attached_pic", join(music, "Clip with cover.mp4")]));
    await queueDialog(d, music);
    await press(d, "[data-testid=import]");
    const outcome = await textMatching(d, "[data-testid=import-outcome]", /Imported 3 items/, 120000);
    check(/Imported 3 items/.test(outcome), `the import's outcome: ${outcome}`);
    await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);

    // Play to the first moving frame (or sound), timed from the click. The
    // page notes when the player's media element appears and when it starts
    // loading, so the wait of the web engine's own media start shows apart
    // from the library's.
    const play = async (name) => {
      let item = null;
      await waitFor(d, `${name} listed`, async () => (item = await itemNamed(d, name)) !== null);
      await item.click();
      await d.executeScript(() => {
        const marks = (window.__mediaMarks = {});
        const watch = new MutationObserver(() => {
          const m = document.querySelector("[data-testid=player-media]");
          if (!m || marks.element) return;
          marks.element = performance.now();
          m.addEventListener("loadstart", () => (marks.loadstart ??= performance.now()));
          watch.disconnect();
        });
        watch.observe(document.body, { childList: true, subtree: true });
      });
      const started = Date.now();
      await press(d, "[data-testid=play]");
      const media = await find(d, "[data-testid=player-media]", 60000);
      await waitFor(d, `${name} plays`, async () => {
        const said = await d.findElements(css("[data-testid=player-message].error"));
        if (said.length > 0) throw new Error(`${name}: ${await said[0].getText()}`);
        return (await d.executeScript((m) => m.currentTime, media)) > 0.2;
      }, 60000).catch(async (e) => {
        sayWhereMediaStands(e.message);
        const said = await d.findElements(css("[data-testid=player-message]"));
        throw new Error(`${e.message}; the player says: ${said.length ? await said[0].getText() : "nothing"}`);
      });
      const ms = Date.now() - started;
      // A video's size is known once its first picture is decoded, which on
      // a busy machine can come after its time has begun to move.
      const shapeOf = () => d.executeScript((m) => ({ tag: m.tagName.toLowerCase(), width: m.videoWidth ?? 0 }), media);
      let shape = await shapeOf();
      if (shape.tag === "video") {
        await waitFor(d, `${name}'s picture`, async () => (shape = await shapeOf()).width > 0, 20000).catch(() => {});
      }
      const marks = await d.executeScript(() => window.__mediaMarks);
      const loading = Math.round(marks.loadstart - marks.element);
      return { ms, shape, media, loading };
    };
    // The page asked the web engine to start its media framework before the
    // first Play (it takes a second or more in a fresh profile), so the first
    // playback does not wait for it. The loading lags below are printed, not
    // compared: on a busy machine the first media element's own set-up in
    // the engine varies by more than the start that the warm-up saves.
    check(await d.executeScript(() => document.documentElement.dataset.mediaEngine) === "started",
      "the media framework was started before the first Play");
    const song = await play("Song with cover.mp3");
    console.log(`first playback (MP3 with cover): ${song.ms} ms from Play to playing, loading began ${song.loading} ms after the player showed`);
    check((await d.findElements(css("[data-testid=player-message].error"))).length === 0, "no playback error");
    await w.screenshot("mp3-with-cover-playing");
    await press(d, "[data-testid=player-close]");
    await waitFor(d, "the player is closed", async () => (await d.findElements(css("[data-testid=player]"))).length === 0);

    const clip = await play("Clip with cover.mp4");
    console.log(`second playback (MP4 with cover): ${clip.ms} ms from Play to playing, loading began ${clip.loading} ms after the player showed`);
    check(clip.shape.width === 320, `the video's own picture plays, not its cover: ${JSON.stringify(clip.shape)}`);
    await w.screenshot("mp4-with-cover-playing");
    await press(d, "[data-testid=player-close]");
    await waitFor(d, "the player is closed", async () => (await d.findElements(css("[data-testid=player]"))).length === 0);

    // Storage counts the imported folder's items and offers its restore.
    await press(d, "[data-testid=nav-storage]");
    const rowOf = async () => {
      for (const row of await d.findElements(css("[aria-labelledby=roots-title] li.row"))) {
        if ((await (await row.findElement(css(".path"))).getText()) === music) return row;
      }
      return null;
    };
    const counted = async () => {
      const row = await rowOf();
      if (!row) return false;
      const text = await row.getText();
      return /3 protected/.test(text) && (await row.findElements(css("[data-testid=restore-root]"))).length === 1;
    };
    await waitFor(d, "the imported folder counts its three items", counted);
    await w.screenshot("storage-imported-folder");
    await (await (await rowOf()).findElement(css("[data-testid=refresh-root]"))).click();
    await textOf(d, "[data-testid=refresh-report]", 60000);
    await waitFor(d, "still three after a refresh", counted);
    await w.screenshot("storage-imported-folder-refreshed");
  },

  // The harness's own lookups on a page that replaces a list ten times a
  // second, the way a re-render replaces rows under a lookup: every kind of
  // lookup answers with what the page holds at that moment.
  async lookups_on_a_replacing_page(w) {
    const d = w.d;
    await d.executeScript(() => {
      const list = document.createElement("ul");
      list.dataset.testid = "replacing";
      // Above the lock screen, which fills the window.
      list.style.cssText = "position: fixed; inset: 0 auto auto 0; z-index: 1000; margin: 0; background: white";
      document.body.append(list);
      let round = 0;
      const replace = () => {
        round++;
        const rows = Array.from({ length: 30 }, (_, i) => {
          const li = document.createElement("li");
          li.textContent = `row ${i} of round ${round}`;
          return li;
        });
        list.replaceChildren(...rows);
        window.replacing = setTimeout(replace, 100);
      };
      replace();
    });
    const rows = "[data-testid=replacing] li";
    for (let i = 0; i < 100; i++) {
      check((await d.findElements(css(rows))).length === 30, "thirty rows at every look");
      check(/^row 0 of round \d+$/.test(await textOf(d, rows)), "the first row's text");
      await find(d, rows);
      await d.findElement(css(rows));
    }
    await d.executeScript(() => clearTimeout(window.replacing));
  },
};

// The steps of the window as a person meets it, in a file of their own.
const { personTests } = await import("./person.mjs");
const { recoveryTests } = await import("./recovery.mjs");
const { serverTests } = await import("./server.mjs");
// The LAN server's tests run only inside the namespace run_lan.sh makes;
// the rest never need it.
// A second window with a library of its own, for the tests of two libraries.
tests.import_search_idle_lock.prepare = (w) => {
  w.extraArgs.push("--zelvane-test-idle-minute-ms", String(idleMinuteMs));
};
tests.thumbnail_preview_and_capture.prepare = (w) => {
  w.extraArgs.push("--zelvane-test-thumbnail-cache-fresh-ms", String(thumbnailCacheFreshMs));
};

const secondWorld = async (name) => {
  const w = new World(name);
  await w.start();
  await find(w.d, "main.lock", 20000);
  return w;
};
const lanTests = serverTests({ Key, css, check, press, visible, textOf, waitFor, createLibrary, queueDialog, secondWorld, password, ff, lock, unlock });
if (process.env.ZELVANE_NETNS_LAN_ADDRESS) Object.assign(tests, lanTests);
const { sharedVaultFileTests } = await import("./sharedvaultfiles.mjs");
Object.assign(
  tests,
  sharedVaultFileTests({ css, check, press, visible, textOf, waitFor, queueDialog, createLibrary, secondWorld, lock, unlock, password, pageText }),
);
const { networkServerTests } = await import("./networkservers.mjs");
if (process.env.ZELVANE_NETNS_LAN_ADDRESS) {
  Object.assign(
    tests,
    networkServerTests({ Key, css, check, press, visible, textOf, waitFor, createLibrary, lock, unlock, password, checkNoMediaCopyOnDisk }),
  );
}
const { backgroundServiceTests } = await import("./backgroundservice.mjs");
Object.assign(
  tests,
  backgroundServiceTests({ css, check, press, visible, textOf, waitFor, createLibrary, lock, unlock, password, fakeSystemd }),
);
const { serverNetworkTests } = await import("./servernetwork.mjs");
if (process.env.ZELVANE_NETNS_LAN_ADDRESS) {
  Object.assign(tests, serverNetworkTests({ css, check, press, visible, textOf, waitFor, createLibrary, fakeFirewall }));
}
Object.assign(
  tests,
  recoveryTests({ css, check, press, visible, textOf, waitFor, queueDialog, createLibrary, importHolidayMedia, hostCall }),
);
Object.assign(
  tests,
  personTests({
    sayingMediaState,
    checkNoMediaCopyOnDisk,
    importWalk,
    ff,
    Key,
    css,
    check,
    press,
    visible,
    find,
    textOf,
    textMatching,
    waitFor,
    queueDialog,
    clickButton,
    acceptLicence,
    createLibrary,
    lock,
    unlock,
    itemNamed,
    importHolidayMedia,
    holidayNames,
    password,
  }),
);

const { mediaBufferTests } = await import("./mediabuffer.mjs");
Object.assign(tests, mediaBufferTests({ css, check, press, find, waitFor, createLibrary, importHolidayMedia, holidayNames, itemNamed }));
const { soakTests } = await import("./soak.mjs");
Object.assign(
  tests,
  soakTests({ css, check, press, visible, textOf, textMatching, waitFor, queueDialog, hostCall, createLibrary, unlock, password, ff, out }),
);

// Short of CTest's 300 s for one test.
const stillRunningS = 240;
const chosen = argv.length ? argv : Object.keys(tests);
let failed = 0;
let skipped = 0;
for (const name of chosen) {
  const test = tests[name];
  if (!test) {
    console.error(`unknown test ${name}`);
    failed++;
    continue;
  }
  const w = new World(name);
  const started = Date.now();
  // A test still running near CTest's bound is most likely held by a web
  // engine that no longer answers the driver: where its processes stand is
  // said before CTest stops it without a word.
  const watchdog = test.long
    ? null
    : setTimeout(() => sayWhereMediaStands(`${name} still runs after ${stillRunningS} s`), stillRunningS * 1000);
  try {
    if (test.prepare) await test.prepare(w);
    if (!test.startsItself) {
      await w.start();
      await find(w.d, "main.lock", 20000);
      await requireOperations(w.d);
    }
    await test(w);
    if (w.engineFiles) {
      const { problems, inMemory } = w.engineFiles.finish();
      w.engineFiles = null;
      check(problems.length === 0, `the web engine left a copy of protected media in a file: ${problems.join("; ")}`);
      if (inMemory.length) console.log(`${name}: media buffers on the web process's own tmpfs: ${inMemory.length}`);
    }
    console.log(`PASS ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    if (e instanceof Skip) {
      skipped++;
      console.log(`SKIP ${name}: the program cannot answer ${e.message}`);
      continue;
    }
    failed++;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
    await w.screenshot("failure").catch(() => {});
  } finally {
    clearTimeout(watchdog);
    // How often the player set going a media element the engine held in its
    // wait for buffering (in the last session's page).
    const seeks = await w.d?.executeScript(() => document.documentElement.dataset.mediaStallSeeks ?? "").catch(() => "");
    if (seeks) console.log(`${name}: the player sought a held media element in place ${seeks} times`);
    await w.stop();
  }
}
// 77: every chosen test was skipped (CTest's skip code for these entries).
process.exit(failed ? 1 : skipped === chosen.length ? 77 : 0);
