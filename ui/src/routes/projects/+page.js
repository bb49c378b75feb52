// Prerendered as projects.html so the daemon can serve /ui/projects directly.
export const prerender = true;
