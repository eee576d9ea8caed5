// A watch on every file the program and its web engine could leave a copy
// of a protected item in, for the whole of each test: the test's own XDG
// cache and data folders (inotify, with their subfolders), /var/tmp, /tmp
// and $TMPDIR (inotify), and the descriptors the program and every web
// engine process hold open (read from /proc every 200 ms, deleted-but-open
// files among them). A file counts against the test when it is one of the
// engine's media download buffers ("WebKit-Media-…") where the machine's
// folders are, or when it holds a 4 KiB run of a file the test made and
// imported (its plaintext). A file on a tmpfs of the web process's own
// sandbox is in that process's memory, not in any folder of the machine:
// it is listed as such and does not count.
import { closeSync, existsSync, fstatSync, mkdirSync, openSync, readFileSync, readlinkSync, readSync, statSync, watch } from "node:fs";
import { join } from "node:path";
import { descriptorLinks, ownDescendants } from "./stacks.mjs";

// Every aligned 2 KiB block of each file the test made (any 4 KiB run of
// a file holds one whole such block), by a rolling hash of the block.
const block = 2048;
const plaintext = new Map();
const plaintextFiles = [];

const base = 257;
// base^(block-1) mod 2^32, for rolling the first byte out.
let high = 1;
for (let i = 0; i < block - 1; i++) high = Math.imul(high, base) >>> 0;

function hashOf(buf, at) {
  let h = 0;
  for (let i = 0; i < block; i++) h = (Math.imul(h, base) + buf[at + i]) >>> 0;
  return h;
}

// A block of few distinct bytes (a run of zeros, say) is in many files
// that never saw the item; it proves nothing.
function telling(buf, at) {
  const seen = new Set();
  for (let i = at; i < at + block && seen.size < 64; i += 7) seen.add(buf[i]);
  return seen.size >= 64;
}

export function rememberPlaintext(path) {
  let buf;
  try {
    buf = readFileSync(path);
  } catch {
    return;
  }
  plaintextFiles.push(path);
  for (let at = 0; at + block <= buf.length; at += block) {
    if (!telling(buf, at)) continue;
    const h = hashOf(buf, at);
    if (!plaintext.has(h)) plaintext.set(h, []);
    plaintext.get(h).push({ buf, at, path });
  }
}

// The made file a 4 KiB run of which is in buf, or null.
export function plaintextIn(buf) {
  if (plaintext.size === 0 || buf.length < block) return null;
  let h = hashOf(buf, 0);
  for (let at = 0; ; at++) {
    const hits = plaintext.get(h);
    if (hits) {
      for (const hit of hits) {
        if (buf.compare(hit.buf, hit.at, hit.at + block, at, at + block) !== 0) continue;
        // Grow the match both ways: it counts from 4 KiB.
        let start = 0;
        while (at - start > 0 && hit.at - start > 0 && buf[at - start - 1] === hit.buf[hit.at - start - 1]) start++;
        let end = block;
        while (at + end < buf.length && hit.at + end < hit.buf.length && buf[at + end] === hit.buf[hit.at + end]) end++;
        if (start + end >= 4096) return `${hit.path} (${start + end} bytes from offset ${hit.at - start})`;
      }
    }
    if (at + block >= buf.length) return null;
    h = (Math.imul(h - Math.imul(buf[at], high) >>> 0, base) + buf[at + block]) >>> 0;
  }
}

// Reads at most 256 MiB of an open descriptor of another process.
function readHeld(path) {
  let fd;
  try {
    fd = openSync(path, "r");
    const size = Math.min(fstatSync(fd).size, 256 << 20);
    const buf = Buffer.alloc(size);
    let got = 0;
    while (got < size) {
      const n = readSync(fd, buf, got, size - got, got);
      if (n <= 0) break;
      got += n;
    }
    return buf.subarray(0, got);
  } catch {
    return null;
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

// folders: the test's own folders the engine may write; userFiles: the
// folder of the person's own files (the items themselves, read by the
// import and played from there), which is not the engine's.
export function watchEngineFiles(folders, userFiles) {
  const shared = ["/var/tmp", "/tmp", process.env.TMPDIR].filter((f) => f && existsSync(f));
  const own = folders.filter(Boolean);
  for (const f of own) mkdirSync(f, { recursive: true });
  const devices = new Set([...own, ...shared].map((f) => statSync(f).dev));
  const created = [];
  const watchers = [];
  for (const [dir, recursive] of [...own.map((f) => [f, true]), ...shared.map((f) => [f, false])]) {
    try {
      const w = watch(dir, { recursive, persistent: false }, (event, name) => {
        if (event === "rename" && name) created.push(join(dir, String(name)));
      });
      w.on("error", () => {});
      watchers.push(w);
    } catch {
      // a folder that cannot be watched is still scanned through /proc
    }
  }
  const held = new Map();
  const problems = [];
  const inMemory = new Set();
  const scan = () => {
    for (const { pid, comm } of ownDescendants()) {
      if (!/zelvane|WebKit/.test(comm)) continue;
      for (const link of descriptorLinks(pid)) {
        let target;
        let st;
        try {
          target = readlinkSync(link);
          st = statSync(link);
        } catch {
          continue;
        }
        if (!st.isFile()) continue;
        const deleted = target.endsWith(" (deleted)");
        const name = deleted ? target.slice(0, -" (deleted)".length) : target;
        if (name.startsWith(userFiles + "/")) continue;
        const inFolders = [...own, ...shared].some((f) => name === f || name.startsWith(f + "/"));
        if (!deleted && !inFolders) continue;
        const key = `${st.dev}:${st.ino}`;
        const hostDevice = devices.has(st.dev);
        const isMedia = /\/WebKit-Media-/.test(name);
        if (!hostDevice && /WebKit/.test(comm)) {
          // The sandbox's own tmpfs (its /tmp, /var/tmp): memory.
          if (isMedia) inMemory.add(`${comm} ${name}`);
          continue;
        }
        const last = held.get(key);
        if (last && last.size === st.size) continue;
        held.set(key, { size: st.size });
        if (isMedia) problems.push(`${comm} (${pid}) holds a media buffer in the machine's folders: ${target}`);
        const buf = readHeld(link);
        const run = buf && plaintextIn(buf);
        if (run) problems.push(`${comm} (${pid}) holds ${target}, with a run of ${run}`);
      }
    }
  };
  const timer = setInterval(scan, 200);
  timer.unref();
  return {
    // What the watch has seen so far.
    peek() {
      scan();
      return { problems: [...new Set(problems)], inMemory: [...inMemory] };
    },
    // What counted against the test, once the watch has ended.
    finish() {
      clearInterval(timer);
      scan();
      for (const w of watchers) w.close();
      for (const path of new Set(created)) {
        const mine = own.some((f) => path.startsWith(f + "/"));
        if (/\/WebKit-Media-[^/]*$/.test(path) && mine) problems.push(`a media buffer was made in ${path}`);
        let st;
        try {
          st = statSync(path);
        } catch {
          continue;
        }
        if (!st.isFile()) continue;
        const run = plaintextIn(readHeld(path) ?? Buffer.alloc(0));
        if (run) problems.push(`${path} holds a run of ${run}`);
      }
      return { problems: [...new Set(problems)], inMemory: [...inMemory], madeFiles: plaintextFiles.length };
    },
  };
}
