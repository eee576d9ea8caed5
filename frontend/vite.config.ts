import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vitest/config";

// The page is served by the program's own scheme at zelvane://app/, so
// every asset is addressed relative to index.html; nothing is inlined (the
// policy allows no inline script or style) and nothing comes from outside.
export default defineConfig(({ mode }) => ({
  base: "./",
  plugins: [svelte()],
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
