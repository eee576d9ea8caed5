import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { freshEnglish } from "../../../../frontend/scripts/generate.mjs";
import { loadClient, webDir } from "./load.mjs";

const { C, L, EN, errors } = loadClient();
const t = L.createTranslator(EN, { strict: true });
const plain = (v) => JSON.parse(JSON.stringify(v));

// A fetch that answers from a function of (method, path, init) and records
// every call.
function stubFetch(answer) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init });
    const r = await answer(init.method, url.replace(/^\/api\/v1/, ""), init);
    const body = r.body === undefined ? "" : JSON.stringify(r.body);
    return { ok: r.status >= 200 && r.status < 300, status: r.status, text: async () => body };
  };
  return { fetch, calls };
}
const env = (fetch, extra) => ({ fetch, setTimeout, clearTimeout, AbortController, ...extra });

test("the page's scripts load without issues and start nothing without the page", () => {
  assert.deepEqual(errors, []);
  assert.ok(Object.isFrozen(C));
  assert.ok(Object.isFrozen(EN));
});

test("english.js is what a fresh run of the generator writes", () => {
  assert.equal(readFileSync(join(webDir, "english.js"), "utf8"), freshEnglish());
});

test("every key the page and the client name is in the English table", () => {
  const html = readFileSync(join(webDir, "index.html"), "utf8");
  const htmlKeys = [...html.matchAll(/data-i18n(?:-[a-z-]+)?="([^"]+)"/g)].map((m) => m[1]);
  const js = readFileSync(join(webDir, "app.js"), "utf8");
  const jsKeys = [...js.matchAll(/"((?:trusted_browser|browser|target\.browser)\.[a-z0-9_.]+)"/g)].map((m) => m[1]);
  const built = [
    ...["checking", "unconfirmed", "signed_out", "connected", "offline"].map((s) => `browser.state.${s}`),
    ...["video", "image", "audio", "book"].map((s) => `target.browser.type.${s}`),
  ];
  assert.ok(htmlKeys.length > 50 && jsKeys.length > 30);
  const missing = [...htmlKeys, ...jsKeys, ...built].filter((k) => !Object.prototype.hasOwnProperty.call(EN, k));
  assert.deepEqual(missing, []);
  // The states the page builds keys for are the ones it sets.
  for (const m of js.matchAll(/pill\("([a-z_]+)"\)/g)) assert.ok(built.includes(`browser.state.${m[1]}`), m[1]);
  // The table holds the program's messages too, with the same texts.
  assert.equal(EN["target.moments.default.marker"], "Marker {number}");
});

test("the code-to-message table", () => {
  const cases = [
    ["invalid_credentials", "", "That password was not accepted. Try again."],
    ["server_locked", "", "This server is locked. Unlock Zelvane on the host computer, then retry."],
    ["authentication_timeout", "", "Sign in timed out. Check the host computer, then retry."],
    ["server_unavailable", "", "The host computer is not ready. Check Server Mode, then retry."],
    ["session_unavailable", "", "The host computer is not ready. Check Server Mode, then retry."],
    ["session_expired", "", "Your session ended. Sign in again."],
    ["trust_rejected", "refresh", "Trusted sign-in is unavailable. Enter the profile password."],
    ["trust_rejected", "", "This browser is no longer trusted by the host."],
    ["rate_limited", "", "Too many attempts. Wait a moment and try again."],
    ["invalid_request", "", "The server could not accept this request. Refresh the page and retry."],
    ["internal_error", "", "The host computer encountered a problem. Retry, then check host diagnostics if it continues."],
    ["request_failed", "", "The server could not complete this request."],
    ["not_found", "", "The server could not complete this request."],
    ["network_failure", "", "This browser could not reach the host computer. Check that Zelvane Server is running, then try again."],
  ];
  for (const [code, context, want] of cases) assert.equal(t(C.errorKey(code, context)), want, code);
  for (const [k, v] of Object.entries(EN)) {
    if (/^(browser|trusted_browser|target\.browser)\./.test(k)) assert.doesNotMatch(JSON.stringify(v), /Windows/, k);
  }
});

