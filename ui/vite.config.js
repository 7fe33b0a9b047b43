import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The desktop program embeds the build output and serves it from its own
// origin, so everything is bundled locally with content-hashed names.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  server: { host: '127.0.0.1', port: 1428, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
  },
})
