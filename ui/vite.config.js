import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [sveltekit()],
  server: {
    // In development the daemon's API is reached through the dev server.
    proxy: { '/api': 'http://127.0.0.1:8765' }
  }
});