test("requests: JSON, CSRF only on changes, error codes, network failure", async () => {
  const { fetch, calls } = stubFetch((method, path) => {
    if (path === "/locked") return { status: 423, body: { code: "server_locked", error: "locked" } };
    if (path === "/bare") return { status: 500 };
    if (path === "/down") throw new TypeError("Failed to fetch");
    return { status: 200, body: { ok: method } };
  });
  const api = C.createApi(env(fetch));
  assert.deepEqual(plain(await api.post("/x", { a: 1 })), { ok: "POST" });
  api.state.csrf = "tok";
  await api.get("/x");
  await api.patch("/x", { rating: 3 });
  await api.del("/x");
  const h = calls.map((c) => c.init.headers);
  assert.equal(calls[0].init.headers["Content-Type"], "application/json");
  assert.equal(calls[0].init.body, '{"a":1}');
  assert.equal(calls[0].init.credentials, "same-origin");
  assert.equal(calls[0].init.cache, "no-store");
  assert.deepEqual(
    h.map((x) => x["X-Zelvane-CSRF"] ?? null),
    [null, null, "tok", "tok"],
  );
  assert.equal(calls[3].init.body, undefined);
  for (const [path, code] of [
    ["/locked", "server_locked"],
    ["/bare", "request_failed"],
    ["/down", "network_failure"],
  ]) {
    await assert.rejects(api.get(path), (e) => e.code === code, path);
  }
});

test("sign-in calls end after 12 s as authentication_timeout", async () => {
  const timers = [];
  const fetch = (url, init) =>
    new Promise((_, reject) => init.signal.addEventListener("abort", () => reject(new Error("aborted"))));
  const api = C.createApi(
    env(fetch, { setTimeout: (fn, ms) => timers.push({ fn, ms }) && timers.length, clearTimeout: () => {} }),
  );
  const pending = api.post("/auth/login", { password: "p" }, { auth: true });
  assert.deepEqual(timers.map((x) => x.ms), [12000]);
  timers[0].fn();
  await assert.rejects(pending, (e) => e.code === "authentication_timeout");
  // Calls that are not sign-in calls have no timer.
  api.get("/media").catch(() => {});
  assert.equal(timers.length, 1);
});

test("the library loads in pages of 100 until the total or an empty page", async () => {
  const items = (from, n) => Array.from({ length: n }, (_, i) => ({ id: `m${from + i}`, title: `T${from + i}` }));
  const run = async (answerMedia, playlists) => {
    const { fetch, calls } = stubFetch((method, path) => {
      if (path === "/playlists") return playlists;
      const q = new URLSearchParams(path.split("?")[1]);
      return answerMedia(Number(q.get("offset")), Number(q.get("limit")), q.get("q"));
    });
    const pages = [];
    const got = await C.loadLibrary(C.createApi(env(fetch)), (list) => pages.push(list.length));
    return { got, pages, media: calls.map((c) => c.url).filter((u) => u.includes("/media")) };
  };
  const full = await run(
    (offset, limit, q) => {
      assert.equal(q, "");
      return { status: 200, body: { items: items(offset, Math.min(limit, 250 - offset)), total: 250 } };
    },
    { status: 200, body: { items: [{ id: "p1", name: "Mix", items: ["m1"] }] } },
  );
  assert.deepEqual(full.media, [
    "/api/v1/media?q=&offset=0&limit=100",
    "/api/v1/media?q=&offset=100&limit=100",
    "/api/v1/media?q=&offset=200&limit=100",
  ]);
  assert.deepEqual(full.pages, [100, 200, 250]);
  assert.equal(full.got.items.length, 250);
  assert.equal(full.got.playlists.length, 1);

  // An empty page ends the loop although the total says more; a repeated
  // id keeps its first copy; a playlist failure leaves the list empty.
  const short = await run(
    (offset) =>
      offset === 0
        ? { status: 200, body: { items: [{ id: "a", title: "first" }, { id: "a", title: "second" }, { id: "b" }], total: 300 } }
        : { status: 200, body: { items: [], total: 300 } },
    { status: 500, body: { code: "internal_error" } },
  );
  assert.equal(short.media.length, 2);
  assert.deepEqual(plain(short.got.items).map((i) => i.title ?? null), ["first", null]);
  assert.deepEqual(plain(short.got.playlists), []);

  // A load no longer wanted after a page (signed out meanwhile) asks for
  // nothing more: neither the playlists nor the next page.
  {
    let wanted = true;
    const { fetch, calls } = stubFetch((method, path) => {
      wanted = false;
      if (path === "/playlists") return { status: 200, body: { items: [] } };
      return { status: 200, body: { items: items(0, 100), total: 250 } };
    });
    const got = await C.loadLibrary(C.createApi(env(fetch)), () => {}, () => wanted);
    assert.deepEqual(
      calls.map((c) => c.url),
      ["/api/v1/media?q=&offset=0&limit=100"],
    );
    assert.equal(got.items.length, 100);
  }

  // A lost session while loading is reported, not swallowed.
  await assert.rejects(
    run(() => ({ status: 401, body: { code: "session_expired" } }), { status: 200, body: { items: [] } }),
    (e) => e.code === "session_expired",
  );
});

