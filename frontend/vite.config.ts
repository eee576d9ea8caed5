import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// pdf.js draws a PDF's non-embedded standard fonts (Helvetica, Times,
// Courier...) from the metric-compatible fonts it ships: they are files of
// the page, beside their licences, under standard_fonts/.
function pdfStandardFonts(): Plugin {
  const dir = fileURLToPath(new URL("./node_modules/pdfjs-dist/standard_fonts/", import.meta.url));
  return {
    name: "pdf-standard-fonts",
    apply: "build",
    generateBundle() {
      for (const name of readdirSync(dir)) {
        this.emitFile({ type: "asset", fileName: `standard_fonts/${name}`, source: readFileSync(join(dir, name)) });
      }
    },
  };
}

// The page is served by the program's own scheme at zelvane://app/, so
// every asset is addressed relative to index.html; nothing is inlined (the
// policy allows no inline script or style) and nothing comes from outside.
export default defineConfig(({ mode }) => ({
  base: "./",
  plugins: [svelte(), pdfStandardFonts()],
  build: {
    outDir: process.env.ZELVANE_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    sourcemap: false,
  },
  define: { __ZELVANE_MOCK__: JSON.stringify(mode === "mock") },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "happy-dom",
  },
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
}));
