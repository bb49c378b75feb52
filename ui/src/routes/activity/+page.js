// Prerendered as activity.html so the daemon can serve /ui/activity directly.
export const prerender = true;
