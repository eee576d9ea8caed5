// Where a PDF book was left, as the reading state keeps it: the page, and
// the fit or zoom it was read at. The library stores the location as the
// window's own text and checks only its length, the zoom from 0 to 8.
import type { ReadingState } from "./types";

export interface PdfPlace {
  page: number;
  fit: "width" | "custom";
  zoom: number;
}

export const minZoom = 0.25;
export const maxZoom = 8;

export function clampZoom(z: number): number {
  if (!Number.isFinite(z) || z <= 0) return 1;
  return Math.min(maxZoom, Math.max(minZoom, z));
}

export function pdfLocation(page: number): string {
  return `page:${page}`;
}

export function pdfPlace(state: ReadingState | null | undefined): PdfPlace {
  const m = /^page:(\d+)$/.exec(state?.location ?? "");
  const fromLocation = m ? Number(m[1]) : 0;
  const page = fromLocation > 0 ? fromLocation : (state?.page ?? 0) > 0 ? state!.page! : 1;
  const custom = state?.fit === "custom" && (state.zoom ?? 0) > 0;
  return { page, fit: custom ? "custom" : "width", zoom: custom ? clampZoom(state!.zoom!) : 1 };
}
