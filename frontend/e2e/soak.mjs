// The window as a person uses it for a while: a large library, small folder
// imports one after another, scrolling and searching between them, pauses
// of more than 10 s with no input (the web engine lets its script-message
// context go after 10 s without a message), Settings and Storage, and the
// window closed, started again and unlocked. Any end of the program other
// than the closes the test asks for fails it.
//
// The program runs under a small wrapper that writes its exit status to a
// log, as the driver that starts it keeps it to itself: a status other
// than 0 (a signal's 128+N among them) is a death.
import { spawnSync } from "node:child_process";
import { appendFileSync, chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function soakTests(h) {
  const { css, check, press, visible, textOf, textMatching, waitFor, queueDialog, createLibrary, unlock, password, ff, out } = h;

  // A pause long enough for the engine to let its shared context go.
  const pauseMs = 12000;

  // Runs the program under the wrapper that logs how it ended.
  function watchExits(w) {
    const bin = join(w.root, "bin");
    mkdirSync(bin, { recursive: true });
    const wrapper = join(bin, "zelvane-watched");
    w.exitLog = join(w.root, "exits.log");
    writeFileSync(
      wrapper,
      `#!/bin/sh
"$ZELVANE_SOAK_PROGRAM" "$@" &
child=$!
trap 'kill -TERM $child 2>/dev/null' TERM INT HUP
while :; do
  wait $child
  status=$?
  kill -0 $child 2>/dev/null || break
done
echo "$child $status" >> "$ZELVANE_SOAK_EXITS"
exit $status
`,
    );
    chmodSync(wrapper, 0o755);
    w.realBinary ??= w.binary;
    w.extraEnv.ZELVANE_SOAK_PROGRAM = w.realBinary;
    w.extraEnv.ZELVANE_SOAK_EXITS = w.exitLog;
    w.binary = wrapper;
  }

  // Every end of the program so far: [{pid, status}].
  function exits(w) {
    if (!existsSync(w.exitLog)) return [];
    return readFileSync(w.exitLog, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => {
        const [pid, status] = l.split(" ").map(Number);
        return { pid, status };
      });
  }

  const describe = (status) => (status > 128 ? `signal ${status - 128}` : `status ${status}`);

  // Ends the session as a person closes the window, keeping the folders.
  async function closeWindow(w) {
    const before = exits(w).length;
    await w.d.close().catch(() => {});
    await waitFor(w.d, "the program ends after its window closed", async () => exits(w).length > before, 60000).catch(() => {});
    await w.d.quit().catch(() => {});
    w.d = null;
    if (w.driverProcess) {
      const p = w.driverProcess;
      const gone = p.exitCode !== null || p.signalCode !== null ? Promise.resolve() : new Promise((r) => p.once("exit", r));
      p.kill("SIGTERM");
      await Promise.race([gone, new Promise((r) => setTimeout(r, 2000))]);
      w.driverProcess = null;
    }
    const ended = exits(w).slice(before);
    check(ended.length === 1, `the program ended once after its window closed: ${JSON.stringify(ended)}`);
    return ended[0];
  }

  async function startAndUnlock(w) {
    await w.start();
    await visible(w.d, "[data-testid=unlock-form]", 60000);
    await unlock(w.d, password);
    await visible(w.d, "[data-testid=items]", 60000);
  }

  // A folder of `pictures` small JPEGs and `songs` short MP3s, each unlike
  // every other the test makes (the frames of one test pattern from
  // `first` on, the tones at their own pitch).
  function makeFolder(dir, first, pictures, songs) {
    mkdirSync(dir, { recursive: true });
    if (pictures > 0) {
      ff(["-f", "lavfi", "-i", `testsrc=size=96x64:rate=25,trim=start_frame=${first}`, "-frames:v", String(pictures), "-q:v", "6"]
        .concat(["-start_number", String(first), join(dir, "Picture %05d.jpg")]));
    }
    for (let i = 0; i < songs; i++) {
      ff(["-f", "lavfi", "-i", `sine=frequency=${200 + ((first + i) % 1800)}:duration=2`, "-c:a", "libmp3lame", "-b:a", "64k"]
        .concat([join(dir, `Tune ${first + i}.mp3`)]));
    }
  }

  async function importFolder(w, dir, count, ms = 600000) {
    const d = w.d;
    await queueDialog(d, dir);
    await press(d, "[data-testid=import]");
    const word = count === 1 ? "item" : "items";
    const outcome = await textMatching(d, "[data-testid=import-outcome]", new RegExp(`Imported ${count} ${word}\\b`), ms);
    check(new RegExp(`Imported ${count} ${word}\\b`).test(outcome), `the import of ${dir}: ${outcome}`);
  }

  async function pause(w, what) {
    const before = exits(w).length;
    await new Promise((r) => setTimeout(r, pauseMs));
    const ended = exits(w).slice(before);
    check(ended.length === 0, `the program died during the pause ${what}: ${ended.map((e) => describe(e.status)).join(", ")}`);
  }

  async function scrollAndSearch(w, term) {
    const d = w.d;
    for (const to of [0.5, 1, 0.2, 0]) {
      await d.executeScript((f) => {
        const box = document.querySelector("[data-testid=items]");
        box.scrollTop = f * (box.scrollHeight - box.clientHeight);
      }, to);
      await new Promise((r) => setTimeout(r, 300));
    }
    const search = await visible(d, "#search");
    await search.sendKeys(term);
    await waitFor(d, `the search for ${term} answers`, async () => /\b1 item\b/.test(await textOf(d, "[data-testid=item-count]")), 60000);
    await d.executeScript(() => {
      const box = document.querySelector("#search");
      box.value = "";
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await waitFor(d, "the whole list again", async () => !/^1 item$/.test((await textOf(d, "[data-testid=item-count]")).trim()), 60000);
  }

  async function settingsAndStorage(w) {
    const d = w.d;
    await press(d, "[data-testid=nav-settings]");
    await visible(d, "[data-testid=idle-minutes]", 60000);
    await press(d, "[data-testid=nav-storage]");
    await visible(d, "[data-testid=browse-folders]", 60000);
    await press(d, "[data-testid=nav-library]");
    await visible(d, "[data-testid=items]", 60000);
  }

  // The library of 2,000 small pictures, built once through the window and
  // kept as a copy of the test's folders (the library's folder names are
  // its absolute paths, so each run puts the copy back at the same place).
  const fixtureRoot = join(tmpdir(), "zelvane-e2e-soak-library");
  const fixtureCopy = join(out, "..", "soak-library-2000");
  const fixturePictures = 2000;

  async function largeLibrary(w) {
    w.rehome(fixtureRoot);
    if (!existsSync(join(fixtureCopy, "done"))) {
      rmSync(fixtureRoot, { recursive: true, force: true });
      mkdirSync(join(fixtureRoot, "home"), { recursive: true });
      watchExits(w);
      const started = Date.now();
      await w.start();
      await createLibrary(w);
      makeFolder(join(w.home, "Pictures"), 0, fixturePictures, 0);
      await importFolder(w, join(w.home, "Pictures"), fixturePictures, 1500000);
      const end = await closeWindow(w);
      check(end.status === 0, `the program ended as asked after building the library: ${describe(end.status)}`);
      rmSync(fixtureCopy, { recursive: true, force: true });
      const r = spawnSync("cp", ["-a", fixtureRoot, fixtureCopy]);
      check(r.status === 0, `the library is kept: ${r.stderr}`);
      writeFileSync(join(fixtureCopy, "done"), `built in ${((Date.now() - started) / 1000).toFixed(0)} s\n`);
      console.log(`soak: the library of ${fixturePictures} pictures was built in ${((Date.now() - started) / 1000).toFixed(0)} s`);
    }
    rmSync(fixtureRoot, { recursive: true, force: true });
    const r = spawnSync("cp", ["-a", fixtureCopy, fixtureRoot]);
    check(r.status === 0, `the library is put back: ${r.stderr}`);
    rmSync(join(fixtureRoot, "done"), { force: true });
    rmSync(join(fixtureRoot, "exits.log"), { force: true });
    watchExits(w);
  }

  // One round: a folder import, the list scrolled and searched, a pause,
  // Settings and Storage, another pause, the window closed. Returns how
  // the program ended; a death before the close throws.
  async function round(w, n, log) {
    const folder = join(w.home, `Import ${n}`);
    const pictures = 50 + ((n * 37) % 101);
    const songs = 2 + (n % 3);
    const first = fixturePictures + n * 200;
    makeFolder(folder, first, pictures, songs);
    await startAndUnlock(w);
    log("unlocked");
    await pause(w, "after the unlock");
    await importFolder(w, folder, pictures + songs);
    log(`imported ${pictures + songs}`);
    await scrollAndSearch(w, `Picture ${String(first + 7).padStart(5, "0")}`);
    log("scrolled and searched");
    await pause(w, "after the search");
    await settingsAndStorage(w);
    log("settings and storage");
    await pause(w, "before the close");
    return closeWindow(w);
  }

  async function soak(w, rounds) {
    const started = Date.now();
    const minutes = () => ((Date.now() - started) / 60000).toFixed(1);
    let deaths = 0;
    let firstDeath = null;
    let clean = 0;
    for (let n = 1; n <= rounds; n++) {
      const log = (what) => console.log(`soak: round ${n}, ${minutes()} min: ${what}`);
      const before = exits(w).length;
      let failure = null;
      let end = null;
      try {
        end = await round(w, n, log);
      } catch (e) {
        failure = e;
      }
      // A step that failed because the program died is a death; the
      // session's remains are ended before the next round.
      if (failure) {
        for (let i = 0; i < 25 && exits(w).length === before; i++) await new Promise((r) => setTimeout(r, 200));
        if (w.d) await closeWindow(w).catch(() => {});
      }
      const ended = exits(w).slice(before);
      const died = ended.filter((e) => e.status !== 0);
      if (died.length > 0 || (end && end.status !== 0)) {
        deaths++;
        firstDeath ??= minutes();
        log(`the program died: ${(died.length ? died : [end]).map((e) => describe(e.status)).join(", ")}`);
        clean = 0;
      } else if (failure) {
        throw failure;
      } else {
        clean++;
        log("closed cleanly");
      }
    }
    const summary = `${deaths} of ${rounds} rounds died${firstDeath ? `, the first ${firstDeath} min in` : ""}; ${minutes()} min in all`;
    console.log(`soak: ${summary}`);
    appendFileSync(join(out, "soak-results.txt"), `${new Date().toISOString()} ${w.name}: ${summary}\n`);
    check(deaths === 0, `the program died in the soak: ${summary}`);
  }

  const tests = {
    // The long form: rounds in a library of 2,000 pictures.
    async soak_large_library(w) {
      await largeLibrary(w);
      await soak(w, Number(process.env.ZELVANE_SOAK_ROUNDS || 10));
    },

    // The short form: a new library, 12 s with no input, then an import.
    async idle_then_import(w) {
      const d = w.d;
      await createLibrary(w);
      const folder = join(w.home, "After the pause");
      makeFolder(folder, 0, 20, 1);
      await pause(w, "before the import");
      await importFolder(w, folder, 21);
      await pause(w, "after the import");
      await visible(d, "[data-testid=items]");
      // The page's ask for events is never held near the engine's 10 s:
      // an answer made after the engine let the ask's context go is what
      // brought the program down.
      const held = await h.hostCall(d, "TestSwitch", "LongestAskHold", []);
      check(typeof held?.value === "number" && held.value < 6000, `the longest hold of an ask: ${JSON.stringify(held)}`);
      const ended = exits(w);
      check(ended.length === 0, `the program is still running: ${JSON.stringify(ended)}`);
    },
  };
  // The long form starts its own sessions, and runs past the runner's
  // watch for a test that hangs.
  tests.soak_large_library.startsItself = true;
  tests.soak_large_library.long = true;
  tests.idle_then_import.prepare = watchExits;
  return tests;
}
