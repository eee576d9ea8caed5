// The browser client of the LAN server: identity check, sign-in, the
// library, the player and the playback tools. Server strings reach the page
// only as text nodes or attribute values; every text the page itself shows
// comes from the translator.
(function () {
  "use strict";

  const API = "/api/v1";
  const THEME_KEY = "zelvane.appearance.theme.v1";
  const IDENTITY_KEY = "zelvane.server-identity.v1";
  const PAGE_SIZE = 100;
  const GRID_PAGE = 30;
  const AUTH_TIMEOUT_MS = 12000;
  const HEARTBEAT_MS = 30000;
  // While signed in the page asks the public server route this often, so a
  // stopped or locked host shows within seconds (not the session route,
  // which would keep the session alive for ever).
  const PROBE_MS = 3000;
  const THEMES = ["system", "light", "dark"];

  // ---- the parts without a page ----

  const ERROR_KEYS = Object.freeze({
    invalid_credentials: "browser.errors.invalid_credentials",
    server_locked: "browser.errors.server_locked",
    authentication_timeout: "browser.errors.authentication_timeout",
    server_unavailable: "browser.errors.server_unavailable",
    session_unavailable: "browser.errors.server_unavailable",
    session_expired: "browser.errors.session_expired",
    rate_limited: "browser.errors.rate_limited",
    invalid_request: "browser.errors.invalid_request",
    internal_error: "browser.errors.internal_error",
  });

  // The text key for an error code; "refresh" names the trusted sign-in,
  // where a rejected trust means the password is needed.
  function errorKey(code, context) {
    if (code === "network_failure") return "browser.errors.network";
    if (code === "trust_rejected") {
      return context === "refresh" ? "browser.errors.trust_rejected_refresh" : "browser.errors.trust_rejected";
    }
    return ERROR_KEYS[code] || "browser.errors.other";
  }

  function readTheme(storage) {
    let v = null;
    try {
      v = storage ? storage.getItem(THEME_KEY) : null;
    } catch (_) {
      v = null;
    }
    return THEMES.includes(v) ? v : "dark";
  }

  function effectiveTheme(theme, prefersDark) {
    if (theme === "system") return prefersDark ? "dark" : "light";
    return theme === "light" ? "light" : "dark";
  }

  function readIdentity(storage) {
    try {
      const v = JSON.parse(storage.getItem(IDENTITY_KEY) || "null");
      if (v && typeof v.serverId === "string" && typeof v.serverIdentityFingerprint === "string") return v;
    } catch (_) {
      /* a damaged entry reads as none */
    }
    return null;
  }

  function makeDeviceId(cryptoObj) {
    return cryptoObj.randomUUID().replace(/-/g, "");
  }

  function mediaTypeOf(item) {
    const t = typeof item.mediaType === "string" ? item.mediaType.toLowerCase() : "";
    if (t === "video" || t === "image" || t === "audio" || t === "book") return t;
    const mime = typeof item.mimeType === "string" ? item.mimeType.toLowerCase() : "";
    if (mime.startsWith("image/")) return "image";
    if (mime.startsWith("audio/")) return "audio";
    if (mime.startsWith("video/")) return "video";
    return "book";
  }

  const text = (v) => (typeof v === "string" ? v : "");
  const list = (v) => (Array.isArray(v) ? v : []);
  const playlistNames = (item) => list(item.playlists).map((p) => (typeof p === "string" ? p : text(p && p.name)));

  // Adds the items whose id was not seen yet, in order; the first copy wins.
  function addUnique(target, seen, items) {
    for (const item of list(items)) {
      if (!item || typeof item.id !== "string" || seen.has(item.id)) continue;
      seen.add(item.id);
      target.push(item);
    }
  }

  function matches(item, filters) {
    if (filters.type && filters.type !== "all" && mediaTypeOf(item) !== filters.type) return false;
    if (filters.tag) {
      const want = filters.tag.toLowerCase();
      if (!list(item.tags).some((t) => typeof t === "string" && t.toLowerCase() === want)) return false;
    }
    if (filters.minRating > 0 && !(Number(item.rating) >= filters.minRating)) return false;
    if (filters.ids && !filters.ids.has(item.id)) return false;
    const q = (filters.query || "").trim().toLowerCase();
    if (q !== "") {
      const hay = [text(item.title), text(item.name), text(item.artist), text(item.album), text(item.author)]
        .concat(list(item.tags).map(text), playlistNames(item))
        .join(" ")
        .toLowerCase();
      if (!hay.includes(q)) return false;
    }
    return true;
  }

  const filterItems = (items, filters) => items.filter((i) => matches(i, filters));

  function tagList(items) {
    const byLower = new Map();
    for (const item of items) {
      for (const t of list(item.tags)) {
        if (typeof t === "string" && t !== "" && !byLower.has(t.toLowerCase())) byLower.set(t.toLowerCase(), t);
      }
    }
    return [...byLower.values()].sort((a, b) => a.toLowerCase().localeCompare(b.toLowerCase()));
  }

  function formatDuration(ms) {
    const total = Math.max(0, Math.floor(Number(ms) / 1000) || 0);
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = String(total % 60).padStart(2, "0");
    return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
  }

  function canOpen(item) {
    if (item.available === false) return false;
    return mediaTypeOf(item) === "image" || item.directPlay === true;
  }

  // Loads the whole library: the first page, the playlists, then pages of
  // 100 from what was received until the total or an empty page. A load
  // that is no longer wanted (current() false: signed out, or a newer load)
  // asks for nothing more; its session may be gone already.
  async function loadLibrary(api, onPage, current = () => true) {
    const items = [];
    const seen = new Set();
    let received = 0;
    const page = async (offset) => {
      const body = await api.get(`/media?q=&offset=${offset}&limit=${PAGE_SIZE}`);
      const got = list(body && body.items);
      received += got.length;
      addUnique(items, seen, got);
      return { count: got.length, total: Number(body && body.total) || 0 };
    };
    let { count, total } = await page(0);
    let playlists = [];
    if (!current()) return { items, playlists, total };
    try {
      playlists = list((await api.get("/playlists")).items);
    } catch (err) {
      if (err && err.code === "session_expired") throw err;
      playlists = [];
    }
    if (onPage && current()) onPage(items, playlists, total);
    while (count > 0 && received < total && current()) {
      ({ count, total } = await page(received));
      if (onPage && current()) onPage(items, playlists, total);
    }
    return { items, playlists, total };
  }

  // The subtitle track a choice stands for: "off", "auto" (the first
  // available forced track, else the first available default one) or an id.
  function chooseSubtitle(tracks, choice) {
    const usable = list(tracks).filter((t) => t && t.available !== false);
    if (choice === "off" || !choice) return null;
    if (choice === "auto") return usable.find((t) => t.forced) || usable.find((t) => t.default) || null;
    return usable.find((t) => t.id === choice) || null;
  }

  // A-B repeat: A is any position (a B at or before it is dropped); B must
  // lie after A.
  function setA(ab, pos) {
    const next = { a: pos, b: ab.b, repeat: ab.repeat };
    if (next.b !== null && next.b <= pos) next.b = null;
    return { ab: next, error: null };
  }
  function setB(ab, pos) {
    if (ab.a === null || pos <= ab.a) return { ab, error: "browser.tools.ab_needs_a" };
    return { ab: { a: ab.a, b: pos, repeat: ab.repeat }, error: null };
  }
  const abValid = (ab) => ab.a !== null && ab.b !== null && ab.b > ab.a;
  // Where playback jumps from pos, or null.
  function repeatJump(ab, pos) {
    return ab.repeat && abValid(ab) && pos >= ab.b ? ab.a : null;
  }

  function skipEndCheck(start, pos) {
    return start === null || pos <= start ? "browser.tools.skip_needs_start" : null;
  }
  // With custom playback, a position inside an enabled scene (start
  // inclusive, end exclusive) jumps to its end.
  function skipJump(scenes, pos, custom) {
    if (!custom) return null;
    const sorted = list(scenes)
      .filter((s) => s.enabled)
      .sort((x, y) => x.startMs - y.startMs);
    for (const s of sorted) if (pos >= s.startMs && pos < s.endMs) return s.endMs;
    return null;
  }

  const clampSeek = (pos, duration) =>
    Math.min(Math.max(0, pos), Number.isFinite(duration) && duration > 0 ? duration : Math.max(0, pos));

  // At most one heartbeat per 30 s, and only while playing.
  function heartbeatDue(state, lastSentMs, nowMs) {
    if (state.paused || state.seeking || state.ended) return false;
    return lastSentMs === null || nowMs - lastSentMs >= HEARTBEAT_MS;
  }

  // A server name with a text identity is shown translated when the table
  // has its key and the identity's text is the plain name.
  function displayName(name, identity, translate) {
    const plain = text(name);
    if (identity && typeof identity.key === "string" && identity.text === plain && translate.has(identity.key)) {
      return translate(identity.key, identity.parameters || {});
    }
    return plain;
  }

  class ApiError extends Error {
    constructor(code, status) {
      super(code);
      this.code = code;
      this.status = status;
    }
  }

  // Requests under /api/v1: same-origin credentials, no caching, the CSRF
  // token on every request that is not GET or HEAD, and sign-in calls cut
  // off after 12 s.
  function createApi(env) {
    const state = { csrf: null };
    async function request(method, path, body, opts) {
      const headers = {};
      const init = { method, credentials: "same-origin", cache: "no-store", headers };
      if (body !== undefined) {
        headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      if (method !== "GET" && method !== "HEAD" && state.csrf) headers["X-Zelvane-CSRF"] = state.csrf;
      let timer = null;
      let timedOut = false;
      if (opts && opts.auth) {
        const ctl = new env.AbortController();
        init.signal = ctl.signal;
        timer = env.setTimeout(() => {
          timedOut = true;
          ctl.abort();
        }, AUTH_TIMEOUT_MS);
      }
      let res;
      try {
        res = await env.fetch(API + path, init);
      } catch (_) {
        throw new ApiError(timedOut ? "authentication_timeout" : "network_failure", 0);
      } finally {
        if (timer !== null) env.clearTimeout(timer);
      }
      let data = null;
      const raw = await res.text().catch(() => "");
      if (raw !== "") {
        try {
          data = JSON.parse(raw);
        } catch (_) {
          data = null;
        }
      }
      if (!res.ok) {
        const code = data && typeof data.code === "string" && data.code !== "" ? data.code : "request_failed";
        throw new ApiError(code, res.status);
      }
      return data;
    }
    return {
      state,
      request,
      get: (path) => request("GET", path),
      post: (path, body, opts) => request("POST", path, body === undefined ? {} : body, opts),
      patch: (path, body) => request("PATCH", path, body),
      del: (path) => request("DELETE", path),
    };
  }

  const enc = encodeURIComponent;

  const pure = {
    API,
    THEME_KEY,
    IDENTITY_KEY,
    ApiError,
    errorKey,
    readTheme,
    effectiveTheme,
    readIdentity,
    makeDeviceId,
    mediaTypeOf,
    addUnique,
    matches,
    filterItems,
    tagList,
    formatDuration,
    canOpen,
    loadLibrary,
    chooseSubtitle,
    setA,
    setB,
    abValid,
    repeatJump,
    skipEndCheck,
    skipJump,
    clampSeek,
    heartbeatDue,
    displayName,
    createApi,
  };

  // ---- the page ----

  function start(win) {
    const doc = win.document;
    const L = win.ZelvaneLocalisation;
    const t = L.createTranslator(win.ZelvaneEnglish, {
      locale: L.defaultLocale,
      onIssue: (issue) => win.console.error(issue),
    });
    const translate = t;
    L.localiseDocument(doc, t);

    const $ = (id) => doc.getElementById(id);
    const el = (tag, cls, textValue) => {
      const e = doc.createElement(tag);
      if (cls) e.className = cls;
      if (textValue !== undefined) e.textContent = textValue;
      return e;
    };
    const show = (node, on) => {
      node.hidden = !on;
    };
    const say = (node, key, params) => {
      if (key === null) node.textContent = "";
      else L.setParts(node, t.parts(key, params));
    };
    const sayError = (node, err, context) => say(node, errorKey(err && err.code, context));

    const api = createApi({
      fetch: win.fetch.bind(win),
      setTimeout: win.setTimeout.bind(win),
      clearTimeout: win.clearTimeout.bind(win),
      AbortController: win.AbortController,
    });
    const storage = win.localStorage;

    // Theme.
    const dark = win.matchMedia ? win.matchMedia("(prefers-color-scheme: dark)") : null;
    let theme = readTheme(storage);
    const applyTheme = () => {
      doc.documentElement.setAttribute("data-theme", effectiveTheme(theme, dark ? dark.matches : true));
      $("theme-select").value = theme;
    };
    applyTheme();
    if (dark && dark.addEventListener) dark.addEventListener("change", applyTheme);
    $("theme-select").addEventListener("change", (e) => {
      theme = THEMES.includes(e.target.value) ? e.target.value : "dark";
      storage.setItem(THEME_KEY, theme);
      applyTheme();
    });

    const app = {
      deviceId: makeDeviceId(win.crypto),
      deviceName: "",
      scope: "FULL",
      server: null,
      items: [],
      playlists: [],
      total: 0,
      filters: { type: "all", tag: "", minRating: 0, query: "", ids: null },
      page: 0,
      view: "library",
      loadRun: 0,
      // The host stopped answering while signed in; the probe watches for
      // its return.
      lost: false,
    };
    $("device-name").value = t("browser.signin.default_device_name");

    const pill = (state) => {
      const p = $("connection-pill");
      p.setAttribute("data-state", state);
      say(p, `browser.state.${state}`);
    };
    const panels = ["trust-panel", "signin-panel", "library-panel", "player-panel"];
    const onlyPanels = (...names) => {
      for (const id of panels) show($(id), names.includes(id));
    };

    // ---- the host's presence while signed in ----

    let probeTimer = null;
    let probing = false;
    function startProbe() {
      if (probeTimer === null && win.setInterval) probeTimer = win.setInterval(probe, PROBE_MS);
    }
    function stopProbe() {
      if (probeTimer !== null) win.clearInterval(probeTimer);
      probeTimer = null;
    }
    async function probe() {
      if (probing) return;
      probing = true;
      try {
        await api.get("/public/server");
        if (app.lost) {
          // Back on the same address: the identity check and the sign-in
          // path again (the session, the silent refresh, else the form).
          app.lost = false;
          stopProbe();
          await checkServer();
        }
      } catch (err) {
        if (!app.lost && err && (err.code === "network_failure" || err.code === "server_locked")) await lostHost();
      } finally {
        probing = false;
      }
    }
    // The host went away: playback stops, the stale list goes, and the page
    // says what to do; the probe goes on and notices the host's return.
    async function lostHost() {
      app.lost = true;
      app.loadRun++;
      await stopPlayback();
      app.items = [];
      app.playlists = [];
      renderLibrary();
      pill("offline");
      say($("library-message"), "browser.connection.lost");
      startProbe();
    }

    // ---- the server's identity ----

    async function checkServer() {
      pill("checking");
      show($("trust-error"), false);
      let info;
      try {
        info = await api.get("/public/server");
      } catch (err) {
        pill("offline");
        onlyPanels("trust-panel");
        sayError($("trust-error"), err);
        show($("trust-error"), true);
        $("trust-continue").disabled = true;
        $("trust-recognise").disabled = true;
        return;
      }
      app.server = info || {};
      $("server-name").textContent = text(app.server.friendlyName) || t("browser.default_server_name");
      $("fact-server-id").textContent = text(app.server.serverId);
      $("fact-identity").textContent = text(app.server.serverIdentityFingerprint);
      $("fact-certificate").textContent = text(app.server.currentCertificateFingerprint);
      $("fact-tls-help").textContent = text(app.server.tlsHelp);
      $("trust-continue").disabled = false;
      $("trust-recognise").disabled = false;
      const stored = readIdentity(storage);
      if (
        stored &&
        stored.serverId === app.server.serverId &&
        stored.serverIdentityFingerprint === app.server.serverIdentityFingerprint
      ) {
        return beginSignIn();
      }
      const changed = stored !== null;
      show($("trust-first"), !changed);
      show($("trust-changed"), changed);
      show($("trust-continue"), !changed);
      show($("trust-recognise"), changed);
      show($("fact-previous-label"), changed);
      show($("fact-previous"), changed);
      $("fact-previous").textContent = changed ? stored.serverIdentityFingerprint : "";
      pill("unconfirmed");
      onlyPanels("trust-panel");
    }

    function confirmServer() {
      if (!app.server) return;
      storage.setItem(
        IDENTITY_KEY,
        JSON.stringify({
          serverId: text(app.server.serverId),
          serverIdentityFingerprint: text(app.server.serverIdentityFingerprint),
        }),
      );
      beginSignIn();
    }
    $("trust-continue").addEventListener("click", confirmServer);
    $("trust-recognise").addEventListener("click", confirmServer);
    $("trust-check").addEventListener("click", () => checkServer());

    // ---- sign-in ----

    const refreshBody = () => ({ deviceId: app.deviceId, deviceName: currentDeviceName(), clientType: "browser" });
    const currentDeviceName = () => $("device-name").value.trim() || t("browser.signin.default_device_name");

    function signedIn(body) {
      api.state.csrf = text(body && body.csrfToken) || null;
      app.scope = body && body.libraryScope === "FAMILY" ? "FAMILY" : "FULL";
      if (body && typeof body.deviceId === "string" && body.deviceId !== "") app.deviceId = body.deviceId;
      if (body && typeof body.deviceName === "string" && body.deviceName !== "") {
        app.deviceName = body.deviceName;
        $("device-name").value = body.deviceName;
      }
      openLibrary();
    }

    async function beginSignIn() {
      say($("signin-message"), null);
      try {
        return signedIn(await api.get("/auth/session"));
      } catch (err) {
        if (err.code !== "session_expired") sayError($("signin-message"), err);
      }
      try {
        return signedIn(await api.post("/auth/refresh", refreshBody(), { auth: true }));
      } catch (_) {
        /* no remembered trust: the form follows */
      }
      showSignIn();
    }

    function showSignIn() {
      stopProbe();
      app.lost = false;
      pill("signed_out");
      show($("sign-out"), false);
      onlyPanels("signin-panel");
      $("password").focus();
    }

    let signingIn = false;
    $("signin-form").addEventListener("submit", async (e) => {
      e.preventDefault();
      if (signingIn) return;
      signingIn = true;
      const password = $("password").value;
      $("password").value = "";
      say($("signin-message"), "browser.signin.signing_in");
      try {
        const body = await api.post(
          "/auth/login",
          {
            password,
            deviceId: app.deviceId,
            deviceName: currentDeviceName(),
            clientType: "browser",
            remember: $("remember").checked,
          },
          { auth: true },
        );
        say($("signin-message"), null);
        signedIn(body);
      } catch (err) {
        sayError($("signin-message"), err);
      } finally {
        signingIn = false;
      }
    });

    $("trusted-reconnect").addEventListener("click", async () => {
      say($("signin-message"), "browser.signin.signing_in");
      try {
        const body = await api.post("/auth/refresh", refreshBody(), { auth: true });
        say($("signin-message"), null);
        signedIn(body);
      } catch (err) {
        sayError($("signin-message"), err, "refresh");
        show($("trusted-reconnect"), err.code !== "trust_rejected");
      }
    });

    $("sign-out").addEventListener("click", async () => {
      // The library's load stops asking before the session ends under it.
      app.loadRun++;
      await stopPlayback();
      let retained = false;
      try {
        const body = await api.post("/auth/logout", {});
        retained = !!(body && body.trustRetained);
      } catch (_) {
        retained = false;
      }
      api.state.csrf = null;
      app.items = [];
      app.playlists = [];
      clear($("media-grid"));
      show($("trusted-reconnect"), retained);
      say($("signin-message"), null);
      showSignIn();
    });

    // A failure while signed in: a lost session goes back to sign-in, a
    // lost host stops playback.
    async function signedInFailure(err, node) {
      if (err && err.code === "session_expired") {
        await stopPlayback();
        api.state.csrf = null;
        showSignIn();
        sayError($("signin-message"), err);
        return true;
      }
      if (err && (err.code === "network_failure" || err.code === "server_locked")) {
        if (!app.lost) await lostHost();
        return true;
      }
      if (node) sayError(node, err);
      return false;
    }

    // ---- the library ----

    function clear(node) {
      while (node.firstChild) node.removeChild(node.firstChild);
    }

    async function openLibrary() {
      app.lost = false;
      startProbe();
      pill("connected");
      show($("sign-out"), true);
      show($("trusted-reconnect"), false);
      onlyPanels("library-panel");
      say($("scope-label"), app.scope === "FAMILY" ? "browser.library.family" : "browser.library.full");
      say($("library-message"), "browser.library.loading");
      app.items = [];
      app.playlists = [];
      app.page = 0;
      const run = ++app.loadRun;
      try {
        await loadLibrary(
          api,
          (items, playlists, total) => {
            app.items = items;
            app.playlists = playlists;
            app.total = total;
            renderLibrary();
          },
          () => run === app.loadRun,
        );
        if (run === app.loadRun) say($("library-message"), app.items.length === 0 ? "browser.library.empty" : null);
      } catch (err) {
        if (run === app.loadRun) await signedInFailure(err, $("library-message"));
      }
    }

    function renderTags() {
      const select = $("tag-filter");
      const current = app.filters.tag;
      while (select.options.length > 1) select.remove(1);
      for (const tag of tagList(app.items)) {
        const o = el("option", "", tag);
        o.value = tag;
        select.appendChild(o);
      }
      select.value = tagList(app.items).some((x) => x.toLowerCase() === current.toLowerCase()) ? current : "";
    }

    function renderLibrary() {
      renderTags();
      const shown = filterItems(app.items, app.filters);
      say($("library-summary"), "browser.library.summary", { count: app.items.length, shown: shown.length });
      const pages = Math.max(1, Math.ceil(shown.length / GRID_PAGE));
      app.page = Math.min(app.page, pages - 1);
      say($("page-label"), "browser.pager.page", { page: app.page + 1, pages });
      $("page-previous").disabled = app.page === 0;
      $("page-next").disabled = app.page >= pages - 1;
      const grid = $("media-grid");
      clear(grid);
      for (const item of shown.slice(app.page * GRID_PAGE, (app.page + 1) * GRID_PAGE)) grid.appendChild(card(item));
      renderPlaylists();
    }

    function card(item) {
      const type = mediaTypeOf(item);
      const c = el("article", "card");
      c.setAttribute("data-id", item.id);
      const open = canOpen(item);
      const thumb = el("button", "thumb");
      thumb.type = "button";
      thumb.disabled = !open;
      const title = text(item.title) || text(item.name) || t("browser.card.untitled");
      thumb.setAttribute("aria-label", t("browser.card.open", { title }));
      if (item.hasThumbnail) {
        const img = el("img");
        img.alt = "";
        img.loading = "lazy";
        img.src = `${API}/media/${enc(item.id)}/thumbnail`;
        thumb.appendChild(img);
      } else {
        thumb.appendChild(el("span", "thumb-type", t(`target.browser.type.${type}`)));
      }
      thumb.addEventListener("click", () => playItem(item.id));
      c.appendChild(thumb);
      const head = el("div", "card-head");
      head.appendChild(el("span", "badge", t(`target.browser.type.${type}`)));
      if (type === "video" && Number(item.durationMs) > 0) head.appendChild(el("span", "duration", formatDuration(item.durationMs)));
      c.appendChild(head);
      c.appendChild(el("h3", "card-title", title));
      const who = text(item.artist) || text(item.author);
      const by = [who, text(item.album)].filter((x) => x !== "").join(" · ");
      if (by !== "") c.appendChild(el("p", "card-by", by));
      if (!open) {
        c.appendChild(
          el("p", "card-note", t(item.available === false ? "browser.card.unavailable" : "browser.card.unsupported")),
        );
      }
      c.appendChild(stars(item));
      const tags = el("div", "chips");
      for (const tag of list(item.tags).slice(0, 4)) {
        const chip = el("button", "chip", tag);
        chip.type = "button";
        chip.addEventListener("click", () => {
          app.filters.tag = tag;
          app.page = 0;
          renderLibrary();
        });
        tags.appendChild(chip);
      }
      if (tags.firstChild) c.appendChild(tags);
      const pls = playlistNames(item).filter((x) => x !== "").slice(0, 2);
      if (pls.length > 0) c.appendChild(el("p", "card-playlists", pls.join(", ")));
      return c;
    }

    function stars(item) {
      const row = el("div", "stars");
      const rating = Number(item.rating) || 0;
      for (let n = 1; n <= 5; n++) {
        const b = el("button", n <= rating ? "star on" : "star", "★");
        b.type = "button";
        b.setAttribute("aria-label", t("browser.rating.set", { count: n }));
        b.addEventListener("click", () => rate(item.id, n));
        row.appendChild(b);
      }
      const clearButton = el("button", "star-clear", t("browser.rating.clear"));
      clearButton.type = "button";
      clearButton.addEventListener("click", () => rate(item.id, 0));
      row.appendChild(clearButton);
      return row;
    }

    async function rate(id, value) {
      try {
        const body = await api.patch(`/media/${enc(id)}/rating`, { rating: value });
        const rating = Number(body && body.rating) || 0;
        for (const item of app.items) if (item.id === id) item.rating = rating;
        for (const p of app.playlists) for (const item of list(p.items)) if (item && item.id === id) item.rating = rating;
        renderLibrary();
      } catch (err) {
        await signedInFailure(err, $("library-message"));
      }
    }

    function renderPlaylists() {
      const box = $("playlist-list");
      clear(box);
      if (app.playlists.length === 0) {
        box.appendChild(el("p", "message", t("browser.playlist.none")));
        return;
      }
      for (const p of app.playlists) {
        const row = el("div", "playlist");
        const ids = list(p.items).map((i) => (typeof i === "string" ? i : i && i.id)).filter((i) => typeof i === "string");
        const name = el("button", "playlist-name", text(p.name));
        name.type = "button";
        name.addEventListener("click", () => {
          app.filters.ids = new Set(ids);
          setView("library");
          app.page = 0;
          renderLibrary();
        });
        row.appendChild(name);
        row.appendChild(el("span", "summary", t("browser.playlist.items", { count: ids.length })));
        const play = el("button", "secondary", t("browser.playlist.play_all"));
        play.type = "button";
        play.addEventListener("click", () => {
          const byId = new Map(app.items.map((i) => [i.id, i]));
          const first = ids.map((id) => byId.get(id)).find((i) => i && canOpen(i));
          if (first) playItem(first.id);
        });
        row.appendChild(play);
        box.appendChild(row);
      }
    }

    function setView(view) {
      app.view = view;
      show($("library-view"), view === "library");
      show($("playlists-view"), view === "playlists");
      $("view-library").classList.toggle("selected", view === "library");
      $("view-playlists").classList.toggle("selected", view === "playlists");
    }
    $("view-library").addEventListener("click", () => {
      app.filters.ids = null;
      setView("library");
      app.page = 0;
      renderLibrary();
    });
    $("view-playlists").addEventListener("click", () => setView("playlists"));

    $("search").addEventListener("input", (e) => {
      app.filters.query = e.target.value;
      app.page = 0;
      renderLibrary();
    });
    for (const b of $("type-filters").querySelectorAll("button")) {
      b.addEventListener("click", () => {
        app.filters.type = b.getAttribute("data-type");
        for (const o of $("type-filters").querySelectorAll("button")) o.classList.toggle("selected", o === b);
        app.page = 0;
        renderLibrary();
      });
    }
    $("tag-filter").addEventListener("change", (e) => {
      app.filters.tag = e.target.value;
      app.page = 0;
      renderLibrary();
    });
    $("rating-filter").addEventListener("change", (e) => {
      app.filters.minRating = Number(e.target.value) || 0;
      app.page = 0;
      renderLibrary();
    });
    $("page-previous").addEventListener("click", () => {
      app.page = Math.max(0, app.page - 1);
      renderLibrary();
    });
    $("page-next").addEventListener("click", () => {
      app.page += 1;
      renderLibrary();
    });

    // ---- the player ----

    const video = $("video");
    const audio = $("audio");
    const image = $("image");
    const play = {
      item: null,
      playbackId: null,
      element: null,
      tracks: [],
      lastBeat: null,
      seeking: false,
      run: 0,
      ab: { a: null, b: null, repeat: false },
      skipStart: null,
      moments: { markers: [], sessions: [], skipScenes: [] },
      changing: false,
      verdictShown: false,
    };

    async function stopPlayback() {
      play.run++;
      const id = play.playbackId;
      play.playbackId = null;
      play.item = null;
      play.element = null;
      for (const m of [video, audio]) {
        m.pause();
        m.removeAttribute("src");
        m.load();
        show(m, false);
      }
      for (const tr of [...video.querySelectorAll("track")]) tr.remove();
      image.removeAttribute("src");
      show(image, false);
      play.ab = { a: null, b: null, repeat: false };
      play.skipStart = null;
      play.moments = { markers: [], sessions: [], skipScenes: [] };
      play.tracks = [];
      play.lastBeat = null;
      play.verdictShown = false;
      $("ab-repeat").checked = false;
      $("custom-playback").checked = false;
      clear($("marker-list"));
      clear($("skip-list"));
      clear($("session-list"));
      show($("tools"), false);
      show($("subtitle-row"), false);
      show($("player-panel"), false);
      if (id) {
        try {
          await api.del(`/playback-sessions/${enc(id)}`);
        } catch (_) {
          /* the grant ends on its own when unused */
        }
      }
    }
    $("player-stop").addEventListener("click", () => stopPlayback());

    async function playItem(id) {
      await stopPlayback();
      const run = play.run;
      let item;
      try {
        item = await api.get(`/media/${enc(id)}`);
      } catch (err) {
        await signedInFailure(err, $("library-message"));
        return;
      }
      if (run !== play.run) return;
      play.item = item;
      const type = mediaTypeOf(item);
      $("player-title").textContent = text(item.title) || text(item.name) || t("browser.card.untitled");
      say($("format-note"), null);
      show($("player-panel"), true);
      // The player opens below the whole grid: bring it into view once the
      // element it plays in is shown.
      const intoView = () => $("player-panel").scrollIntoView({ block: "start" });
      if (type === "image") {
        image.alt = text(item.title) || text(item.name);
        image.src = `${API}/media/${enc(item.id)}/content`;
        show(image, true);
        intoView();
        return;
      }
      const mime = text(item.mimeType);
      const isAudio = mime.startsWith("audio/") || type === "audio";
      const media = isAudio ? audio : video;
      const verdict = mime === "" ? "" : media.canPlayType(mime);
      say($("format-note"), verdict === "probably" ? "browser.player.can_play" : verdict === "maybe" ? "browser.player.may_play" : "browser.player.cannot_play", { type: mime });
      // The verdict is a guess before playback; once it plays it goes.
      play.verdictShown = true;
      let grant;
      try {
        grant = await api.post("/playback-sessions", { mediaId: item.id });
      } catch (err) {
        if (!(await signedInFailure(err, null))) sayError($("format-note"), err);
        return;
      }
      if (run !== play.run) {
        api.del(`/playback-sessions/${enc(grant.playbackId)}`).catch(() => {});
        return;
      }
      play.playbackId = grant.playbackId;
      play.element = media;
      media.src = text(grant.streamPath);
      show(media, true);
      intoView();
      if (!isAudio) {
        show($("tools"), true);
        loadSubtitles(item, run);
        loadMoments(run);
      }
      media.play().catch(() => {
        /* autoplay may be refused; the controls stay */
      });
    }

    image.addEventListener("error", () => {
      if (image.getAttribute("src")) say($("format-note"), "browser.player.image_error");
    });
    for (const m of [video, audio]) {
      m.addEventListener("error", () => {
        if (play.element !== m || !m.getAttribute("src")) return;
        play.verdictShown = false;
        say($("format-note"), "browser.player.stopped");
      });
      m.addEventListener("playing", () => {
        if (play.element !== m || !play.verdictShown) return;
        play.verdictShown = false;
        say($("format-note"), null);
      });
      m.addEventListener("seeking", () => {
        play.seeking = true;
      });
      m.addEventListener("seeked", () => {
        play.seeking = false;
      });
      m.addEventListener("timeupdate", () => onTime(m));
    }

    function onTime(m) {
      if (play.element !== m || !play.playbackId) return;
      const now = Date.now();
      if (heartbeatDue({ paused: m.paused, seeking: play.seeking, ended: m.ended }, play.lastBeat, now)) {
        play.lastBeat = now;
        const id = play.playbackId;
        api.post(`/playback-sessions/${enc(id)}/heartbeat`, { active: true }).catch((err) => {
          if (play.playbackId === id) signedInFailure(err, $("format-note"));
        });
      }
      if (m !== video) return;
      const pos = Math.round(m.currentTime * 1000);
      const jump = repeatJump(play.ab, pos) ?? skipJump(play.moments.skipScenes, pos, $("custom-playback").checked);
      if (jump !== null) seekTo(jump);
    }

    function seekTo(ms) {
      const d = Number.isFinite(video.duration) ? video.duration * 1000 : NaN;
      video.currentTime = clampSeek(ms, d) / 1000;
    }
    const position = () => Math.round(video.currentTime * 1000);

    // Subtitles.
    async function loadSubtitles(item, run) {
      const select = $("subtitle-choice");
      while (select.options.length > 2) select.remove(2);
      try {
        const body = await api.get(`/media/${enc(item.id)}/subtitles`);
        if (run !== play.run) return;
        play.tracks = list(body && body.items);
      } catch (_) {
        play.tracks = [];
      }
      for (const tr of play.tracks) {
        if (tr.available === false) continue;
        const o = el("option", "", displayName(tr.label, tr.labelIdentity, translate) || text(tr.language));
        o.value = tr.id;
        select.appendChild(o);
      }
      show($("subtitle-row"), play.tracks.length > 0);
      applySubtitle();
    }
    function applySubtitle() {
      for (const tr of [...video.querySelectorAll("track")]) tr.remove();
      const chosen = chooseSubtitle(play.tracks, $("subtitle-choice").value);
      if (!chosen || !play.playbackId) return;
      const track = el("track");
      track.kind = "subtitles";
      track.default = true;
      track.srclang = text(chosen.language) || "und";
      track.label = displayName(chosen.label, chosen.labelIdentity, translate);
      track.src = `${API}/playback-sessions/${enc(play.playbackId)}/subtitles/${enc(chosen.id)}`;
      video.appendChild(track);
      if (track.track) track.track.mode = "showing";
    }
    $("subtitle-choice").addEventListener("change", applySubtitle);

    // Saved moments.
    const momentsPath = () => `/media/${enc(play.item.id)}`;
    async function loadMoments(run) {
      if (!play.item) return;
      try {
        const body = await api.get(`${momentsPath()}/moments`);
        if (run !== undefined && run !== play.run) return;
        play.moments = {
          markers: list(body && body.markers).slice().sort((a, b) => a.positionMs - b.positionMs),
          sessions: list(body && body.sessions),
          skipScenes: list(body && body.skipScenes).slice().sort((a, b) => a.startMs - b.startMs),
        };
        renderMoments();
      } catch (err) {
        sayError($("moments-message"), err);
      }
    }

    // One change of moments at a time; each reloads them from the host.
    async function change(fn) {
      if (play.changing || !play.item) return;
      play.changing = true;
      say($("moments-message"), null);
      try {
        await fn();
      } catch (err) {
        if (!(await signedInFailure(err, null))) sayError($("moments-message"), err);
      } finally {
        play.changing = false;
      }
      await loadMoments();
    }

    const nameOf = (m) => displayName(m.name, m.nameIdentity, translate);
    const action = (key, fn) => {
      const b = el("button", "secondary small", t(key));
      b.type = "button";
      b.addEventListener("click", fn);
      return b;
    };
    // Asks for a new name in a row's own field; only spaces change nothing.
    const renameRow = (li, current, save) => {
      const input = el("input");
      input.type = "text";
      input.maxLength = 120;
      input.value = current;
      input.setAttribute("aria-label", t("browser.tools.new_name"));
      const ok = action("browser.tools.save", () => {
        const name = input.value.trim();
        if (name === "") return renderMoments();
        change(() => save(name));
      });
      li.replaceChildren(input, ok, action("browser.tools.cancel", () => renderMoments()));
      input.focus();
    };

    function renderMoments() {
      const markers = $("marker-list");
      clear(markers);
      for (const m of play.moments.markers) {
        const li = el("li");
        li.appendChild(el("span", "mono", formatDuration(m.positionMs)));
        li.appendChild(el("span", "moment-name", nameOf(m)));
        li.appendChild(action("browser.tools.go", () => seekTo(m.positionMs)));
        li.appendChild(
          action("browser.tools.rename", () =>
            renameRow(li, nameOf(m), (name) => api.patch(`${momentsPath()}/markers/${enc(m.id)}`, { name })),
          ),
        );
        li.appendChild(action("browser.tools.delete", () => change(() => api.del(`${momentsPath()}/markers/${enc(m.id)}`))));
        markers.appendChild(li);
      }
      const scenes = $("skip-list");
      clear(scenes);
      for (const s of play.moments.skipScenes) {
        const li = el("li");
        li.appendChild(el("span", "mono", `${formatDuration(s.startMs)}–${formatDuration(s.endMs)}`));
        li.appendChild(el("span", "moment-name", nameOf(s)));
        const body = (over) =>
          Object.assign({ startMs: s.startMs, endMs: s.endMs, name: text(s.name), enabled: !!s.enabled }, over);
        li.appendChild(
          action(s.enabled ? "browser.tools.disable" : "browser.tools.enable", () =>
            change(() => api.patch(`${momentsPath()}/skip-scenes/${enc(s.id)}`, body({ enabled: !s.enabled }))),
          ),
        );
        li.appendChild(
          action("browser.tools.rename", () =>
            renameRow(li, nameOf(s), (name) => api.patch(`${momentsPath()}/skip-scenes/${enc(s.id)}`, body({ name }))),
          ),
        );
        li.appendChild(action("browser.tools.delete", () => change(() => api.del(`${momentsPath()}/skip-scenes/${enc(s.id)}`))));
        scenes.appendChild(li);
      }
      const sessions = $("session-list");
      clear(sessions);
      for (const s of play.moments.sessions) {
        const li = el("li");
        li.appendChild(el("span", "mono", formatDuration(s.positionMs)));
        li.appendChild(el("span", "moment-name", nameOf(s)));
        li.appendChild(
          action("browser.tools.load", () => {
            play.ab = {
              a: s.hasA ? s.aPositionMs : null,
              b: s.hasB ? s.bPositionMs : null,
              repeat: !!s.repeatEnabled,
            };
            $("ab-repeat").checked = play.ab.repeat;
            $("custom-playback").checked = !!s.customPlayback;
            renderAB();
            seekTo(s.positionMs);
          }),
        );
        li.appendChild(
          action("browser.tools.rename", () =>
            renameRow(li, nameOf(s), (name) => api.patch(`${momentsPath()}/saved-sessions/${enc(s.id)}`, { name })),
          ),
        );
        li.appendChild(action("browser.tools.delete", () => change(() => api.del(`${momentsPath()}/saved-sessions/${enc(s.id)}`))));
        sessions.appendChild(li);
      }
      for (const [node, n] of [
        [markers, play.moments.markers.length],
        [scenes, play.moments.skipScenes.length],
        [sessions, play.moments.sessions.length],
      ]) {
        if (n === 0) node.appendChild(el("li", "message", t("browser.tools.none")));
      }
    }

    function renderAB() {
      const a = play.ab.a === null ? "–" : formatDuration(play.ab.a);
      const b = play.ab.b === null ? "–" : formatDuration(play.ab.b);
      $("ab-state").textContent = `${a} → ${b}`;
    }
    $("ab-set-a").addEventListener("click", () => {
      play.ab = setA(play.ab, position()).ab;
      renderAB();
    });
    $("ab-set-b").addEventListener("click", () => {
      const r = setB(play.ab, position());
      play.ab = r.ab;
      say($("moments-message"), r.error);
      renderAB();
    });
    $("ab-repeat").addEventListener("change", (e) => {
      play.ab = { a: play.ab.a, b: play.ab.b, repeat: e.target.checked };
    });
    $("ab-clear").addEventListener("click", () => {
      play.ab = { a: null, b: null, repeat: false };
      $("ab-repeat").checked = false;
      renderAB();
    });
    $("marker-add").addEventListener("click", () => {
      const name = $("marker-name").value.trim();
      const pos = position();
      change(() => api.post(`${momentsPath()}/markers`, { positionMs: pos, name })).then(() => {
        $("marker-name").value = "";
      });
    });
    $("skip-start").addEventListener("click", () => {
      play.skipStart = position();
      say($("moments-message"), null);
    });
    $("skip-end").addEventListener("click", () => {
      const pos = position();
      const err = skipEndCheck(play.skipStart, pos);
      if (err) return say($("moments-message"), err);
      const startMs = play.skipStart;
      play.skipStart = null;
      const name = $("skip-name").value.trim();
      change(() => api.post(`${momentsPath()}/skip-scenes`, { startMs, endMs: pos, name, enabled: true })).then(() => {
        $("skip-name").value = "";
      });
    });
    $("session-save").addEventListener("click", () => {
      const valid = abValid(play.ab);
      const name = $("session-name").value.trim();
      const body = {
        name,
        positionMs: position(),
        hasA: play.ab.a !== null,
        aPositionMs: play.ab.a ?? 0,
        hasB: play.ab.b !== null,
        bPositionMs: play.ab.b ?? 0,
        repeatEnabled: valid && play.ab.repeat,
        customPlayback: $("custom-playback").checked,
      };
      change(() => api.post(`${momentsPath()}/saved-sessions`, body)).then(() => {
        $("session-name").value = "";
      });
    });

    checkServer();
  }

  globalThis.ZelvaneWebClient = Object.freeze(Object.assign({ start }, pure));
  if (typeof document !== "undefined" && document.getElementById("zv-app")) start(globalThis);
})();
