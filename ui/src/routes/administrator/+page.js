// Prerendered as administrator.html so the daemon can serve /ui/administrator directly.
export const prerender = true;
