// Prerendered as clients.html so the daemon can serve /ui/clients directly.
export const prerender = true;
