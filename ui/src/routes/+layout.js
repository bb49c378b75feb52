// The dashboard renders in the browser only; the daemon serves the built files and the API.
// Reading the dynamic public environment makes the build emit _app/env.js, which the shells load.
import { env } from '$env/dynamic/public';

export const ssr = false;
export const prerender = false;

export function load() {
  return { publicEnv: { ...env } };
}
