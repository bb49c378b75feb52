// Prerendered as settings.html so the daemon can serve /ui/settings directly.
export const prerender = true;
