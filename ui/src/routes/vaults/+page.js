// Prerendered as vaults.html so the daemon can serve /ui/vaults directly.
export const prerender = true;
