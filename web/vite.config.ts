// Builds the pages into ../dist with content-tagged names in dist/assets/.
// Each script module is a file of its own, so the program can list one hash
// per module in its content security policy.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  root: here('.'),
  base: '/',
  resolve: {
    alias: {
      '@fonts/vazirmatn': here('../node_modules/vazirmatn/fonts/variable'),
      '@fonts/commissioner': here('../node_modules/@fontsource-variable/commissioner/files'),
    },
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: here('../dist'),
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: { main: here('index.html'), pill: here('pill.html') },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        // Modules keep their export names, shared or not.
        minifyInternalExports: false,
        // Keeps the bundler's small runtime (namespace objects for the pill's
        // dynamic imports) from becoming a seventh script file.
        // The orb and its paced drawing loop, which both pages use, are one
        // module file.
        codeSplitting: {
          groups: [
            { name: 'core', test: /rolldown[:/]runtime|src\/core\.ts$/ },
            { name: 'orb', test: /src\/orb(-frames)?\.ts$/ },
          ],
        },
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? '';
          if (/vazirmatn/i.test(name)) return 'assets/Vazirmatn-[hash][extname]';
          if (/commissioner/i.test(name)) return 'assets/Commissioner-[hash][extname]';
          return 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
});
