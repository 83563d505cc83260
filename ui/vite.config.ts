/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The desktop shell embeds the built files under fixed names and records a digest of the script for its
// content security policy, so the build yields exactly one script, one stylesheet and the one font file.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: "assets/app.js",
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? "";
          if (name.endsWith(".css")) return "assets/app.css";
          if (name.endsWith(".woff2")) return "assets/PretendardVariable.woff2";
          return "assets/[name][extname]";
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    // The page's tests drive whole screens through thousands of events; on a machine busy with the core's build
    // and tests the default five seconds ran out while the test was still right. A hang still fails.
    testTimeout: 30_000,
  },
});
