// The page itself in happy-dom over a stubbed fetch: the identity check,
// the silent sign-in and the grid's paging over a library of 250 items.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { loadClient, webDir } from "./load.mjs";

const { C, L, EN, window } = loadClient();

function pageWindow(fetch, stored, timers = { setInterval: () => 1, clearInterval: () => {} }) {
  const doc = window.document;
  const html = readFileSync(join(webDir, "index.html"), "utf8");
  doc.body.innerHTML = html.slice(html.indexOf("<body>") + 6, html.indexOf("</body>"));
  const storage = new Map(Object.entries(stored));
  const errors = [];
  return {
    errors,
    storage,
    win: {
      document: doc,
      console: { error: (e) => errors.push(e) },
      fetch,
      setTimeout,
      clearTimeout,
      setInterval: timers.setInterval,
      clearInterval: timers.clearInterval,
      AbortController,
      crypto: globalThis.crypto,
      matchMedia: () => ({ matches: true, addEventListener() {} }),
      localStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, String(v)) },
      ZelvaneLocalisation: L,
      ZelvaneEnglish: EN,
    },
  };
}

const json = (status, body) => ({ ok: status < 300, status, text: async () => JSON.stringify(body) });
const settle = async (until) => {
  for (let i = 0; i < 200 && !until(); i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(until(), "the page did not get there");
};

test("a confirmed server signs in silently and the grid shows 30 of 250 per page", async () => {
  const server = { friendlyName: "Den", serverId: "s1", serverIdentityFingerprint: "AA:BB", currentCertificateFingerprint: "CC" };
  const calls = [];
  const fetch = async (url, init) => {
    calls.push(`${init.method} ${url}`);
    const path = url.replace("/api/v1", "");
    if (path === "/public/server") return json(200, server);
    if (path === "/auth/session") return json(401, { code: "session_expired" });
    if (path === "/auth/refresh") return json(200, { csrfToken: "t", libraryScope: "FAMILY", deviceId: "d", deviceName: "Web browser" });
    if (path === "/playlists") return json(200, { items: [] });
    const offset = Number(new URLSearchParams(path.split("?")[1]).get("offset"));
    const n = Math.min(100, 250 - offset);
    return json(200, { items: Array.from({ length: n }, (_, i) => ({ id: `m${offset + i}`, title: `Item ${offset + i}`, mediaType: "image" })), total: 250 });
  };
  const { win, errors } = pageWindow(fetch, { "zelvane.server-identity.v1": JSON.stringify({ serverId: "s1", serverIdentityFingerprint: "AA:BB" }) });
  C.start(win);
  const doc = win.document;
  await settle(() => doc.getElementById("page-label").textContent === "Page 1 of 9");
  assert.equal(doc.querySelectorAll(".card").length, 30);
  assert.equal(doc.getElementById("scope-label").textContent, "Family");
  assert.equal(doc.getElementById("server-name").textContent, "Den");
  assert.equal(doc.getElementById("library-summary").textContent, "Showing 250 of 250 items");
  assert.ok(doc.getElementById("trust-panel").hidden);
  assert.equal(calls.filter((c) => c.includes("/media?")).length, 3);
  doc.getElementById("page-next").click();
  assert.equal(doc.querySelector(".card .card-title").textContent, "Item 30");
  assert.deepEqual(errors, []);
});

test("a changed identity asks first and signs in only once confirmed", async () => {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push(`${init.method} ${url}`);
    if (url.endsWith("/public/server")) return json(200, { serverId: "s1", serverIdentityFingerprint: "NEW", friendlyName: "" });
    return json(401, { code: "session_expired" });
  };
  const { win, storage } = pageWindow(fetch, { "zelvane.server-identity.v1": JSON.stringify({ serverId: "s1", serverIdentityFingerprint: "OLD" }) });
  C.start(win);
  const doc = win.document;
  await settle(() => !doc.getElementById("trust-panel").hidden);
  assert.equal(doc.getElementById("server-name").textContent, "Zelvane");
  assert.ok(!doc.getElementById("trust-changed").hidden);
  assert.ok(doc.getElementById("trust-continue").hidden);
  assert.equal(doc.getElementById("fact-previous").textContent, "OLD");
  assert.deepEqual(calls, ["GET /api/v1/public/server"]);
  doc.getElementById("trust-recognise").click();
  await settle(() => !doc.getElementById("signin-panel").hidden);
  assert.equal(JSON.parse(storage.get("zelvane.server-identity.v1")).serverIdentityFingerprint, "NEW");
  assert.ok(calls.includes("GET /api/v1/auth/session"));
});

test("the probe of the public route notices a gone host and signs in again on its return", async () => {
  const server = { friendlyName: "Den", serverId: "s1", serverIdentityFingerprint: "AA:BB" };
  let up = true;
  let refreshes = 0;
  const calls = [];
  const fetch = async (url, init) => {
    const path = url.replace("/api/v1", "");
    calls.push(`${init.method} ${path}`);
    if (!up) throw new TypeError("Failed to fetch");
    if (path === "/public/server") return json(200, server);
    if (path === "/auth/session") return json(401, { code: "session_expired" });
    if (path === "/auth/refresh") {
      refreshes++;
      return refreshes === 1 ? json(200, { csrfToken: "t", libraryScope: "FULL" }) : json(401, { code: "trust_rejected" });
    }
    if (path === "/playlists") return json(200, { items: [] });
    return json(200, { items: [{ id: "m1", title: "Only item", mediaType: "image" }], total: 1 });
  };
  let tick = null;
  const timers = {
    setInterval: (fn) => {
      tick = fn;
      return 7;
    },
    clearInterval: () => {
      tick = null;
    },
  };
  const { win, errors } = pageWindow(fetch, { "zelvane.server-identity.v1": JSON.stringify(server) }, timers);
  C.start(win);
  const doc = win.document;
  const pill = () => doc.getElementById("connection-pill").getAttribute("data-state");
  await settle(() => doc.querySelectorAll(".card").length === 1);
  assert.equal(pill(), "connected");
  assert.ok(tick, "signed in, the page probes");
  calls.length = 0;
  await tick();
  assert.deepEqual(calls, ["GET /public/server"], "the probe asks only the public route");

  up = false;
  await tick();
  await settle(() => pill() === "offline");
  assert.match(doc.getElementById("library-message").textContent, /could not reach the host computer/);
  assert.equal(doc.querySelectorAll(".card").length, 0, "the stale list is gone");
  assert.ok(tick, "the probe goes on while the host is away");

  up = true;
  await tick();
  await settle(() => pill() === "signed_out");
  assert.ok(!doc.getElementById("signin-panel").hidden, "the session and the refresh failed: the sign-in form");
  assert.equal(tick, null, "signed out, the probe stops");
  assert.deepEqual(errors, []);
});
