import { fileURLToPath } from 'node:url';
import { readFileSync } from 'node:fs';
import { defineConfig, type Plugin } from 'vitest/config';
import { worldProblem } from './src/globe/world';

// The build goes wherever QOR_PAGE_OUT says (CMake points it into the build
// tree); the folder is emptied first, so that hashed files of an older build
// never get embedded beside the new ones.
const outDir = process.env.QOR_PAGE_OUT ?? 'dist';
// The free-software list CMake makes from what the build resolved; a page
// built by hand gets a stand-in without blocks, and About leaves the list out.
const licences = process.env.QOR_LICENCES ?? fileURLToPath(new URL('./src/screens/help/licences-none.txt', import.meta.url));

// The album engine's world grid: both globes draw it, and the journey's
// country indexes point into it, so the page takes the very same file.
const worldFile = fileURLToPath(new URL('../core/album/data/places/world.json', import.meta.url));

// A grid whose runs do not cover its cells would draw land in the wrong
// places; the build stops instead.
function checkWorld(): Plugin {
  return {
    name: 'qor-check-world',
    buildStart() {
      const problem = worldProblem(JSON.parse(readFileSync(worldFile, 'utf8')));
      if (problem) this.error(`${worldFile}: ${problem}`);
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [checkWorld()],
  resolve: {
    alias: [
      { find: /^qor-licences(?=\?)/, replacement: licences },
      { find: /^qor-world$/, replacement: worldFile },
    ],
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: true,
    // Files stay files: data: addresses would slip past the per-file table.
    assetsInlineLimit: 0,
    // The free-software list is a chunk of about 3 MB of text, loaded only
    // by About; the code chunks stay far below this.
    chunkSizeWarningLimit: 4096,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    // Node 20 keeps its WebSocket behind a flag; the event tests against
    // the real engine use it.
    execArgv: ['--experimental-websocket'],
    // Some tests talk to sockets or the real engine, and CI's two loaded
    // cores can hold one well past vitest's 5 s; no test measures time, so
    // the limit only has to catch a hang.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
