#!/bin/sh
# Times what a start costs with a fresh store and with a store of many audit rows, for two builds
# in one run, turn about:
#   store_size_compare.sh BASELINE_CORVD CHANGED_CORVD [RUNS] [ROWS]
# For each build and store: the daemon's start to its first 200 from /api/health, a `corvd exec
# true` session beside that daemon, and `corvd mcp`'s answer to its first initialize (each a new
# process, as a client starts it). Prints the median of RUNS (default 3) of each. The large store
# holds ROWS (default 1000000) audit rows, made once with sqlite3 and copied for each build; their
# hash chain is not valid (nothing timed here reads it). Needs sqlite3, curl, python3 and what
# `corvd exec` needs (bubblewrap, user namespaces).
set -eu
[ $# -ge 2 ] || { echo "usage: store_size_compare.sh BASELINE_CORVD CHANGED_CORVD [RUNS] [ROWS]" >&2; exit 2; }
base=$1
changed=$2
runs=${3:-3}
rows=${4:-1000000}
work=$(mktemp -d /var/tmp/corvd-store-size-XXXXXX)
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# serve HOME PROGRAM: starts a daemon; prints nanoseconds from its start to its first healthy answer.
serve() {
  rm -f "$1/.corvd/corvd.port"
  t0=$(now)
  HOME="$1" XDG_RUNTIME_DIR= "$2" serve --port 0 --no-browser --no-tray >> "$1/daemon.log" 2>&1 &
  pid=$!
  i=0
  until [ -s "$1/.corvd/corvd.port" ] &&
    curl -sf -o /dev/null "http://127.0.0.1:$(cat "$1/.corvd/corvd.port")/api/health"; do
    i=$((i + 1))
    [ $i -lt 20000 ] || { echo "the daemon in $1 did not start" >&2; tail -20 "$1/daemon.log" >&2; exit 1; }
    kill -0 "$pid" 2>/dev/null || { echo "the daemon in $1 ended" >&2; tail -20 "$1/daemon.log" >&2; exit 1; }
    sleep 0.01
  done
  echo $(($(now) - t0))
}

stop() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}

# exec_true HOME PROGRAM: nanoseconds of one `corvd exec true` in the project beside HOME.
exec_true() {
  cd "$1/../proj"
  t0=$(now)
  HOME="$1" XDG_RUNTIME_DIR= "$2" exec true > /dev/null 2>&1 < /dev/null || echo "exec failed in $1" >&2
  echo $(($(now) - t0))
}

# mcp_first HOME PROGRAM: nanoseconds from starting `corvd mcp` to its answer to initialize.
mcp_first() {
  HOME="$1" XDG_RUNTIME_DIR= python3 - "$2" <<'PY'
import subprocess, sys, time
t0 = time.monotonic_ns()
p = subprocess.Popen([sys.argv[1], "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
p.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",'
              b'"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')
p.stdin.flush()
line = p.stdout.readline()
t1 = time.monotonic_ns()
p.stdin.close()
p.wait()
if b'"result"' not in line:
    sys.stderr.write("mcp: no answer: %r\n" % line)
print(t1 - t0)
PY
}

# The first start makes the store; the large one gets its rows then, once.
mkdir -p "$work/seed/home" "$work/seed/proj"
serve "$work/seed/home" "$base" > /dev/null
stop
cp "$work/seed/home/.corvd/corvd.db" "$work/fresh.db"
cp "$work/fresh.db" "$work/large.db"
t0=$(now)
sqlite3 "$work/large.db" "
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO audit_log (id, server_id, tool_name, arguments, decision, access_mode, session_id, agent_pwd,
                       prev_hash, created_at)
SELECT printf('%08x-bench-%d', i, i), 'server-' || (i % 20), 'tool_' || (i % 50), hex(randomblob(150)),
       CASE WHEN i % 7 = 0 THEN 'DENY' ELSE 'ALLOW' END, 'read', 'session-' || (i / 500), '/home/user/project',
       'sha256:' || hex(randomblob(32)), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i % 300) || ' days')
FROM n;"
echo "made a store of $rows audit rows ($(du -m "$work/large.db" | cut -f1) MB) in $((($(now) - t0) / 1000000)) ms"

for b in baseline changed; do
  for s in fresh large; do
    mkdir -p "$work/$b-$s/home/.corvd" "$work/$b-$s/proj"
    chmod 700 "$work/$b-$s/home/.corvd"
    cp "$work/$s.db" "$work/$b-$s/home/.corvd/corvd.db"
    echo '{}' > "$work/$b-$s/proj/package.json"
    git -C "$work/$b-$s/proj" init -q
  done
done

for i in $(seq "$runs"); do
  for b in baseline changed; do
    prog=$base
    [ $b = changed ] && prog=$changed
    for s in fresh large; do
      h="$work/$b-$s/home"
      serve "$h" "$prog" >> "$work/$b-$s.start"
      exec_true "$h" "$prog" >> "$work/$b-$s.exec"
      mcp_first "$h" "$prog" >> "$work/$b-$s.mcp"
      stop
    done
  done
done

for b in baseline changed; do
  for s in fresh large; do
    printf '%-9s %-5s store: daemon start to /api/health %7.0f ms; corvd exec true %7.0f ms; corvd mcp first answer %7.0f ms\n' \
      "$b" "$s" \
      "$(median < "$work/$b-$s.start" | awk '{ print $1 / 1e6 }')" \
      "$(median < "$work/$b-$s.exec" | awk '{ print $1 / 1e6 }')" \
      "$(median < "$work/$b-$s.mcp" | awk '{ print $1 / 1e6 }')"
  done
done
