// Prerendered as mcp.html so the daemon can serve /ui/mcp directly.
export const prerender = true;
