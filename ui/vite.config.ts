/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native side serves the interface from an embedded table and allows scripts by
// hash, so the build must emit exactly one script bundle and one style sheet, with no
// inline script other than the index document's theme script, and fonts as files
// (no data: URIs, no web-font host).
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test-setup.ts"],
    // One zone with daylight saving for every test, so day arithmetic meets a 23- and a 25-hour day.
    env: { TZ: "Europe/Berlin" },
    // Each worker starts its own jsdom; many starting at once on a loaded machine miss
    // the runner's fixed start-up time limit. Two keep the run short and within it.
    maxWorkers: 2,
    // A limit that only bounds a hang: on a loaded machine a screen test takes seconds.
    testTimeout: 60_000,
  },
});
