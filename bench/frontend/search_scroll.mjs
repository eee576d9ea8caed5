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
      if (times.length > 300) return done(times.slice(1));
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });

  // Scroll the whole list, one step per frame, and keep every frame's time
  // and the page's own work in it: from the scroll event (the list's
  // update) to a task queued in the frame's callback, which runs once the
  // frame's style, layout and paint are done.
  const { frames, work } = await d.executeAsyncScript((limit, done) => {
    const v = document.querySelector("[data-testid=items]");
    const step = Math.max(1, Math.ceil(v.scrollHeight / 3000));
    const times = [];
    const work = [];
    let scrolled = 0;
    const onScroll = () => (scrolled = performance.now());
    document.addEventListener("scroll", onScroll, true);
    let last = performance.now();
    const tick = (now) => {
      times.push(now - last);
      last = now;
      const from = scrolled || now;
      setTimeout(() => work.push(performance.now() - from), 0);
      if (v.scrollTop + v.clientHeight >= v.scrollHeight - 1 || times.length > limit) {
        document.removeEventListener("scroll", onScroll, true);
        return setTimeout(() => done({ frames: times.slice(1), work: work.slice(1) }), 50);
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
  console.log(`idle frames: p50 ${percentile(idle, 50).toFixed(1)} ms, p95 ${percentile(idle, 95).toFixed(1)} ms`);
  console.log(
    `page work per scroll frame: p50 ${percentile(work, 50).toFixed(1)} ms, p95 ${percentile(work, 95).toFixed(1)} ms, max ${Math.max(...work).toFixed(1)} ms`,
  );
  console.log(
    `scroll frames: ${frames.length}; p50 ${percentile(frames, 50).toFixed(1)} ms, p95 ${percentile(frames, 95).toFixed(1)} ms, p99 ${percentile(frames, 99).toFixed(1)} ms, max ${Math.max(...frames).toFixed(1)} ms; over 16.7 ms: ${frames.filter((x) => x > 16.7).length}`,
  );
} finally {
  await d.quit().catch(() => {});
  driver.kill();
  rmSync(root, { recursive: true, force: true });
}
