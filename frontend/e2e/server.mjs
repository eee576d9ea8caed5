// End-to-end steps of the Server page on a private LAN: the runner is
// started inside a network namespace of its own (zelvane_lan_namespace),
// where the program's server listens on 10.77.0.1 and this script plays a
// headset at 10.77.0.2 that pairs by its code, is approved on the page, is
// revoked again, and a second one is rejected; and a paired headset that
// streams an item shows as connected for as long as its stream is open.
// No packet leaves the namespace.
import { createHash, X509Certificate } from "node:crypto";
import { mkdirSync } from "node:fs";
import { request as plainRequest } from "node:http";
import { createServer } from "node:net";
import { request } from "node:https";
import { join } from "node:path";

export function serverTests(h) {
  const { Key, css, check, press, visible, textOf, waitFor, createLibrary, queueDialog, password, secondWorld, ff, lock, unlock } = h;
  const lan = process.env.ZELVANE_NETNS_LAN_ADDRESS;
  const peer = process.env.ZELVANE_NETNS_PEER_ADDRESS;
  const headsetReport = {
    containers: ["mp4"],
    videoDecoders: [{ codec: "h264", mimeType: "video/avc", hardwareAccelerated: true }],
  };

  // One call of the LAN API as a device on the peer address. The server's
  // certificate is self-signed: its key's fingerprint is checked against
  // the one the page shows, as a device would pin it.
  const api = (port, pin, method, path, body, token) =>
    new Promise((done, fail) => {
      const data = body === undefined ? undefined : JSON.stringify(body);
      const req = request(
        {
          host: lan,
          port,
          method,
          path,
          localAddress: peer,
          rejectUnauthorized: false,
          agent: false,
          headers: {
            ...(data ? { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) } : {}),
            ...(token ? { Authorization: `Bearer ${token}` } : {}),
          },
        },
        (res) => {
          const cert = new X509Certificate(res.socket.getPeerCertificate(false).raw);
          const spki = cert.publicKey.export({ type: "spki", format: "der" });
          const fingerprint = createHash("sha256")
            .update(spki)
            .digest("hex")
            .toUpperCase()
            .match(/../g)
            .join(":");
          let text = "";
          res.setEncoding("utf8");
          res.on("data", (c) => (text += c));
          res.on("end", () => {
            if (fingerprint !== pin) return fail(new Error(`the server's key ${fingerprint} is not ${pin}`));
            let json = null;
            try {
              json = text ? JSON.parse(text) : null;
            } catch {
              // not JSON
            }
            done({ status: res.statusCode, json });
          });
        },
      );
      req.on("error", fail);
      req.setTimeout(10000, () => req.destroy(new Error(`${method} ${path} timed out`)));
      if (data) req.write(data);
      req.end();
    });

  // A stream GET as a player starts one: the answer's head is read, then
  // the player pauses, so the server's copy waits on a full socket.
  const heldStream = (port, path, token) =>
    new Promise((done, fail) => {
      const req = request(
        {
          host: lan,
          port,
          method: "GET",
          path,
          localAddress: peer,
          rejectUnauthorized: false,
          agent: false,
          headers: { Authorization: `Bearer ${token}` },
        },
        (res) => {
          res.pause();
          done({ status: res.statusCode, close: () => req.destroy() });
        },
      );
      req.on("error", (e) => fail(e));
      req.end();
    });

  const count = async (d, selector) => (await d.findElements(css(selector))).length;
  const stateOf = async (d) => (await visible(d, "[data-testid=server-state]")).getAttribute("data-state");

  // The server started with the port field as it is: its port and the
  // key's fingerprint as the page shows them.
  const startServer = async (d) => {
    await press(d, "[data-testid=nav-server]");
    await waitFor(d, "the server's state", async () => (await stateOf(d)) === "Off");
    await press(d, "[data-testid=server-start]");
    await waitFor(d, "the server running", async () => (await stateOf(d)) === "Running", 30000);
    const address = await textOf(d, "[data-testid=server-addresses]");
    const m = address.match(/https:\/\/([0-9.]+):([0-9]+)/);
    check(m && m[1] === lan, `the server listens on the LAN address: ${address}`);
    const pin = await textOf(d, "[data-testid=server-fingerprint]");
    check(pin.length === 95, `the fingerprint is shown: ${pin}`);
    return { serverPort: Number(m[2]), pin };
  };

  // A clip made by FFmpeg (its input and codec arguments, then the file
  // name) in a folder of the home, imported through the page.
  const importMadeClip = async (w, folder, args, file) => {
    const media = join(w.home, folder);
    mkdirSync(media, { recursive: true });
    ff([...args, join(media, file)]);
    await queueDialog(w.d, media);
    await press(w.d, "[data-testid=import]");
    const outcome = await textOf(w.d, "[data-testid=import-outcome]", 120000);
    check(/Imported 1 item/.test(outcome), `the import's outcome: ${outcome}`);
  };
  // The one item a signed-in device (who) lists with its access token.
  const onlyItem = async (serverPort, pin, token, who) => {
    const page = await api(serverPort, pin, "GET", "/api/v1/media?limit=10", undefined, token);
    check(page.status === 200 && page.json.items.length === 1, `the ${who} sees the item: ${JSON.stringify(page)}`);
    return page.json.items[0];
  };
  const stateOfCard = async (d, testid) => (await visible(d, `[data-testid=${testid}]`)).getAttribute("data-state");
  const pageText = async (d) => d.executeScript("return document.documentElement.innerText + document.documentElement.outerHTML;");

  // A TV's plain-HTTP request from the peer address: its status.
  const tvGet = (url) =>
    new Promise((done, fail) => {
      const req = plainRequest(url, { localAddress: peer, agent: false, headers: { Range: "bytes=0-99" } }, (res) => {
        res.resume();
        res.on("end", () => done(res.statusCode));
      });
      req.on("error", fail);
      req.setTimeout(10000, () => req.destroy(new Error("the TV's request timed out")));
      req.end();
    });

  // How long a device's last request keeps it connected, for the test that
  // waits it out: the test switch's short window in place of the minute
  // (a unit test holds the real minute).
  const connectedWindowMs = 5000;

  const tests = {
    async server_active_casts(w) {
      check(lan && peer, "the runner is inside the LAN namespace (ZELVANE_NETNS_LAN_ADDRESS)");
      const d = w.d;
      await createLibrary(w);
      await importMadeClip(w, "Cast media",
                           ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3",
                            "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt",
                            "yuv420p", "-c:a", "aac", "-movflags", "+faststart"],
                           "Harbour walk.mp4");

      const { serverPort, pin } = await startServer(d);
      await visible(d, "[data-testid=no-active-casts]");
      await press(d, "[data-testid=cast-enabled]");
      await press(d, "[data-testid=cast-consent]");
      await press(d, "[data-testid=cast-save]");
      await visible(d, "[data-testid=cast-saved]");

      // A phone signs in with the password and casts the item to a TV at
      // the peer address.
      const login = await api(serverPort, pin, "POST", "/api/v1/auth/login", {
        password,
        deviceId: "0000000000000000000000000000cafe",
        deviceName: "Phone in the hall",
        clientType: "desktop",
      });
      check(login.status === 200, `the phone signs in: ${login.status}`);
      const token = login.json.accessToken;
      const item = await onlyItem(serverPort, pin, token, "phone");
      const cast = await api(serverPort, pin, "POST", "/api/v1/cast/sessions", { mediaId: item.id, receiverIp: peer },
                             token);
      check(cast.status === 201, `the cast is made: ${JSON.stringify(cast)}`);
      check(cast.json.streamUrl.startsWith(`http://${lan}:${serverPort}/cast/`), `the stream URL: ${cast.json.streamUrl}`);
      check((await tvGet(cast.json.streamUrl)) === 206, "the TV reads the stream");

      // The page lists the cast by its item's name in the Library and its
      // receiver class and address, and stops it.
      await waitFor(d, "the cast listed", async () => (await count(d, "[data-testid=active-cast]")) === 1, 10000);
      const itemShown = await textOf(d, "[data-testid=active-cast-item]");
      check(itemShown === "Harbour walk.mp4", `the item is named: ${itemShown}`);
      const receiverShown = await textOf(d, "[data-testid=active-cast-receiver]");
      check(receiverShown === `to Basic TV at ${peer}`, `the receiver is named: ${receiverShown}`);
      await press(d, "[data-testid=progress-tray] button");  // the finished import's tray hides the list
      await d.executeScript((el) => el.scrollIntoView({ block: "center" }),
                            await d.findElement(css("[data-testid=active-cast]")));
      await w.screenshot("server-active-cast");
      await press(d, "[data-testid=active-cast-stop]");
      await visible(d, "[data-testid=no-active-casts]", 10000);
      check((await tvGet(cast.json.streamUrl)) === 404, "the stopped cast's stream is gone");
      await w.screenshot("server-active-cast-stopped");
      await press(d, "[data-testid=server-stop]");
      await waitFor(d, "the server off", async () => (await stateOf(d)) === "Off", 15000);
    },

    // Two windows, two libraries: the first offers its vault on the LAN, the
    // second joins it by address; both compare the same code,
    // the joiner types the host's password, sees what will be shared and
    // shares it. Each library then lists the other as sharing the vault.
    async shared_vault_two_windows(w) {
      check(lan && peer, "the runner is inside the LAN namespace (ZELVANE_NETNS_LAN_ADDRESS)");
      const host = w.d;
      await createLibrary(w);
      const { serverPort } = await startServer(host);
      const j = await secondWorld(`${w.name}-joiner`);
      try {
        const joiner = j.d;
        await createLibrary(j);

        await press(host, "[data-testid=nav-sharedVault]");
        const offerForm = await visible(host, "[data-testid=vault-offer-form]");
        const offerPassword = await offerForm.findElement(css("input[name=offer-password]"));
        await offerPassword.sendKeys("not the password");
        await (await offerForm.findElement(css("button[type=submit]"))).click();
        const refused = await textOf(host, "[data-testid=vault-offer-error]", 60000);
        check(refused !== "", "a wrong password is refused");
        await offerPassword.sendKeys(h.password);
        await (await offerForm.findElement(css("button[type=submit]"))).click();
        await waitFor(host, "the offer waiting", async () => (await stateOfCard(host, "vault-offer-status")) === "waiting_for_joiner", 60000);
        const reach = await textOf(host, "[data-testid=vault-offer-addresses]");
        check(reach.includes(`${lan}:${serverPort}`), `the offer names the LAN address: ${reach}`);
        await w.screenshot("vault-offer-waiting");

        // The joiner finds the host on the namespace's LAN and picks it.
        await press(joiner, "[data-testid=nav-sharedVault]");
        await visible(joiner, "[data-testid=vault-join-form]");
        await press(joiner, "[data-testid=vault-discover]");
        const picked = await visible(joiner, "[data-testid=vault-found] button", 30000);
        const listed = await textOf(joiner, "[data-testid=vault-found]");
        check(listed.includes(`${lan}:${serverPort}`), `the picker lists the host's address: ${listed}`);
        await j.screenshot("vault-join-picker");
        await picked.click();
        const joinCode = await textOf(joiner, "[data-testid=vault-join-code]", 60000);
        check(/^[0-9]{4} [0-9]{4}$/.test(joinCode), `the joiner shows an eight-digit code: ${joinCode}`);
        const hostCode = await textOf(host, "[data-testid=vault-offer-code]", 30000);
        check(hostCode === joinCode, `both windows show the same code: ${hostCode} and ${joinCode}`);
        await w.screenshot("vault-offer-compare");
        await j.screenshot("vault-join-compare");

        await press(host, "[data-testid=vault-offer-match]");
        await press(joiner, "[data-testid=vault-join-match]");
        const pwForm = await visible(joiner, "[data-testid=vault-join-password-form]", 30000);
        const joinPassword = await pwForm.findElement(css("input[name=join-password]"));
        await joinPassword.sendKeys(h.password);
        await (await pwForm.findElement(css("button[type=submit]"))).click();
        await waitFor(joiner, "the field cleared", async () => (await joinPassword.getAttribute("value").catch(() => "")) === "");
        const summary = await textOf(joiner, "[data-testid=vault-join-summary]", 90000);
        check(/0 protected files, this one 0/.test(summary), `the summary counts the files: ${summary}`);
        await j.screenshot("vault-join-summary");
        await press(joiner, "[data-testid=vault-join-share]");
        await waitFor(joiner, "the join completed", async () => (await stateOfCard(joiner, "vault-join-status")) === "completed", 60000);
        await waitFor(host, "the offer completed", async () => (await stateOfCard(host, "vault-offer-status")) === "completed", 60000);
        await j.screenshot("vault-join-completed");
        await w.screenshot("vault-offer-completed");

        // Each library lists the other beside itself.
        for (const d of [host, joiner]) {
          await waitFor(d, "the other library listed", async () =>
            (await d.findElements(css("[data-testid=vault-device-remove]"))).length === 1, 30000);
          const text = await pageText(d);
          check(!text.includes(h.password), "the password is nowhere in the page");
        }
      } finally {
        await j.stop();
      }
    },

    async server_streaming_device_connected(w) {
      check(lan && peer, "the runner is inside the LAN namespace (ZELVANE_NETNS_LAN_ADDRESS)");
      const d = w.d;
      await createLibrary(w);
      // One video large enough that a paused player leaves the server's copy
      // waiting: noise, nearly uncompressed (about 60 MB).
      await importMadeClip(w, "Stream media",
                           ["-f", "lavfi", "-i",
                            "nullsrc=size=640x360:rate=25:duration=8,geq=lum='random(1)*255':cb=128:cr=128",
                            "-c:v", "libx264", "-preset", "ultrafast", "-qp", "1", "-pix_fmt", "yuv420p"],
                           "Long ride.mp4");

      const { serverPort, pin } = await startServer(d);
      const headset = "00112233445566778899aabbccddeeff";
      const report = {
        containers: ["mp4"],
        videoDecoders: [
          { codec: "h264", mimeType: "video/avc", hardwareAccelerated: true, maxWidth: 1920, maxHeight: 1080, levels: [4096] },
        ],
      };
      const started = await api(serverPort, pin, "POST", "/api/v1/auth/pairing", {
        deviceId: headset,
        deviceName: "Quest in the den",
        clientType: "headset",
        decodeCapabilities: report,
      });
      check(started.status === 201, `the pairing starts: ${JSON.stringify(started)}`);
      await waitFor(d, "the pairing request shown", async () => (await count(d, "[data-testid=server-pairing]")) === 1, 10000);
      await press(d, "[data-testid=server-pairing-approve]");
      await visible(d, "[data-testid=server-pairing][data-status=approved]");
      const claimed = await api(serverPort, pin, "POST", "/api/v1/auth/pairing/status", {
        pairingId: started.json.pairingId,
        deviceId: headset,
      });
      check(claimed.status === 200 && claimed.json.accessToken, `the approved headset signs in: ${claimed.status}`);
      const token = claimed.json.accessToken;

      // The headset finds the item and starts playing it.
      const item = await onlyItem(serverPort, pin, token, "headset");
      const grant = await api(serverPort, pin, "POST", "/api/v1/playback-sessions", { mediaId: item.id }, token);
      check(grant.status === 201, `playback starts: ${JSON.stringify(grant)}`);
      const stream = await heldStream(serverPort, grant.json.streamPath, token);
      check(stream.status === 200, `the stream answers: ${stream.status}`);
      const device = "[data-testid=server-device]";
      const connected = async () => /\bConnected\b/.test(await textOf(d, device, 500));
      await waitFor(d, "the streaming headset connected", connected, 10000);
      await w.screenshot("server-device-streaming");

      // The whole window with no request of the headset's: only its open
      // stream keeps it connected now. The time itself is what is tested,
      // so it is waited out; then the page's next poll (every 2 s) shows it.
      await new Promise((r) => setTimeout(r, connectedWindowMs + 1000));
      await waitFor(d, "the page's next poll", async () => (await stateOf(d)) === "Running");
      await new Promise((r) => setTimeout(r, 2500));
      check(await connected(), "a headset that streams is connected after the window without requests");
      check(/Quest in the den/.test(await textOf(d, device)), "the device by its name");
      await w.screenshot("server-device-streaming-after-the-window");

      // The player gone: the stream ends and with it the connection (within
      // the bound, which a program that kept the whole minute would miss).
      stream.close();
      await waitFor(d, "the headset no longer connected", async () => !(await connected()), 15000);
      check(await count(d, device) === 1, "the headset stays listed as trusted");
      await w.screenshot("server-device-stream-ended");
      await press(d, "[data-testid=server-stop]");
      await waitFor(d, "the server off", async () => (await stateOf(d)) === "Off", 15000);
    },

    async server_pairing_and_administration(w) {
      check(lan && peer, "the runner is inside the LAN namespace (ZELVANE_NETNS_LAN_ADDRESS)");
      const d = w.d;
      await createLibrary(w);
      await press(d, "[data-testid=nav-server]");
      await waitFor(d, "the server's state", async () => (await stateOf(d)) === "Off");
      await w.screenshot("server-off");

      // Renamed while off.
      const name = await visible(d, "[data-testid=server-name]");
      await name.clear();
      await name.sendKeys("Lounge Zelvane");
      await press(d, "[data-testid=server-rename]");
      await waitFor(d, "the new name", async () => (await name.getAttribute("value")) === "Lounge Zelvane");

      // A port that is no port is refused on the page.
      const port = await visible(d, "[data-testid=server-port]");
      await port.sendKeys("70000");
      await press(d, "[data-testid=server-start]");
      check(/from 1 to 65535/.test(await textOf(d, "[data-testid=server-error]")), "the bad port is named");
      // Emptied as a person would, so the page hears the input.
      await port.sendKeys(...Array(5).fill(Key.BACK_SPACE));

      // The empty field starts on the usual port, on the LAN address.
      check(/use port 43721/.test(await textOf(d, "[data-testid=server-port-hint]")), "the hint names the usual port");
      await press(d, "[data-testid=server-start]");
      await waitFor(d, "the server running", async () => (await stateOf(d)) === "Running", 30000);
      const address = await textOf(d, "[data-testid=server-addresses]");
      const m = address.match(/https:\/\/([0-9.]+):([0-9]+)/);
      check(m && m[1] === lan, `the server listens on the LAN address: ${address}`);
      const serverPort = Number(m[2]);
      check(serverPort === 43721, `an empty field gives the usual port: ${serverPort}`);
      const pin = await textOf(d, "[data-testid=server-fingerprint]");
      check(pin.length === 95, `the fingerprint is shown: ${pin}`);
      // Announced on its network and answering broadcast searches.
      await waitFor(d, "the discovery methods", async () => {
        const methods = await textOf(d, "[data-testid=server-discovery]", 500);
        return /DNS-SD/.test(methods) && /broadcast/.test(methods);
      }, 10000);
      check(!(await (await visible(d, "[data-testid=server-name]")).isEnabled()), "no rename while running");
      await w.screenshot("server-running");

      // A headset asks to pair; the page shows its code; approved there.
      const headset = "0123456789abcdef0123456789abcdef";
      const started = await api(serverPort, pin, "POST", "/api/v1/auth/pairing", {
        deviceId: headset,
        deviceName: "Quest in the lounge",
        clientType: "headset",
        decodeCapabilities: headsetReport,
      });
      check(started.status === 201, `the pairing starts: ${JSON.stringify(started)}`);
      const { pairingId, deviceCode } = started.json;
      await waitFor(d, "the pairing request shown", async () => (await count(d, "[data-testid=server-pairing]")) === 1, 10000);
      check((await textOf(d, "[data-testid=server-pairing-code]")) === deviceCode, "the page shows the headset's code");
      await w.screenshot("server-pairing-request");
      await press(d, "[data-testid=server-pairing-approve]");
      await visible(d, "[data-testid=server-pairing][data-status=approved]");
      await w.screenshot("server-pairing-approved");

      const claimed = await api(serverPort, pin, "POST", "/api/v1/auth/pairing/status", { pairingId, deviceId: headset });
      check(claimed.status === 200 && claimed.json.accessToken, `the approved headset signs in: ${claimed.status}`);
      await visible(d, "[data-testid=server-no-pairings]", 10000);
      const token = claimed.json.accessToken;
      const credential = claimed.json.trustCredential;
      check((await api(serverPort, pin, "GET", "/api/v1/auth/session", undefined, token)).status === 200, "its session works");
      await waitFor(d, "the headset listed", async () => (await count(d, "[data-testid=server-device]")) === 1, 10000);
      await waitFor(d, "its session listed", async () => (await count(d, "[data-testid=server-session]")) === 1, 10000);
      check(/Quest in the lounge/.test(await textOf(d, "[data-testid=server-devices]")), "the device by its name");
      await w.screenshot("server-device-paired");

      // The session revoked: its token stops working, the device stays.
      await press(d, "[data-testid=server-session-revoke]");
      await visible(d, "[data-testid=server-no-sessions]");
      check((await api(serverPort, pin, "GET", "/api/v1/auth/session", undefined, token)).status === 401, "the revoked session is refused");
      // The device revoked: its credential no longer signs it in.
      await press(d, "[data-testid=server-device-revoke]");
      await visible(d, "[data-testid=server-no-devices]");
      const again = await api(serverPort, pin, "POST", "/api/v1/auth/refresh", {
        deviceId: headset,
        deviceName: "Quest in the lounge",
        clientType: "headset",
        trustCredential: credential,
        decodeCapabilities: headsetReport,
      });
      check(again.status === 401, `the revoked device cannot reconnect: ${again.status}`);
      await w.screenshot("server-device-revoked");

      // A second headset is rejected: its poll hears so.
      const other = "fedcba9876543210fedcba9876543210";
      const second = await api(serverPort, pin, "POST", "/api/v1/auth/pairing", {
        deviceId: other,
        deviceName: "Visitor headset",
        clientType: "headset",
        decodeCapabilities: headsetReport,
      });
      check(second.status === 201, `the second pairing starts: ${JSON.stringify(second)}`);
      await waitFor(d, "the second request shown", async () => (await count(d, "[data-testid=server-pairing]")) === 1, 10000);
      await press(d, "[data-testid=server-pairing-reject]");
      await visible(d, "[data-testid=server-pairing][data-status=denied]");
      const denied = await api(serverPort, pin, "POST", "/api/v1/auth/pairing/status", {
        pairingId: second.json.pairingId,
        deviceId: other,
      });
      check(denied.status >= 400 && denied.status !== 202, `the rejected headset is refused: ${denied.status}`);
      await visible(d, "[data-testid=server-no-pairings]", 10000);

      // Casting allowed with consent while the server runs.
      // Allowed without consent: saved, and the page says casting stays off.
      await press(d, "[data-testid=cast-enabled]");
      await press(d, "[data-testid=cast-save]");
      const noConsent = await textOf(d, "[data-testid=cast-saved]");
      check(/Casting stays off until you also agree/.test(noConsent), `saved without consent: ${noConsent}`);
      await w.screenshot("server-casting-no-consent");
      await press(d, "[data-testid=cast-consent]");
      await press(d, "[data-testid=cast-save]");
      await waitFor(d, "saved with consent", async () =>
        (await textOf(d, "[data-testid=cast-saved]")) === "The casting settings were saved.");
      check(await (await visible(d, "[data-testid=cast-consent]")).isSelected(), "consent is kept for this session");
      await w.screenshot("server-casting");

      // Stopped: nothing listens, the name can change again.
      await press(d, "[data-testid=server-stop]");
      await waitFor(d, "the server off", async () => (await stateOf(d)) === "Off", 15000);
      check(await (await visible(d, "[data-testid=server-name]")).isEnabled(), "rename is open again");
      await w.screenshot("server-stopped");

      // The port a device bookmarks holds: an empty field starts on 43721
      // again, and a typed port stays through a stop, a lock and an unlock.
      const portNow = async () => {
        await waitFor(d, "the server running", async () => (await stateOf(d)) === "Running", 30000);
        const shown = (await textOf(d, "[data-testid=server-addresses]")).match(/:([0-9]+)/);
        return shown ? Number(shown[1]) : 0;
      };
      const stopServer = async () => {
        await press(d, "[data-testid=server-stop]");
        await waitFor(d, "the server off", async () => (await stateOf(d)) === "Off", 15000);
      };
      const typePort = async (text) => {
        const field = await visible(d, "[data-testid=server-port]");
        await field.sendKeys(Key.END, ...Array(8).fill(Key.BACK_SPACE), text);
      };
      await press(d, "[data-testid=server-start]");
      check((await portNow()) === 43721, "a second start of the empty field gives 43721 again");
      await stopServer();
      await typePort("47011");
      await press(d, "[data-testid=server-start]");
      check((await portNow()) === 47011, "the typed port is used");
      await stopServer();
      await lock(d);
      await unlock(d, password);
      await press(d, "[data-testid=nav-server]");
      await waitFor(d, "the server's state", async () => (await stateOf(d)) === "Off");
      const kept = await (await visible(d, "[data-testid=server-port]")).getAttribute("value");
      check(kept === "47011", `the typed port is kept through a lock: ${kept}`);
      await press(d, "[data-testid=server-start]");
      check((await portNow()) === 47011, "the start after the unlock takes the typed port");
      await stopServer();

      // A port another program holds is said in words, and another one typed
      // starts the server.
      const blocker = createServer();
      await new Promise((done, fail) => blocker.once("error", fail).listen(47012, lan, done));
      try {
        await typePort("47012");
        await press(d, "[data-testid=server-start]");
        const said = await textOf(d, "[data-testid=server-error]", 30000);
        check(/Port 47012 is already used by another program/.test(said), `the taken port is named: ${said}`);
        await waitFor(d, "the port field open again", async () => (await visible(d, "[data-testid=server-port]")).isEnabled());
        await w.screenshot("server-port-taken");
        await typePort("47013");
        await press(d, "[data-testid=server-start]");
        check((await portNow()) === 47013, "another typed port starts the server");
        await stopServer();
      } finally {
        blocker.close();
      }
    },
  };
  tests.server_streaming_device_connected.prepare = (w) => {
    w.extraArgs.push("--zelvane-test-connected-window-ms", String(connectedWindowMs));
  };
  return tests;
}
