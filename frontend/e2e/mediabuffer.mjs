// The web engine's media player keeps a download buffer of what it plays
// (a file under /var/tmp) whenever a page plays media that is fully
// preloaded and not looping; no setting of the engine turns it off. The
// web process runs in the engine's sandbox, whose /tmp and /var/tmp are a
// tmpfs of its own: the buffer is in that process's memory, never in a
// folder of the machine. The player avoids the buffer as well; this test
// plays the protected item as any page could, in a plain element, so the
// engine makes its buffer, and the watch on the engine's files (run.mjs)
// fails the test if the buffer is anywhere the machine's folders are.
export function mediaBufferTests(h) {
  const { css, check, press, find, waitFor, createLibrary, importHolidayMedia, holidayNames, itemNamed } = h;
  return {
    async media_buffer_stays_in_the_sandbox(w) {
      const d = w.d;
      await createLibrary(w);
      await importHolidayMedia(w);
      await waitFor(d, "three items listed", async () => (await d.findElements(css("[data-testid=item-name]"))).length === 3);
      await (await itemNamed(d, holidayNames[0])).click();
      await press(d, "[data-testid=play]");
      const media = await find(d, "[data-testid=player-media]", 60000);
      const url = await waitFor(d, "the player's source", async () => (await media.getAttribute("src")) || false, 60000);
      await d.executeScript((m) => m.pause(), media);
      // The same protected stream in an element of the page's own, which
      // the engine buffers on disk: fully preloaded, muted, not looping.
      await d.executeScript((src) => {
        const v = document.createElement("video");
        v.id = "e2e-buffered";
        v.preload = "auto";
        v.muted = true;
        v.src = src;
        document.body.append(v);
        v.play().catch(() => {});
      }, url);
      await waitFor(d, "the element plays", async () => d.executeScript(() => document.querySelector("#e2e-buffered").currentTime > 0.5), 60000);
      // The watch looks at the engine's descriptors every 200 ms.
      await new Promise((r) => setTimeout(r, 1000));
      const { problems, inMemory } = w.engineFiles.peek();
      check(problems.length === 0, `the engine's buffer is in no folder of the machine: ${problems.join("; ")}`);
      check(inMemory.length > 0, "the engine made its download buffer (on the sandbox's own tmpfs)");
    },
  };
}
