#!/bin/sh
# A user of an earlier corvd upgrades: the earlier build protects every server found in Claude
# Code's two files, Cursor's, VS Code's and VSCodium's (one server shared by Claude Code and
# Cursor), and a ruleset writes one of them into a project's .mcp.json beside the user's own;
# then the new build starts over the same home and the user takes everything back, once by each
# client's Restore and once by each server's Restore:
#   client_files_upgrade.sh EARLIER_CORVD NEW_CORVD FIXTURE_SERVER
# FIXTURE_SERVER is a stdio MCP server (the build's tests/mcp/mcp_fixture_server). Prints one line
# per file and way back, "same" or "differs" with the difference; exits 1 when any differs. Needs
# sqlite3, curl and python3.
set -eu
[ $# -eq 3 ] || { echo "usage: client_files_upgrade.sh EARLIER_CORVD NEW_CORVD FIXTURE_SERVER" >&2; exit 2; }
old=$1 new=$2 fixture=$3
work=$(mktemp -d /var/tmp/corvd-upgrade-XXXXXX)
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# serve HOME PROGRAM: a daemon over HOME; sets port.
serve() {
  rm -f "$1/.corvd/corvd.port"
  HOME="$1" XDG_CONFIG_HOME="$1/.config" XDG_RUNTIME_DIR= "$2" serve --port 0 --no-browser --no-tray >> "$1/daemon.log" 2>&1 &
  pid=$!
  i=0
  until [ -s "$1/.corvd/corvd.port" ] && curl -sf -o /dev/null "http://127.0.0.1:$(cat "$1/.corvd/corvd.port")/api/health"; do
    i=$((i + 1))
    [ $i -lt 12000 ] || { echo "the daemon in $1 did not start" >&2; tail -20 "$1/daemon.log" >&2; exit 1; }
    kill -0 "$pid" 2>/dev/null || { echo "the daemon in $1 ended" >&2; tail -20 "$1/daemon.log" >&2; exit 1; }
    sleep 0.01
  done
  port=$(cat "$1/.corvd/corvd.port")
}
stop() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}
api() { curl -s -X "$1" -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$port$2"; }

entry() { printf '{"command": "%s", "args": ["stdio", "--name=%s"]}' "$fixture" "$1"; }

# make HOME: the user's files as written by hand, and a copy of each to compare with.
make_home() {
  h=$1
  mkdir -p "$h/.claude" "$h/.cursor" "$h/.config/Code/User" "$h/.config/VSCodium/User" "$h/proj"
  printf '{\n  "numStartups": 7,\n  "mcpServers": {\n    "alpha": %s,\n    "shared": %s\n  },\n  "theme": "dark"\n}\n' \
    "$(entry alpha)" "$(entry shared)" > "$h/.claude.json"
  printf '{"mcpServers": {"beta": %s}}\n' "$(entry beta)" > "$h/.claude/mcp.json"
  printf '{\n  "mcpServers": {\n    "shared": %s,\n    "gamma": %s\n  }\n}\n' "$(entry shared)" "$(entry gamma)" \
    > "$h/.cursor/mcp.json"
  printf '{\n\t"servers": {\n\t\t"delta": %s,\n\t},\n\t"inputs": []\n}\n' "$(entry delta)" > "$h/.config/Code/User/mcp.json"
  printf '{"servers": {"epsilon": %s}}\n' "$(entry epsilon)" > "$h/.config/VSCodium/User/mcp.json"
  printf '{\n  "mcpServers": {\n    "zeta": %s\n  }\n}\n' "$(entry zeta)" > "$h/proj/.mcp.json"
  git -C "$h/proj" init -q
  mkdir -p "$h/before"
  for f in $files; do
    mkdir -p "$h/before/$(dirname "$f")"
    cp "$h/$f" "$h/before/$f"
  done
}

# compare HOME WAY: each file against the user's own.
compare() {
  for f in $files; do
    if cmp -s "$1/before/$f" "$1/$f"; then
      echo "$label $2 $f: same"
    else
      echo "$label $2 $f: differs"
      diff "$1/before/$f" "$1/$f" | sed 's/^/    /' | head -20
      failed=1
    fi
  done
}

# run WAY (clients|servers): the earlier build protects, the new one starts and gives back.
run() {
  h="$work/$label-$1"
  make_home "$h"
  serve "$h" "$old"
  api POST /api/servers/protect-all '{}' > "$h/protect.json"
  # A ruleset gives alpha a mode in the project: the earlier build writes it into the project's file.
  sqlite3 -cmd '.timeout 5000' "$h/.corvd/corvd.db" "INSERT OR IGNORE INTO rulesets (id, name) VALUES ('work', 'Work')"
  api POST /api/projects "{\"path\":\"$h/proj\",\"ruleset_id\":\"work\"}" > "$h/project.json"
  alpha=$(api GET /api/servers | python3 -c 'import json,sys
v=json.load(sys.stdin)
print(next(s["id"] for s in (v if isinstance(v,list) else v.get("servers",[])) if s.get("name")=="alpha"))')
  api PUT "/api/rulesets/work/servers/$alpha/bulk-mode" '{"mode":"approval"}' > "$h/mode.json"
  stop
  changed=0
  for f in $files; do cmp -s "$h/before/$f" "$h/$f" && echo "    not rewired: $f" || changed=$((changed + 1)); done
  echo "$label $1: the earlier build rewired $changed of 6 files"
  [ "$changed" -gt 0 ] || { echo "    $(cat "$h/protect.json")"; failed=1; return; }
  serve "$h" "$new"
  if [ "$1" = clients ]; then
    for c in claude-code cursor vscode; do api POST "/api/clients/$c/eject" > /dev/null; done
  else
    for id in $(api GET /api/servers | python3 -c 'import json,sys
v=json.load(sys.stdin)
for s in (v if isinstance(v,list) else v.get("servers",[])): print(s["id"])'); do
      api POST "/api/servers/$id/proxy-restore" > /dev/null
    done
  fi
  stop
  compare "$h" "$1"
}

failed=0
files=".claude.json .claude/mcp.json .cursor/mcp.json .config/Code/User/mcp.json .config/VSCodium/User/mcp.json proj/.mcp.json"
label=${UPGRADE_LABEL:-earlier}
run clients
run servers
exit $failed
