// Prerendered as approvals.html so the daemon can serve /ui/approvals directly.
export const prerender = true;
