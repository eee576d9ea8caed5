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
const sizeFormats = sizeUnits.map(
  (unit, u) => new Intl.NumberFormat(locale, { style: "unit", unit, unitDisplay: "short", maximumFractionDigits: u === 0 ? 0 : 1 }),
);

export function formatSize(bytes: number): string {
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < sizeUnits.length - 1) {
    v /= 1024;
    u++;
  }
  return sizeFormats[u]!.format(v);
}

export function formatDuration(ms: number): string {
  if (!ms) return "";
  const total = Math.round(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (x: number) => String(x).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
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
