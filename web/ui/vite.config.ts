import { defineConfig } from 'vite';
import { resolve } from 'node:path';

// The build goes where the set-up asks (next to veltrin-web in the build tree),
// with content-hashed file names that veltrin-web caches for good.
const outDir = process.env.VELTRIN_UI_OUT ? resolve(process.env.VELTRIN_UI_OUT) : resolve(__dirname, 'dist');

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2021',
    sourcemap: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 200,
  },
  logLevel: 'warn',
});
