// End-to-end steps of the window as a person meets it: the words of a
// refused password or recovery file, the list following a protection, the
// page that does not scroll as a whole, and the player's keys. The runner
// (run.mjs) hands over its helpers; each test makes its own library.
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export function personTests(h) {
  const { Key, css, check, press, visible, textOf, textMatching, waitFor, queueDialog, clickButton, createLibrary, lock, unlock } = h;
  const { itemNamed, importHolidayMedia, holidayNames, password, find, sayingMediaState, checkNoMediaCopyOnDisk, importWalk, ff } = h;

  // The library's own words ("profile: …", "library: …") never reach a
  // person in these flows.
  const internal = /\b(profile|library|cryptofile|catalogue|secureblob): [a-z]/;
  const noInternalText = async (d, where) => {
    const text = await d.executeScript(() => document.body.innerText);
    check(!internal.test(text), `${where}: internal text on the page: ${text.match(internal)?.[0]}`);
    return text;
  };

  const itemCount = async (d) => (await textOf(d, "[data-testid=item-count]")).trim();

  // A small PDF of `pages` pages, each with its number in large type.
  const makePDF = (pages) => {
    const objects = ["<< /Type /Catalog /Pages 2 0 R >>", ""];
    const kids = [];
    for (let i = 1; i <= pages; i++) {
      const page = objects.length + 1;
      kids.push(`${page} 0 R`);
      const text = `BT /F1 48 Tf 72 700 Td (Page ${i}) Tj ET`;
      objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents ${page + 1} 0 R /Resources << /Font << /F1 ${2 * pages + 3} 0 R >> >> >>`);
      objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    }
    objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${pages} >>`;
    objects.push("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    let out = "%PDF-1.4\n";
    const offsets = [];
    objects.forEach((o, i) => {
      offsets.push(out.length);
      out += `${i + 1} 0 obj\n${o}\nendobj\n`;
    });
    const xref = out.length;
    out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
    for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
    out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
    return out;
  };

  // With qpdf installed, a PDF written here must pass its check, and each
  // page's font must name a font object that is there.
  const checkPDF = (path) => {
    const checked = spawnSync("qpdf", ["--check", path], { encoding: "utf8" });
    if (checked.error) {
      console.log("qpdf is not installed: the test PDF is not checked");
      return;
    }
    check(checked.status === 0, `qpdf --check ${path}: ${checked.stdout}${checked.stderr}`);
    const json = JSON.parse(spawnSync("qpdf", ["--json=2", "--json-key=qpdf", path], { encoding: "utf8" }).stdout);
    const objects = json.qpdf?.[1] ?? {};
    const value = (ref) => objects[`obj:${ref}`]?.value;
    for (const [ref, o] of Object.entries(objects)) {
      const v = o?.value;
      if (v?.["/Type"] !== "/Page") continue;
      const font = v["/Resources"]?.["/Font"]?.["/F1"];
      check(value(font)?.["/Type"] === "/Font", `${ref}: its font ${font} is a font object`);
    }
  };

  return {
    // A WebM of VP9 and Opus is what the window's engine plays: the first
    // Play plays it in the window, without offering the external player.
    async webm_first_play(w) {
      const d = w.d;
      await createLibrary(w);
      const clips = join(w.home, "Clips");
      mkdirSync(clips, { recursive: true });
      ff(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i", "sine=frequency=440:duration=3"]
        .concat(["-c:v", "libvpx-vp9", "-b:v", "300k", "-deadline", "realtime", "-c:a", "libopus", "-ac", "2", join(clips, "Harbour.webm")]));
      await queueDialog(d, clips);
      await press(d, "[data-testid=import]");
      const imported = await textMatching(d, "[data-testid=import-outcome]", /Imported 1 item/, 120000);
      check(/Imported 1 item/.test(imported), `the import: ${imported}`);
      let item = null;
      await waitFor(d, "the WebM is listed", async () => (item = await itemNamed(d, "Harbour.webm")) !== null);
      await item.click();
      await press(d, "[data-testid=play]");
      await waitFor(d, "the WebM plays in the window", async () => {
        for (const other of ["player-consent", "player-external", "player-in-vlc"]) {
          if ((await d.findElements(css(`[data-testid=${other}]`))).length > 0) {
            throw new Error(`the first Play offered another route (${other}): ${await textOf(d, "[data-testid=player]")}`);
          }
        }
        const media = await d.findElements(css("[data-testid=player-media]"));
        return media.length > 0 && (await d.executeScript((m) => m.currentTime, media[0])) > 0.3;
      }, 60000);
      await w.screenshot("webm-playing");
    },

    // Refusals and states reach the page as sentences: an import of an
    // empty folder, a check of a folder that is not there, a storage
    // location whose folder went away.
    async refusals_in_words(w) {
      const d = w.d;
      await createLibrary(w);
      const empty = join(w.home, "Empty");
      mkdirSync(empty, { recursive: true });
      await queueDialog(d, empty);
      await press(d, "[data-testid=import]");
      const refused = await textOf(d, "[data-testid=import-error]", 60000);
      check(/^No media to import was found here/.test(refused), `the empty folder's import: ${refused}`);
      await noInternalText(d, "an empty folder's import");
      await w.screenshot("empty-folder-import");

      await press(d, "[data-testid=nav-storage]");
      await queueDialog(d, join(w.home, "Not there"));
      await press(d, "[data-testid=check-folder]");
      const missing = await textOf(d, "[data-testid=check-error]", 60000);
      check(/^This folder or file does not exist\./.test(missing), `a missing folder's check: ${missing}`);
      await noInternalText(d, "a missing folder's check");

      const shelf = join(w.home, "Shelf");
      mkdirSync(shelf, { recursive: true });
      ff(["-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", join(shelf, "Shell.png")]);
      await press(d, "[data-testid=nav-library]");
      await queueDialog(d, shelf);
      await press(d, "[data-testid=import]");
      await textMatching(d, "[data-testid=import-outcome]", /Imported 1 item/, 60000);
      renameSync(shelf, join(w.home, "Shelf, moved"));
      await press(d, "[data-testid=nav-storage]");
      await press(d, "[data-testid=refresh-all]");
      const where = await textMatching(d, "[aria-labelledby=roots-title]", /Unavailable/, 60000);
      check(/Unavailable\. Its (folder is not there|drive is not connected)/.test(where), `the location's state: ${where}`);
      check(!/\b(folder_missing|drive_missing|identity_reconciliation_required)\b/.test(where), `no state code on the page: ${where}`);
      await w.screenshot("location-unavailable");
    },

    // A large import says it is working: while the list stays empty until
    // the end, the Library and the tray count the files on.
    async large_import_counts(w) {
      const d = w.d;
      await createLibrary(w);
      const many = join(w.home, "Many pictures");
      mkdirSync(many, { recursive: true });
      const first = join(many, "Picture 000.png");
      ff(["-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1", first]);
      const total = 300;
      for (let i = 1; i < total; i++) copyFileSync(first, join(many, `Picture ${String(i).padStart(3, "0")}.png`));
      await queueDialog(d, many);
      await press(d, "[data-testid=import]");
      let seen = null;
      await waitFor(d, "the Library counts the import", async () => {
        seen = await d.executeScript(() => ({
          library: document.querySelector("[data-testid=no-items-yet]")?.textContent?.trim() ?? "",
          tray: document.querySelector("[data-testid=import-count]")?.textContent?.trim() ?? "",
        }));
        return /^Importing [\d,]+ of 300…$/.test(seen.library) && seen.library === seen.tray;
      }, 60000);
      await w.screenshot("large-import-counting");
      await textMatching(d, "[data-testid=import-outcome]", /Imported 300 items/, 180000);
      await waitFor(d, "the list fills", async () => (await itemCount(d)) === "300 items", 30000);
      check((await d.findElements(css("[data-testid=no-items-yet], [data-testid=library-importing]"))).length === 0, "the count goes once the list is filled");
    },

    // A sound converted for the window: while it converts, the player reads
    // the item's whole length, not the part converted so far.
    async converting_audio_length(w) {
      const d = w.d;
      await createLibrary(w);
      const sounds = join(w.home, "Sounds");
      mkdirSync(sounds, { recursive: true });
      ff(["-f", "lavfi", "-i", "sine=frequency=330:duration=600", "-ac", "2", "-c:a", "pcm_s16le", join(sounds, "Long tone.wav")]);
      await queueDialog(d, sounds);
      await press(d, "[data-testid=import]");
      await textMatching(d, "[data-testid=import-outcome]", /Imported 1 item/, 120000);
      let item = null;
      await waitFor(d, "the sound is listed", async () => (item = await itemNamed(d, "Long tone.wav")) !== null);
      await item.click();
      await press(d, "[data-testid=play]");
      const seen = [];
      await waitFor(d, "the conversion ends", async () => {
        const now = await d.executeScript(() => ({
          status: document.querySelector("[data-testid=conversion-status]")?.textContent?.trim() ?? "",
          time: document.querySelector("[data-testid=converting-time]")?.textContent?.trim() ?? "",
          controls: document.querySelector("[data-testid=player-media]")?.controls ?? null,
          length: document.querySelector("[data-testid=player-media]")?.duration ?? 0,
        }));
        if (now.time) seen.push(now);
        if (seen.length === 3) await w.screenshot("converting-sound");
        return /^Converted for the window/.test(now.status);
      }, 120000);
      console.log(`the converting sound was seen ${seen.length} times while it converted`);
      for (const s of seen) {
        check(/ \/ 10:00$/.test(s.time) && s.controls === false, `while converting the player reads the whole length: ${JSON.stringify(s)}`);
      }
      // Converted: the player's own line stays while the element still
      // holds a shorter length than the item's.
      const after = await d.executeScript(() => ({
        time: document.querySelector("[data-testid=converting-time]")?.textContent?.trim() ?? "",
        controls: document.querySelector("[data-testid=player-media]")?.controls ?? null,
        length: document.querySelector("[data-testid=player-media]")?.duration ?? 0,
      }));
      check(after.length >= 599 ? after.controls === true : / \/ 10:00$/.test(after.time), `once converted: ${JSON.stringify(after)}`);
      await w.screenshot("converted-sound");
    },

    async credential_messages(w) {
      const d = w.d;
      // The create form states the rule before it is broken, and a short
      // password is refused in the same words, before anything is sent.
      await h.acceptLicence(d);
      const form = await visible(d, "[data-testid=create-form]");
      const rule = await textOf(d, "[data-testid=password-rule]");
      check(/12 to 1,024 bytes/.test(rule), `the rule is stated: ${rule}`);
      await (await form.findElement(css("input[name=password]"))).sendKeys("too short");
      await (await form.findElement(css("input[name=password-again]"))).sendKeys("too short");
      await (await form.findElement(css("button[type=submit]"))).click();
      const refused = await textOf(d, "[data-testid=form-error]");
      check(refused === "The password must be 12 to 1,024 bytes long.", `the short password's message: ${refused}`);
      await w.screenshot("short-password");
      const recovery = await createLibrary(w);

      // A wrong password: the one plain sentence, nothing of the library's own.
      await lock(d);
      await unlock(d, "not the password at all");
      const wrong = await textOf(d, "[data-testid=lock-error]", 60000);
      check(wrong === "The password was not accepted.", `the wrong password's message: ${wrong}`);
      check((await d.findElements(css("[data-testid=op-error]"))).length === 0, "no second line under the wrong password");
      await noInternalText(d, "wrong password");
      await w.screenshot("wrong-password");

      // A file that is not this library's recovery file, of the wrong size
      // and of the right one.
      // The password's message does not follow onto the recovery file's form.
      await clickButton(d, "Use the recovery file instead");
      await waitFor(d, "no error on the fresh recovery form", async () => (await d.findElements(css("[data-testid=lock-error]"))).length === 0, 5000);
      for (const [name, bytes] of [
        ["Notes.txt", "a shopping list\n"],
        ["Other.zlvrecovery", Buffer.alloc(96, 7)],
      ]) {
        const file = join(w.home, name);
        writeFileSync(file, bytes);
        await queueDialog(d, file);
        await press(d, "[data-testid=choose-recovery-file]");
        const error = await textOf(d, "[data-testid=lock-error]", 60000);
        check(error === "The recovery file was not accepted.", `${name}: ${error}`);
        const hint = await textOf(d, "[data-testid=op-error]", 60000);
        check(/not the recovery file of this library/.test(hint), `${name}: what to do: ${hint}`);
        await noInternalText(d, name);
      }
      await w.screenshot("wrong-recovery-file");

      // The right file: the page says what is true, and where a new
      // password is set.
      await queueDialog(d, recovery);
      await press(d, "[data-testid=choose-recovery-file]");
      const statement = await textOf(d, "[data-testid=recovered-statement]", 60000);
      check(/has not changed/.test(statement) && /keeps working/.test(statement), `the statement: ${statement}`);
      check(!/no longer know it/.test(statement), `the statement does not contradict itself: ${statement}`);
      await w.screenshot("recovered");
      await press(d, "[data-testid=recovered-settings]");

      // A wrong current password in Settings, and a new one that breaks the rule.
      const change = await visible(d, "[data-testid=change-password]");
      const fill = async (current, next) => {
        for (const [n, v] of [
          ["current-password", current],
          ["new-password", next],
          ["new-password-again", next],
        ]) {
          await (await change.findElement(css(`input[name=${n}]`))).sendKeys(v);
        }
        await (await change.findElement(css("button[type=submit]"))).click();
        return textOf(d, "[data-testid=password-error]", 60000);
      };
      const wrongCurrent = await fill("not the password at all", "another calm evening");
      check(wrongCurrent === "The current password was not accepted. Type it again.", `a wrong current password: ${wrongCurrent}`);
      await noInternalText(d, "settings");
      await w.screenshot("wrong-current-password");
      const short = await fill(password, "short");
      check(short === "The password must be 12 to 1,024 bytes long.", `a short new password: ${short}`);

      // Idle minutes of 0 say what is allowed.
      const minutes = await visible(d, "[data-testid=idle-minutes]");
      await waitFor(d, "the stored minutes shown", async () => minutes.isEnabled());
      await d.executeScript((el) => {
        el.value = "0";
        el.dispatchEvent(new Event("input", { bubbles: true }));
      }, minutes);
      await press(d, "[data-testid=idle-save]");
      const range = await textOf(d, "[data-testid=idle-error]");
      check(/from 1 to 999/.test(range), `idle minutes of 0: ${range}`);
      await w.screenshot("settings-messages");
    },

    async list_follows_protection(w) {
      const d = w.d;
      await createLibrary(w);
      await importHolidayMedia(w);
      await waitFor(d, "three items", async () => (await itemCount(d)) === "3 items");
      const media = join(w.home, "Holiday media");

      // A file found later in the protected folder, protected from the
      // review list: the library shows it on return, without a new search.
      ff(["-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", join(media, "Pier.png")]);
      await press(d, "[data-testid=nav-storage]");
      await press(d, "[data-testid=refresh-root]");
      await waitFor(d, "the picture waits for review", async () => (await d.findElements(css("[data-testid=pending-item]"))).length === 1, 60000);
      await press(d, "[data-testid=pending-protect]");
      // The first import's outcome may still be on the tray: wait for this
      // run's own.
      await textMatching(d, "[data-testid=import-outcome]", /(Protected|Imported) 1 item\b/, 60000);
      await press(d, "[data-testid=nav-library]");
      await waitFor(d, "four items after the protection", async () => (await itemCount(d)) === "4 items", 10000);
      await waitFor(d, "Pier.png is a row", async () => (await itemNamed(d, "Pier.png")) !== null, 10000);
      await w.screenshot("after-pending-protection");

      // A folder protected in place in Fast Mode from Storage.
      const keep = join(w.home, "Keepsakes");
      mkdirSync(keep, { recursive: true });
      ff(["-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", join(keep, "Beach.mp4")]);
      ff(["-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", join(keep, "Shell.png")]);
      await press(d, "[data-testid=nav-storage]");
      const mode = await visible(d, "[data-testid=check-mode]");
      await d.executeScript((el) => {
        el.value = "fast";
        el.dispatchEvent(new Event("change", { bubbles: true }));
      }, mode);
      await queueDialog(d, keep);
      await press(d, "[data-testid=check-folder]");
      await textOf(d, "[data-testid=plan-verdict]", 60000);
      await press(d, "[data-testid=protect-folder]");
      const outcome = await textOf(d, "[data-testid=import-outcome]", 120000);
      check(/^Protected 2 items\./.test(outcome), `the Fast Mode protection: ${outcome}`);
      await press(d, "[data-testid=nav-library]");
      await waitFor(d, "six items after the folder", async () => (await itemCount(d)) === "6 items", 10000);
      await waitFor(d, "Beach.mp4 is a row", async () => (await itemNamed(d, "Beach.mp4")) !== null, 10000);
      await w.screenshot("after-fast-protection");

      // A restore to a plain file leaves the item in the list, unprotected,
      // at once; a refresh the user asks for does not offer it as new.
      await (await itemNamed(d, "Shell.png")).click();
      await visible(d, "[data-testid=details]");
      const hint = await textOf(d, "[data-testid=restore-hint]");
      check(/stays in the library as an unprotected item/.test(hint), `the restore says what it does: ${hint}`);
      await press(d, "[data-testid=restore]");
      await textOf(d, "[data-testid=restore-outcome]", 60000);
      await waitFor(d, "the details pane closed", async () => (await d.findElements(css("[data-testid=details]"))).length === 0, 10000);
      check(existsSync(join(keep, "Shell.png")), "the picture is a plain file again");
      const unprotected = async () => {
        const row = await itemNamed(d, "Shell.png");
        if (!row) return false;
        await row.click();
        return /Protection\s+Not protected/.test(await textOf(d, "[data-testid=details] dl", 10000));
      };
      await waitFor(d, "the restored picture is listed unprotected", unprotected, 20000);
      check((await itemCount(d)) === "6 items", `six items after the restore: ${await itemCount(d)}`);
      await w.screenshot("after-restore");
      await press(d, "[data-testid=nav-storage]");
      await press(d, "[data-testid=refresh-all]");
      await waitFor(d, "the refresh is done", async () => !(await (await find(d, "[data-testid=refresh-all]")).getAttribute("disabled")), 60000);
      check((await d.findElements(css("[data-testid=pending-item]"))).length === 0, "the restored file is not under New files found");
      check((await d.findElements(css("[data-testid=exclusion-name]"))).length === 0, "nor under Removed items");
      await w.screenshot("storage-after-restore");

      // Restored and removed: listed once under Removed items, and nowhere else.
      await press(d, "[data-testid=nav-library]");
      await (await itemNamed(d, "Beach.mp4")).click();
      await press(d, "[data-testid=restore-remove]");
      await waitFor(d, "Beach.mp4 left the list", async () => (await itemNamed(d, "Beach.mp4")) === null, 60000);
      check(existsSync(join(keep, "Beach.mp4")), "the video is a plain file again");
      await press(d, "[data-testid=nav-storage]");
      await press(d, "[data-testid=refresh-all]");
      await waitFor(d, "Beach.mp4 is under Removed items", async () => {
        const names = [];
        for (const e of await d.findElements(css("[data-testid=exclusion-name]"))) names.push(await e.getText());
        return names.join("|") === "Beach.mp4";
      }, 60000);
      check((await d.findElements(css("[data-testid=pending-item]"))).length === 0, "the removed file is not under New files found");
      await press(d, "[data-testid=nav-library]");
      check((await itemNamed(d, "Beach.mp4")) === null, "the removed file is not in the library");
      await press(d, "[data-testid=nav-storage]");
      await w.screenshot("storage-after-restore-and-remove");
    },

    async pdf_book(w) {
      const d = w.d;
      await createLibrary(w);
      const books = join(w.home, "Books");
      mkdirSync(books, { recursive: true });
      writeFileSync(join(books, "Tide tables.pdf"), makePDF(3));
      checkPDF(join(books, "Tide tables.pdf"));
      await queueDialog(d, books);
      await press(d, "[data-testid=import]");
      const imported = await textOf(d, "[data-testid=import-outcome]", 120000);
      check(/Imported 1 item/.test(imported), `the import: ${imported}`);
      await waitFor(d, "the PDF is listed", async () => (await itemNamed(d, "Tide tables.pdf")) !== null);
      // Storage counts the book among the folder's protected items, before
      // and after a refresh.
      await press(d, "[data-testid=nav-storage]");
      const counted = () => textMatching(d, "[aria-labelledby=roots-title]", /\d+ protected/, 30000);
      check(/\b1 protected\b/.test(await counted()), `the books folder's count: ${await counted()}`);
      await press(d, "[data-testid=refresh-all]");
      await waitFor(d, "the refresh is done", async () => !(await (await find(d, "[data-testid=refresh-all]")).getAttribute("disabled")), 60000);
      check(/\b1 protected\b/.test(await counted()), `the books folder's count after a refresh: ${await counted()}`);
      await press(d, "[data-testid=nav-library]");
      const open = async () => {
        await (await itemNamed(d, "Tide tables.pdf")).click();
        await press(d, "[data-testid=read]");
        await visible(d, "[data-testid=reader]");
      };
      const position = () => textOf(d, "[data-testid=reader-position]", 60000);
      // Something is drawn: the canvas is not one flat colour.
      const drawn = () =>
        d.executeScript(() => {
          const c = document.querySelector("[data-testid=pdf-page]");
          if (!c || c.width === 0) return false;
          const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
          for (let i = 4; i < px.length; i += 4) if (px[i] !== px[0] || px[i + 1] !== px[1] || px[i + 2] !== px[2]) return true;
          return false;
        });
      await open();
      await waitFor(d, "the first page", async () => (await position()) === "Page 1 of 3", 60000);
      await waitFor(d, "the first page is drawn", drawn, 30000);
      await w.screenshot("pdf-page-1");
      await press(d, "[data-testid=reader-next]");
      await waitFor(d, "the second page", async () => (await position()) === "Page 2 of 3", 30000);
      const before = await textOf(d, "[data-testid=pdf-zoom]");
      await press(d, "[data-testid=pdf-zoom-in]");
      await waitFor(d, "zoomed in", async () => (await textOf(d, "[data-testid=pdf-zoom]")) !== before, 10000);
      await waitFor(d, "the zoomed page is drawn", drawn, 30000);
      const zoom = await textOf(d, "[data-testid=pdf-zoom]");
      await w.screenshot("pdf-page-2-zoomed");
      await press(d, "[data-testid=reader-close]");
      await waitFor(d, "the reader is closed", async () => (await d.findElements(css("[data-testid=reader]"))).length === 0);

      // The next time it opens on the same page at the same zoom.
      await open();
      await waitFor(d, "the page is kept", async () => (await position()) === "Page 2 of 3", 60000);
      await waitFor(d, "the zoom is kept", async () => (await textOf(d, "[data-testid=pdf-zoom]")) === zoom, 30000);
      await (await find(d, "[data-testid=reader]")).sendKeys(Key.ESCAPE);
      await waitFor(d, "the reader is closed", async () => (await d.findElements(css("[data-testid=reader]"))).length === 0);
    },

    async page_does_not_scroll(w) {
      const d = w.d;
      await d.manage().window().setRect({ x: 0, y: 0, width: 1100, height: 820 });
      await createLibrary(w);
      await importHolidayMedia(w);
      const overflow = () =>
        d.executeScript(() => ({
          scroll: document.scrollingElement.scrollHeight,
          height: window.innerHeight,
          y: window.scrollY,
        }));
      for (const view of ["library", "storage", "settings", "playlists"]) {
        await press(d, `[data-testid=nav-${view}]`);
        const o = await overflow();
        check(o.scroll <= o.height, `${view}: the page is ${o.scroll} px tall in a ${o.height} px window`);
        // What a wheel over the sidebar would do to the window: with nothing
        // beyond its height, it stays where it is. (The driver's wheel does
        // not scroll in this engine, so the window is asked directly.)
        await d.executeScript(() => window.scrollBy(0, 400));
        const after = await overflow();
        check(after.y === 0, `${view}: the window scrolled to ${after.y}`);
        const top = await d.executeScript(() => document.querySelector("[data-testid=lock-button]").getBoundingClientRect().top);
        check(top >= 0, `${view}: Lock is on screen (${top})`);
      }
      // A long details pane: bringing its last control into view scrolls
      // the pane, never the window (its hidden labels once made the page
      // taller than the window).
      // With a playlist, the pane ends in its "Add to playlist" row.
      await press(d, "[data-testid=nav-playlists]");
      await (await visible(d, "[data-testid=playlist-name]")).sendKeys("Evening walk");
      await press(d, "[data-testid=playlist-create]");
      await waitFor(d, "the playlist is made", async () => (await textOf(d, "[data-testid=playlist-title]")) === "Evening walk");
      await press(d, "[data-testid=nav-library]");
      await (await itemNamed(d, holidayNames[0])).click();
      await visible(d, "[data-testid=add-playlist-choice]");
      await d.executeScript(() => {
        const all = document.querySelectorAll("[data-testid=details] button, [data-testid=details] select, [data-testid=details] label");
        all[all.length - 1].scrollIntoView({ block: "center" });
      });
      const withDetails = await overflow();
      check(withDetails.scroll <= withDetails.height, `with details: the page is ${withDetails.scroll} px tall in ${withDetails.height}`);
      const shellTop = await d.executeScript(() => document.querySelector(".shell").getBoundingClientRect().top);
      check(withDetails.y === 0 && shellTop === 0, `with details: the window moved (${withDetails.y}, ${shellTop})`);
      await w.screenshot("details-scrolled");

      // The settings page scrolls inside itself.
      await press(d, "[data-testid=nav-settings]");
      const page = await find(d, ".main .page");
      const inner = await d.executeScript((p) => p.scrollHeight > p.clientHeight, page);
      check(inner, "the settings page is taller than its pane, so it scrolls there");
      // The driver's wheel reaches the page as an event, but the engine does
      // not scroll for it: the pane is scrolled as a scroll box is.
      await d.executeScript((p) => p.scrollBy(0, 300), page);
      check((await d.executeScript((p) => p.scrollTop, page)) > 0, "the settings pane scrolls");
      check((await overflow()).y === 0, "the window stays put while the settings scroll");
      await w.screenshot("settings-scrolled");
    },

    async player_keys(w) {
      const d = w.d;
      await createLibrary(w);
      await importHolidayMedia(w);
      await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);
      // A video long enough that, sought back after its end, it is seen
      // playing on from there on a loaded machine.
      await importWalk(w, "Pier walk.mp4", 12);
      await (await itemNamed(d, "Pier walk.mp4")).click();
      const play = await press(d, "[data-testid=play]");
      const media = await find(d, "[data-testid=player-media]", 60000);
      // Only what the element holds is read: asking for its buffered and
      // seekable ranges queries the engine's pipeline, and asked again and
      // again while it starts, the engine can take a length read too early
      // for the media's own.
      const state = () => d.executeScript((m) => ({ paused: m.paused, t: m.currentTime, ended: m.ended, seeking: m.seeking, d: m.duration }), media);
      await sayingMediaState(d, media, waitFor(d, "the video plays", async () => (await state()).t > 0.2, 60000));
      checkNoMediaCopyOnDisk("the player");

      // Space pauses and plays, with the focus on the player.
      const player = await find(d, "[data-testid=player]");
      await d.executeScript((p) => p.focus(), player);
      await player.sendKeys(" ");
      await waitFor(d, "Space paused", async () => (await state()).paused, 5000);
      await w.screenshot("paused-by-space");
      await player.sendKeys(" ");
      await waitFor(d, "Space played", async () => !(await state()).paused, 5000);
      // The element says it plays as soon as it is asked to; a seek that
      // reaches the engine while its pipeline is still starting can hold the
      // page's thread for good. The seek below comes once the video is seen
      // playing, as a person's would.
      const resumedAt = (await state()).t;
      await sayingMediaState(d, media, waitFor(d, "the video plays on", async () => (await state()).t > resumedAt + 0.1, 30000));

      // Played to its end, then sought back: it plays from there.
      await d.executeScript((m) => {
        m.currentTime = m.duration - 0.5;
      }, media);
      await sayingMediaState(d, media, waitFor(d, "the video ended", async () => (await state()).ended, 30000));
      await d.executeScript((m) => {
        m.currentTime = 0.5;
      }, media);
      await sayingMediaState(
        d,
        media,
        waitFor(
          d,
          "playing again from the sought place",
          async () => {
            const s = await state();
            return !s.seeking && !s.paused && s.t > 0.7 && s.t < s.d;
          },
          8000,
        ),
      );
      await w.screenshot("after-seek-back");
      checkNoMediaCopyOnDisk("the player, playing again after its end");
      await player.sendKeys(" ");
      await sayingMediaState(d, media, waitFor(d, "Space pauses it again", async () => (await state()).paused, 5000));

      // The keys work wherever the focus is in the window: on the list and on
      // the details' Play button behind the player; in the search field a
      // space is typed, not taken.
      const list = await find(d, "[data-testid=items]");
      await d.executeScript((l) => l.focus(), list);
      await d.switchTo().activeElement().sendKeys(" ");
      await sayingMediaState(d, media, waitFor(d, "Space on the list plays", async () => !(await state()).paused, 5000));
      await d.executeScript((b) => b.focus(), play);
      await d.switchTo().activeElement().sendKeys(" ");
      await sayingMediaState(d, media, waitFor(d, "Space on Play behind pauses", async () => (await state()).paused, 5000));
      check((await d.findElements(css("[data-testid=player]"))).length === 1, "the player is still the one open");
      const search = await find(d, "input[type=search]");
      await d.executeScript((s) => s.focus(), search);
      await d.switchTo().activeElement().sendKeys("pier walk");
      check((await search.getAttribute("value")) === "pier walk", `the space is typed: ${await search.getAttribute("value")}`);
      check((await state()).paused, "typing in the search field leaves the player alone");
      await d.executeScript((s) => {
        s.value = "";
        s.dispatchEvent(new Event("input", { bubbles: true }));
      }, search);
      await d.executeScript((p) => p.focus(), player);

      // Escape closes the player and gives the focus back to Play.
      await player.sendKeys(Key.ESCAPE);
      await waitFor(d, "the player is closed", async () => (await d.findElements(css("[data-testid=player]"))).length === 0);
      const focused = await d.executeScript(() => document.activeElement?.getAttribute("data-testid"));
      check(focused === "play", `the focus is back on Play: ${focused}`);
      check((await play.getAttribute("data-testid")) === "play", "the same Play button");

      // Escape closes the details pane too.
      await d.switchTo().activeElement().sendKeys(Key.ESCAPE);
      await waitFor(d, "the details pane closed", async () => (await d.findElements(css("[data-testid=details]"))).length === 0, 5000);
      // The focus is back on the list, on the item that opened the pane.
      const back = await d.executeScript(() => {
        const a = document.activeElement;
        const active = a?.getAttribute("aria-activedescendant");
        return { testid: a?.getAttribute("data-testid"), item: active ? document.getElementById(active)?.querySelector("[data-testid=item-name]")?.textContent?.trim() : "" };
      });
      check(back.testid === "items" && back.item === "Pier walk.mp4", `the focus after the details closed: ${JSON.stringify(back)}`);

      // The layout chosen stays when the user comes back to the library.
      await press(d, "[data-testid=layout-grid]");
      await press(d, "[data-testid=nav-settings]");
      await press(d, "[data-testid=nav-library]");
      const pressed = await (await find(d, "[data-testid=layout-grid]")).getAttribute("aria-pressed");
      check(pressed === "true", `the grid layout stays: ${pressed}`);
      await press(d, "[data-testid=layout-list]");

      // The details read as a person reads them.
      const detail = async (name) => {
        await (await itemNamed(d, name)).click();
        await waitFor(d, `details of ${name}`, async () => (await textOf(d, "[data-testid=details-name]")) === name);
        return (await textOf(d, "[data-testid=details] dl")).replace(/\s+/g, " ");
      };
      const video = await detail(holidayNames[0]);
      check(/Format MP4 · H\.264/.test(video) && /Duration 0:02/.test(video), `the video's details: ${video}`);
      const picture = await detail(holidayNames[2]);
      check(!/Duration/.test(picture) && /Format PNG/.test(picture), `the picture's details: ${picture}`);
      await w.screenshot("picture-details");

      // The Family Library's shared folders list the imported folder.
      await press(d, "[data-testid=nav-settings]");
      await waitFor(d, "the imported folder is offered for sharing", async () =>
        (await d.executeScript(() => [...document.querySelectorAll("[data-testid=family-branch]")].map((e) => e.textContent))).some((x) =>
          x.includes("Holiday media"),
        ),
      );
      await d.executeScript(() => document.querySelector("[data-testid=family-branch]").scrollIntoView({ block: "center" }));
      await w.screenshot("shared-folders");
    },
  };
}
