// Numbers, sizes, dates and durations for display, through Intl, in the
// language the system gives the page.
// The system's language when Intl knows it; a bare "C" or "POSIX" locale
// (no language at all) falls back to Intl's own default.
export function pickLocale(candidates: readonly string[]): string | undefined {
  for (const c of candidates) {
    try {
      const [canonical] = Intl.getCanonicalLocales(c);
      if (canonical) return canonical;
    } catch {
      // not a language tag
    }
  }
  return undefined;
}

const locale = pickLocale(typeof navigator !== "undefined" ? [...(navigator.languages ?? []), navigator.language] : []);

const integer = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
const dateTime = new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" });
const date = new Intl.DateTimeFormat(locale, { dateStyle: "medium" });
const percent = new Intl.NumberFormat(locale, { style: "percent", maximumFractionDigits: 0 });

export function formatCount(n: number): string {
  return integer.format(n);
}

const sizeUnits = ["byte", "kilobyte", "megabyte", "gigabyte", "terabyte"] as const;

// One formatter per unit, made once: a list formats thousands of sizes.
// Bytes are written out ("0 bytes", "1 byte"): the short form has no
// plural in English and reads "0 byte".
const sizeFormats = sizeUnits.map(
  (unit, u) =>
    new Intl.NumberFormat(locale, { style: "unit", unit, unitDisplay: u === 0 ? "long" : "short", maximumFractionDigits: u === 0 ? 0 : 1 }),
);

function sizeUnit(bytes: number): number {
  let u = 0;
  for (let v = bytes; v >= 1024 && u < sizeUnits.length - 1; v /= 1024) u++;
  return u;
}

function sizeIn(bytes: number, u: number): string {
  return sizeFormats[u]!.format(Math.max(0, bytes) / 1024 ** u);
}

export function formatSize(bytes: number): string {
  return sizeIn(bytes, sizeUnit(bytes));
}

// Progress through a size: both in the unit of the whole, so the start
// reads "0 kB / 222 kB" and not "0 bytes / 222 kB".
export function formatSizeProgress(done: number, total: number): string {
  const u = sizeUnit(total);
  return `${sizeIn(Math.min(done, total), u)} / ${sizeIn(total, u)}`;
}

// Whole seconds as "m:ss", or "h:mm:ss" from an hour on.
function clockText(total: number): string {
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (x: number) => String(x).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function formatDuration(ms: number): string {
  if (!ms) return "";
  return clockText(Math.round(ms / 1000));
}

// A time of the player, in whole seconds: "0:01", "1:02:03".
export function formatClock(seconds: number): string {
  return clockText(Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0);
}

// A place where a key types: a text field, a text area or editable text.
// Keys meant for the page leave it alone.
export function typingTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function") return false;
  if (el.isContentEditable || el.closest("textarea, [contenteditable=''], [contenteditable=true]")) return true;
  const input = el.closest("input");
  if (!input) return false;
  return !["button", "checkbox", "radio", "range", "submit", "reset", "color", "file", "image"].includes(input.type);
}

// How long an item plays: nothing for a picture or a book, whatever a probe
// read of its one frame.
export function itemDuration(item: { mediaType?: string; mimeType?: string; durationMs?: number }): string {
  const still = item.mediaType === "image" || item.mediaType === "book" || (item.mimeType ?? "").startsWith("image/");
  return still ? "" : formatDuration(item.durationMs ?? 0);
}

export function formatDateTime(unixMs: number): string {
  return unixMs ? dateTime.format(new Date(unixMs)) : "";
}

export function formatDate(unixMs: number): string {
  return unixMs ? date.format(new Date(unixMs)) : "";
}

export function formatPercent(fraction: number): string {
  return percent.format(Math.max(0, Math.min(1, fraction)));
}

// A tool's version as the user can read it; the library's placeholder for a
// tool whose version could not be read gives nothing, so no line says
// "Version: Detected".
export function readableVersion(v: string | null | undefined): string {
  const s = (v ?? "").trim();
  return /\d/.test(s) && !/^detected\b/i.test(s) ? s : "";
}
