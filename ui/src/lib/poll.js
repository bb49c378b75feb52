// Periodic refresh for what the feed does not announce; never faster than every 5 s.
export const MIN_INTERVAL_MS = 5000;

/**
 * @param {() => unknown} fn
 * @param {number} [ms]
 * @returns {() => void} stop
 */
export function every(fn, ms = MIN_INTERVAL_MS) {
  const timer = setInterval(() => {
    if (!document.hidden) fn();
  }, Math.max(ms, MIN_INTERVAL_MS));
  return () => clearInterval(timer);
}
