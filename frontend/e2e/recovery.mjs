// End-to-end steps of the Recovery page: an unlisted item found and
// restored; a protected folder moved, scanned and reconnected; an object
// copied to another folder and added. The runner (run.mjs) hands over its
// helpers; each test makes its own library.
import { copyFileSync, mkdirSync, readdirSync, renameSync, rmSync } from "node:fs";
import { join } from "node:path";

export function recoveryTests(h) {
  const { css, check, press, visible, textOf, waitFor, queueDialog, createLibrary, importHolidayMedia, hostCall } = h;

  const dispatch = async (d, method, args) => {
    const r = await hostCall(d, "dispatch", method, args);
    check(r && !r.error, `${method}: ${JSON.stringify(r && r.error)}`);
    return r.value;
  };
  const assetsByName = async (d) => {
    const listed = (await dispatch(d, "ListAssets", [""])) ?? [];
    return Object.fromEntries(listed.map((a) => [a.name, a]));
  };
  const count = async (d, selector) => (await d.findElements(css(selector))).length;
  // The bytes that the loopback media server serves for an item.
  const served = async (d, id) => {
    const session = await dispatch(d, "StartPlayback", [id]);
    check(session && session.url, `a playback session for ${id}: ${JSON.stringify(session)}`);
    const answer = await fetch(session.url);
    check(answer.ok, `the media server answers ${answer.status} for ${id}`);
    const bytes = Buffer.from(await answer.arrayBuffer());
    await dispatch(d, "StopPlayback", [session.token]);
    return bytes;
  };
  const sameBytes = (a, b, what) => check(a.length > 0 && a.equals(b), `${what} serves the same ${a.length} bytes as before (now ${b.length})`);

  return {
    async recovery_restore_reconnect_adopt(w) {
      const d = w.d;
      await createLibrary(w);
      await importHolidayMedia(w);
      const media = join(w.home, "Holiday media");
      let assets = await assetsByName(d);
      const photo = assets["Lighthouse.png"];
      check(photo, "the photo is listed");

      const before = {};
      for (const [name, a] of Object.entries(assets)) before[name] = await served(d, a.id);

      // Unlisted, found among the removed media and restored.
      await dispatch(d, "UnlistSecureAssets", [[photo.id]]);
      await press(d, "[data-testid=nav-recovery]");
      await press(d, "[data-testid=recovery-find-removed]");
      await waitFor(d, "the unlisted photo found", async () => (await count(d, "[data-testid=recovery-removed][data-status=recoverable]")) === 1, 60000);
      await w.screenshot("recovery-removed-found");
      await press(d, "[data-testid=recovery-restore]");
      const restored = await textOf(d, "[data-testid=recovery-notice]", 60000);
      check(/Lighthouse\.png is back in the library/.test(restored), `the restore's notice: ${restored}`);
      await visible(d, "[data-testid=recovery-removed-none]", 30000);
      await w.screenshot("recovery-restored");
      assets = await assetsByName(d);
      check(assets["Lighthouse.png"]?.id === photo.id, "the same record is back");
      sameBytes(before["Lighthouse.png"], await served(d, photo.id), "the restored photo");

      // The folder moved: the scan finds its three objects and they are
      // reconnected, one alone and the rest as a batch.
      const moved = join(w.home, "Holiday moved");
      renameSync(media, moved);
      // Once the library has looked again, it says why it shows nothing and
      // leads to Recovery rather than to an import.
      await press(d, "[data-testid=nav-storage]");
      await press(d, "[data-testid=refresh-all]");
      await visible(d, "[data-testid=refresh-report]", 60000);
      await press(d, "[data-testid=nav-library]");
      const unavailable = await textOf(d, "[data-testid=no-items-unavailable]", 30000);
      check(/All 3 of this library's items are unavailable/.test(unavailable) && /Scan a folder/.test(unavailable),
        `the empty library after the move: ${unavailable}`);
      await w.screenshot("library-after-move");
      await press(d, "[data-testid=open-recovery]");
      await visible(d, "[data-testid=recovery-scan-folder]");
      await queueDialog(d, moved);
      await press(d, "[data-testid=recovery-scan-folder]");
      await waitFor(d, "three reconnect candidates", async () => (await count(d, "[data-testid=recovery-reconnect-item][data-status=ready]")) === 3, 120000);
      await w.screenshot("recovery-scan-result");
      await press(d, "[data-testid=recovery-reconnect]");
      const reconnected = await textOf(d, "[data-testid=recovery-notice]", 60000);
      check(/is reconnected/.test(reconnected), `the reconnect's notice: ${reconnected}`);
      await press(d, "[data-testid=recovery-import-all]");
      await waitFor(d, "the batch done", async () => /2 done, 0 failed/.test(await textOf(d, "[data-testid=recovery-notice]")), 120000);
      await w.screenshot("recovery-reconnected");
      assets = await assetsByName(d);
      for (const name of ["Harbour at dusk.mp4", "Seagulls.m4a", "Lighthouse.png"]) {
        check(assets[name]?.available === true, `${name} is available again`);
      }
      // Playable from its new place: the player's session starts, and the
      // media server serves every item byte for byte as before the move.
      const session = await dispatch(d, "StartPreferredPlayback", [assets["Harbour at dusk.mp4"].id, false]);
      check(session && session.token !== undefined, `the moved video starts: ${JSON.stringify(session)}`);
      for (const name of ["Harbour at dusk.mp4", "Seagulls.m4a", "Lighthouse.png"]) {
        sameBytes(before[name], await served(d, assets[name].id), `the reconnected ${name}`);
      }

      // An unlisted object copied to another folder is added from there.
      await dispatch(d, "UnlistSecureAssets", [[assets["Seagulls.m4a"].id]]);
      const store = join(moved, ".zelvane");
      const other = join(w.home, "Copied", ".zelvane");
      mkdirSync(other, { recursive: true });
      const object = readdirSync(store).find((n) => n.startsWith(assets["Seagulls.m4a"].id));
      check(object, "the audio's object is in the store");
      copyFileSync(join(store, object), join(other, object));
      rmSync(join(store, object));
      await queueDialog(d, join(w.home, "Copied"));
      await press(d, "[data-testid=recovery-scan-folder]");
      await waitFor(d, "one candidate to add", async () => (await count(d, "[data-testid=recovery-adopt-item][data-status=ready]")) === 1, 120000);
      await w.screenshot("recovery-adopt-candidate");
      await press(d, "[data-testid=recovery-adopt]");
      const adopted = await textOf(d, "[data-testid=recovery-notice]", 60000);
      check(/Seagulls\.m4a is added to the library/.test(adopted), `the adoption's notice: ${adopted}`);
      sameBytes(before["Seagulls.m4a"], await served(d, assets["Seagulls.m4a"].id), "the added audio");
      await w.screenshot("recovery-adopted");
    },
  };
}
