// Prerendered as account.html so the daemon can serve /ui/account directly.
export const prerender = true;
