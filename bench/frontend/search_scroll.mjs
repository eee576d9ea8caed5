// The page's cost in the real window with a catalogue of 100,000 items:
// from a typed search to its first rendered page (measured from the
// search's reply, as the page marks it), and the frame times while the
// list scrolls from top to bottom. The catalogue is the page's development
// stand-in (answers from memory), so the figures are the page's own; the
// program's search time is the library's bench.
//
//   node bench/frontend/search_scroll.mjs build/src/app/zelvane_testswitch build/frontend/dist-bench [items]
//
// The second argument is a build of the page in mock mode
// (cd frontend && npx vite build --mode mock --outDir <folder>). Run it
// under tests/e2e/xvfb_session.sh node -- node ..., which gives it a
// display, a session bus and a loopback of its own. Not run by the tests.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(resolve(fileURLToPath(import.meta.url), "../../../frontend/package.json"));
const { By, Capabilities, Key, WebDriver, until } = require("selenium-webdriver");
const { Executor, HttpClient } = require("selenium-webdriver/http/index.js");

const [binary, page, count = "100000"] = process.argv.slice(2);
const port = 4600 + Math.floor(Math.random() * 300);
const root = mkdtempSync(join(tmpdir(), "zelvane-bench-"));
const env = { ...process.env, XDG_DATA_HOME: join(root, "data"), XDG_CACHE_HOME: join(root, "cache"), HOME: root };
const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: "ignore" });
await new Promise((r) => setTimeout(r, 1000));
const caps = {
  "webkitgtk:browserOptions": {
    binary: resolve(binary),
    args: ["--zelvane-test-switch", "--zelvane-test-frontend", resolve(page)],
  },
};
const d = await WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), new Capabilities(caps));
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
try {
  await d.manage().setTimeouts({ script: 600000 });
  await d.executeScript(`location.search = "?items=${Number(count)}"`);
  const pw = await d.wait(until.elementLocated(By.css("input[name=password]")), 20000);
  await pw.sendKeys("correct horse", Key.ENTER);
  await d.wait(until.elementLocated(By.css("[data-testid=item-name]")), 60000);
  await d.sleep(1500);

  // Typed search to first rendered page, several times.
  const firstPage = [];
  for (const text of ["Harbour", "Meadow 1", "Ember", "Summit Delta", "Willow", ""]) {
    const ms = await d.executeAsyncScript((text, done) => {
      performance.clearMarks("zelvane:first-page-reply");
      const input = document.getElementById("search");
      input.value = text;
      input.dispatchEvent(new Event("input", { bubbles: true }));
      const started = performance.now();
      const poll = () => {
        const [mark] = performance.getEntriesByName("zelvane:first-page-reply");
        if (!mark) {
          if (performance.now() - started > 30000) return done(-1);
          return requestAnimationFrame(poll);
        }
        // The frame after the reply's work is on screen.
        requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - mark.startTime)));
      };
      requestAnimationFrame(poll);
    }, text);
    firstPage.push(ms);
  }

  // The window's own frame rate with nothing changing, as the floor of the
  // figures below (a virtual display has no vertical sync of its own).
  const idle = await d.executeAsyncScript((done) => {
    const times = [];
    let last = performance.now();
    const tick = (now) => {
      times.push(now - last);
      last = now;
      if (times.length > 600) return done(times.slice(1));
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });

  // The same window redrawing one small square each frame with nothing
  // else changing: the floor of a frame that draws anything at all, which
  // goes through the engine's compositor rather than its idle timer.
  const changing = await d.executeAsyncScript((done) => {
    const dot = Object.assign(document.createElement("div"), { style: "position:fixed;left:0;top:0;width:4px;height:4px;background:#888" });
    document.body.append(dot);
    const times = [];
    let last = performance.now();
    const tick = (now) => {
      times.push(now - last);
      last = now;
      dot.style.transform = `translateX(${times.length % 2}px)`;
      if (times.length > 600) {
        dot.remove();
        return done(times.slice(1));
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });

  // Scroll the whole list, one step per frame, and keep every frame's time
  // and the page's own work in it: from the scroll event (the list's
  // update) to a task queued in the frame's callback, which runs once the
  // frame's style, layout and paint are done.
  // A style sheet added for the scroll only, to try what a change of the
  // page's styles would save (ZELVANE_BENCH_STYLE="css text").
  if (process.env.ZELVANE_BENCH_STYLE)
    await d.executeScript((css) => document.head.append(Object.assign(document.createElement("style"), { textContent: css })), process.env.ZELVANE_BENCH_STYLE);
  const { frames, work, script, changes, steps } = await d.executeAsyncScript((limit, done) => {
    const v = document.querySelector("[data-testid=items]");
    const step = Math.max(1, Math.ceil(v.scrollHeight / 3000));
    const times = [];
    const work = [];
    let scrolled = 0;
    const onScroll = () => (scrolled = performance.now());
    document.addEventListener("scroll", onScroll, true);
    // The list's own script: from the scroll event to a microtask queued
    // after the list's handler, which runs once the list's DOM updates are
    // flushed (they are queued as a microtask by the handler before it).
    const script = [];
    const afterList = () => {
      const from = scrolled;
      queueMicrotask(() => from && script.push(performance.now() - from));
    };
    v.addEventListener("scroll", afterList);
    // What the list changes in the page per frame: elements made, texts
    // and attributes rewritten.
    const changes = { added: 0, text: 0, attributes: 0 };
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "childList") changes.added += r.addedNodes.length;
        else if (r.type === "characterData") changes.text++;
        else changes.attributes++;
      }
    });
    observer.observe(v, { childList: true, subtree: true, characterData: true, attributes: true });
    let last = performance.now();
    const tick = (now) => {
      times.push(now - last);
      last = now;
      const from = scrolled || now;
      setTimeout(() => work.push(performance.now() - from), 0);
      if (v.scrollTop + v.clientHeight >= v.scrollHeight - 1 || times.length > limit) {
        document.removeEventListener("scroll", onScroll, true);
        observer.disconnect();
        v.removeEventListener("scroll", afterList);
        return setTimeout(() => done({ frames: times.slice(1), work: work.slice(1), script, changes, steps: times.length }), 50);
      }
      scrolled = 0;
      v.scrollTop += step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }, Number(process.env.ZELVANE_BENCH_FRAMES ?? 1e9));
  const total = await d.executeScript(() => document.querySelector("[data-testid=item-count]").textContent);
  console.log(`items: ${total}`);
  console.log(`first page after the reply (ms): ${firstPage.map((x) => x.toFixed(1)).join(", ")}; worst ${Math.max(...firstPage).toFixed(1)}`);
  const over = (xs) => xs.filter((x) => x > 16.7).length;
  const share = (xs) => (100 * over(xs)) / xs.length;
  console.log(
    `idle frames: ${idle.length}; p50 ${percentile(idle, 50).toFixed(1)} ms, p95 ${percentile(idle, 95).toFixed(1)} ms, p99 ${percentile(idle, 99).toFixed(1)} ms; over 16.7 ms: ${over(idle)} (${share(idle).toFixed(1)} %), 18 ms or more: ${idle.filter((x) => x >= 18).length}`,
  );
  console.log(
    `frames redrawing one small square: p50 ${percentile(changing, 50).toFixed(1)} ms, p95 ${percentile(changing, 95).toFixed(1)} ms; over 16.7 ms: ${over(changing)} (${share(changing).toFixed(1)} %), 18 ms or more: ${changing.filter((x) => x >= 18).length}`,
  );
  console.log(
    `page work per scroll frame: p50 ${percentile(work, 50).toFixed(1)} ms, p95 ${percentile(work, 95).toFixed(1)} ms, max ${Math.max(...work).toFixed(1)} ms`,
  );
  console.log(
    `  of which the list's script: p50 ${percentile(script, 50).toFixed(1)} ms, p95 ${percentile(script, 95).toFixed(1)} ms, max ${Math.max(...script).toFixed(1)} ms`,
  );
  console.log(
    `scroll frames: ${frames.length}; p50 ${percentile(frames, 50).toFixed(1)} ms, p95 ${percentile(frames, 95).toFixed(1)} ms, p99 ${percentile(frames, 99).toFixed(1)} ms, max ${Math.max(...frames).toFixed(1)} ms; over 16.7 ms: ${over(frames)} (${share(frames).toFixed(1)} %), 18 ms or more: ${frames.filter((x) => x >= 18).length}`,
  );
  console.log(
    `page changes per scroll frame: ${(changes.added / steps).toFixed(2)} nodes added, ${(changes.text / steps).toFixed(2)} texts, ${(changes.attributes / steps).toFixed(2)} attributes`,
  );
  // Scrolling is judged against the same window idling in the same run.
  const p95Ratio = percentile(frames, 95) / percentile(idle, 95);
  const sharePoints = share(frames) - share(idle);
  const met = p95Ratio <= 1.1 && sharePoints <= 5;
  // The idle frames come from the engine's timer, a frame that draws from
  // its compositor, whose 16.7 ms reads as 17 ms two times out of three at
  // the page clock's 1 ms: no page that draws meets the share below, so
  // the share is given against the one-square frames too.
  console.log(
    `against frames that redraw one small square: scroll p95 / their p95 ${(percentile(frames, 95) / percentile(changing, 95)).toFixed(2)}, share over 16.7 ms ${(share(frames) - share(changing)).toFixed(1)} points, share of 18 ms or more ${((100 * frames.filter((x) => x >= 18).length) / frames.length - (100 * changing.filter((x) => x >= 18).length) / changing.length).toFixed(1)} points`,
  );
  console.log(
    `goal: scroll p95 / idle p95 ${p95Ratio.toFixed(2)} (goal <= 1.10), share over 16.7 ms ${sharePoints >= 0 ? "+" : ""}${sharePoints.toFixed(1)} points over idle (goal <= +5.0): ${met ? "met" : "missed"}`,
  );
} finally {
  await d.quit().catch(() => {});
  driver.kill();
  rmSync(root, { recursive: true, force: true });
}
