#!/usr/bin/env bash
# Runs a command under a private Xvfb and session bus. Xvfb picks a free display itself
# (-displayfd), so suites and build trees running at the same moment never race for one.
set -euo pipefail
fdfile=$(mktemp)
trap 'rm -f "$fdfile"; [ -n "${xpid:-}" ] && kill "$xpid" 2>/dev/null; wait 2>/dev/null || true' EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
xpid=$!
for _ in $(seq 1 300); do
  [ -s "$fdfile" ] && break
  kill -0 "$xpid" 2>/dev/null || { echo "xvfb_session: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
display=$(tr -d '[:space:]' <"$fdfile")
[ -n "$display" ] || { echo "xvfb_session: Xvfb named no display" >&2; exit 1; }
export DISPLAY=":$display"
dbus-run-session -- "$@"
