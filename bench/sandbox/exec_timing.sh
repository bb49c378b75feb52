# What the exec comparisons share; sourced after `work` (their scratch folder) is set.
# Daemons started by `serve` are stopped and the scratch folder removed at the end.
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # A session may leave folders it made read-only.
  chmod -R u+rwX "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

now() { date +%s%N; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# serve NAME PROGRAM [SOCKET...]: a daemon on port 0 with $work/NAME/home as its HOME, waited for
# until its gateway socket and each SOCKET named (in its data folder) is there.
serve() {
  sname=$1
  sprog=$2
  shift 2
  mkdir -p "$work/$sname/home"
  HOME="$work/$sname/home" XDG_RUNTIME_DIR= "$sprog" serve --port 0 --no-browser --no-tray > "$work/$sname/daemon.log" 2>&1 &
  pids="$pids $!"
  tries=0
  while :; do
    ready=1
    for s in gateway.sock "$@"; do [ -S "$work/$sname/home/.corvd/$s" ] || ready=0; done
    [ $ready = 1 ] && break
    tries=$((tries + 1))
    [ $tries -lt 300 ] || { echo "$sname: the daemon did not start" >&2; cat "$work/$sname/daemon.log" >&2; exit 1; }
    sleep 0.1
  done
}
