// Prerendered as rulesets.html so the daemon can serve /ui/rulesets directly.
export const prerender = true;