test("filters: type (also from the MIME type), tag, rating, search; tag list", () => {
  const items = [
    { id: "1", title: "Beach", mediaType: "image", tags: ["Summer"], rating: 5 },
    { id: "2", name: "song.flac", mimeType: "audio/flac", artist: "Ana", album: "Blue", rating: 3 },
    { id: "3", title: "Trip", mimeType: "video/mp4", tags: ["summer", "Family"], playlists: [{ name: "Holiday" }], rating: 4 },
    { id: "4", title: "Novel", mimeType: "application/epub+zip", author: "Rui" },
  ];
  const ids = (f) => plain(C.filterItems(items, { type: "all", tag: "", minRating: 0, query: "", ...f })).map((i) => i.id);
  const cases = [
    [{}, ["1", "2", "3", "4"]],
    [{ type: "audio" }, ["2"]],
    [{ type: "video" }, ["3"]],
    [{ type: "book" }, ["4"]],
    [{ tag: "SUMMER" }, ["1", "3"]],
    [{ minRating: 4 }, ["1", "3"]],
    [{ minRating: 1 }, ["1", "2", "3"]],
    [{ query: "  blue " }, ["2"]],
    [{ query: "holiday" }, ["3"]],
    [{ query: "rui" }, ["4"]],
    [{ query: "family", type: "video" }, ["3"]],
    [{ query: "nothing" }, []],
  ];
  for (const [f, want] of cases) assert.deepEqual(ids(f), want, JSON.stringify(f));
  assert.deepEqual(plain(C.tagList(items)), ["Family", "Summer"]);
  assert.equal(C.canOpen({ mediaType: "image", available: true }), true);
  assert.equal(C.canOpen({ mediaType: "video", directPlay: false }), false);
  assert.equal(C.canOpen({ mediaType: "video", directPlay: true, available: false }), false);
});

test("durations, theme fallback, device ids and stored identity", () => {
  for (const [ms, want] of [
    [0, "0:00"],
    [9500, "0:09"],
    [65000, "1:05"],
    [3599000, "59:59"],
    [3600000, "1:00:00"],
    [3725000, "1:02:05"],
    [-5, "0:00"],
    ["x", "0:00"],
  ]) {
    assert.equal(C.formatDuration(ms), want, String(ms));
  }
  const store = (v) => ({ getItem: () => v });
  for (const [v, want] of [
    ["light", "light"],
    ["system", "system"],
    ["dark", "dark"],
    ["blue", "dark"],
    [null, "dark"],
  ]) {
    assert.equal(C.readTheme(store(v)), want, String(v));
  }
  assert.equal(C.effectiveTheme("system", false), "light");
  assert.equal(C.effectiveTheme("system", true), "dark");
  assert.match(C.makeDeviceId(globalThis.crypto), /^[0-9a-f]{32}$/);
  assert.equal(C.readIdentity(store("{bad")), null);
  assert.equal(C.readIdentity(store('{"serverId":"s"}')), null);
  assert.deepEqual(plain(C.readIdentity(store('{"serverId":"s","serverIdentityFingerprint":"f"}'))), {
    serverId: "s",
    serverIdentityFingerprint: "f",
  });
});

test("subtitles: off, auto and a chosen track", () => {
  const tracks = [
    { id: "d", default: true, forced: false, available: true },
    { id: "f", default: false, forced: true, available: true },
    { id: "x", forced: true, available: false },
  ];
  assert.equal(C.chooseSubtitle(tracks, "auto").id, "f");
  assert.equal(C.chooseSubtitle([tracks[0], tracks[2]], "auto").id, "d");
  assert.equal(C.chooseSubtitle(tracks, "off"), null);
  assert.equal(C.chooseSubtitle(tracks, "d").id, "d");
  assert.equal(C.chooseSubtitle(tracks, "x"), null);
  assert.equal(C.chooseSubtitle([], "auto"), null);
});

test("A-B repeat and skip scenes", () => {
  const none = { a: null, b: null, repeat: true };
  assert.equal(C.setB(none, 5000).error, "browser.tools.ab_needs_a");
  let ab = C.setA(none, 2000).ab;
  assert.equal(C.setB(ab, 2000).error, "browser.tools.ab_needs_a");
  ab = C.setB(ab, 6000).ab;
  assert.deepEqual(plain(ab), { a: 2000, b: 6000, repeat: true });
  assert.equal(C.repeatJump(ab, 5999), null);
  assert.equal(C.repeatJump(ab, 6000), 2000);
  assert.equal(C.repeatJump({ ...ab, repeat: false }, 7000), null);
  // A new A at or after B drops B.
  assert.deepEqual(plain(C.setA(ab, 6000).ab), { a: 6000, b: null, repeat: true });
  assert.equal(C.abValid(C.setA(ab, 6000).ab), false);

  assert.equal(C.skipEndCheck(null, 5000), "browser.tools.skip_needs_start");
  assert.equal(C.skipEndCheck(5000, 5000), "browser.tools.skip_needs_start");
  assert.equal(C.skipEndCheck(5000, 5001), null);
  const scenes = [
    { startMs: 8000, endMs: 9000, enabled: true },
    { startMs: 1000, endMs: 3000, enabled: true },
    { startMs: 2500, endMs: 7000, enabled: true },
    { startMs: 4000, endMs: 6000, enabled: false },
  ];
  for (const [pos, want] of [
    [999, null],
    [1000, 3000],
    [2999, 3000],
    [3000, 7000],
    [4500, 7000],
    [7000, null],
    [8500, 9000],
  ]) {
    assert.equal(C.skipJump(scenes, pos, true), want, String(pos));
  }
  assert.equal(C.skipJump(scenes, 1500, false), null);
  assert.equal(C.clampSeek(-10, 20000), 0);
  assert.equal(C.clampSeek(25000, 20000), 20000);
  assert.equal(C.clampSeek(12000, 20000), 12000);
});

test("heartbeats: at most every 30 s, only while playing", () => {
  const playing = { paused: false, seeking: false, ended: false };
  assert.equal(C.heartbeatDue(playing, null, 1000), true);
  assert.equal(C.heartbeatDue(playing, 1000, 30999), false);
  assert.equal(C.heartbeatDue(playing, 1000, 31000), true);
  assert.equal(C.heartbeatDue({ ...playing, paused: true }, null, 1000), false);
  assert.equal(C.heartbeatDue({ ...playing, seeking: true }, 1000, 90000), false);
  assert.equal(C.heartbeatDue({ ...playing, ended: true }, 1000, 90000), false);
});

test("names with a text identity", () => {
  const id = (text, key, parameters) => ({ text, key, parameters });
  assert.equal(C.displayName("Marker 3", id("Marker 3", "target.moments.default.marker", { number: "3" }), t), "Marker 3");
  const fr = L.createTranslator(EN, { messages: { "target.moments.default.marker": "Repère {number}" } });
  assert.equal(C.displayName("Marker 3", id("Marker 3", "target.moments.default.marker", { number: "3" }), fr), "Repère 3");
  // A renamed item keeps the user's name; an unknown key shows the plain name.
  assert.equal(C.displayName("Intro", id("Marker 3", "target.moments.default.marker", { number: "3" }), fr), "Intro");
  assert.equal(C.displayName("X", id("X", "target.none.such", {}), fr), "X");
  assert.equal(C.displayName("Plain", undefined, fr), "Plain");
  assert.equal(C.displayName(undefined, undefined, fr), "");
});

test("the page keeps to its content security policy and writes no mark-up", () => {
  const html = readFileSync(join(webDir, "index.html"), "utf8");
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, "no inline script");
  assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/i, "no inline style or handler");
  for (const m of html.matchAll(/\b(?:src|href)="([^"]+)"/g)) assert.match(m[1], /^\/[a-z]/, `same-origin path: ${m[1]}`);
  for (const name of ["app.js", "localisation.js"]) {
    const js = readFileSync(join(webDir, name), "utf8");
    assert.doesNotMatch(js, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function|\.style\b|setAttribute\("style"/, name);
  }
  // The page stores only its two keys.
  const app = readFileSync(join(webDir, "app.js"), "utf8");
  const writes = [...app.matchAll(/setItem\(\s*([A-Z_]+)/g)].map((m) => m[1]);
  assert.deepEqual([...new Set(writes)].sort(), ["IDENTITY_KEY", "THEME_KEY"]);
  assert.equal(C.THEME_KEY, "zelvane.appearance.theme.v1");
  assert.equal(C.IDENTITY_KEY, "zelvane.server-identity.v1");
});
