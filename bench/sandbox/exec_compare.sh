#!/bin/sh
# Times `corvd exec` sessions of two builds in one run, turn about, each beside a daemon of its own
# (port 0, a HOME of its own):
#   exec_compare.sh BASELINE_CORVD CHANGED_CORVD [RUNS]
# Prints, per build, the median wall time of a session start and end (`corvd exec true` in a git
# project, with no terminal and with one), of a tool call's governance check through the session's door (100 checks on
# one connection, by curl inside the session), and of GET /api/health through the door on a new
# connection each (100, inside). door_bench times a new connection through the door beside one
# straight to the server's socket. Needs what `corvd exec` needs (bubblewrap,
# slirp4netns, user namespaces) and curl; run it in a network namespace of its own if port 0 is
# not private enough.
set -eu
[ $# -ge 2 ] || { echo "usage: exec_compare.sh BASELINE_CORVD CHANGED_CORVD [RUNS]" >&2; exit 2; }
runs=${3:-15}
work=$(mktemp -d /var/tmp/corvd-exec-compare-XXXXXX)
. "$(dirname "$0")/exec_timing.sh"

# start NAME PROGRAM: a daemon with a HOME of its own and a project beside it, a git repository
# with one commit.
start() {
  mkdir -p "$work/$1/home" "$work/$1/proj"
  echo '{}' > "$work/$1/proj/package.json"
  git -C "$work/$1/proj" init -q && git -C "$work/$1/proj" add -A &&
    git -C "$work/$1/proj" -c user.name=b -c user.email=b@example.com commit -qm init
  # The baseline's exec has no door of its own.
  if [ "$1" = baseline ]; then serve "$1" "$2"; else serve "$1" "$2" door.sock; fi
}

# session NAME PROGRAM terminal|plain COMMAND: the wall time of one session in nanoseconds.
session() {
  cd "$work/$1/proj"
  t0=$(now)
  if [ "$3" = terminal ]; then
    HOME="$work/$1/home" XDG_RUNTIME_DIR= script -qec "$2 exec $4" /dev/null > /dev/null 2>&1 < /dev/null
  else
    HOME="$work/$1/home" XDG_RUNTIME_DIR= "$2" exec sh -c "$4" > /dev/null 2>&1 < /dev/null
  fi
  echo $(($(now) - t0))
}

start baseline "$1"
start changed "$2"
checks=""
for i in $(seq 100); do checks="$checks http://corvd/api/tools-governance/check"; done
# The checks' own time, measured inside the session, without the session around them.
calls='t0=$(date +%s%N); curl -s -o /dev/null --unix-socket "$CORVD_SOCKET_PATH" -H "Content-Type: application/json" -d "{\"tool_name\":\"bash\",\"arguments\":\"{\\\"command\\\":\\\"ls\\\"}\",\"ruleset_id\":\"corvd-personal\"}"'"$checks"'; echo $(( ($(date +%s%N) - t0) / 100 )) > calls.ns'
healths=""
for i in $(seq 100); do healths="$healths http://corvd/api/health"; done
# A new connection for each: the server closes it after its answer.
fresh() { echo 't0=$(date +%s%N); curl -s -o /dev/null -H "Connection: close" --unix-socket '"$1"' '"$healths"'; echo $(( ($(date +%s%N) - t0) / 100 ))'; }
for i in $(seq "$runs"); do
  for b in baseline changed; do
    prog=$1
    [ $b = changed ] && prog=$2
    session $b "$prog" plain true >> "$work/$b.plain"
    session $b "$prog" terminal true >> "$work/$b.terminal"
    session $b "$prog" plain "$calls" > /dev/null
    cat "$work/$b/proj/calls.ns" >> "$work/$b.calls"
    session $b "$prog" plain "$(fresh '"$CORVD_SOCKET_PATH"') > fresh.ns" > /dev/null
    cat "$work/$b/proj/fresh.ns" >> "$work/$b.fresh"
  done
done
for b in baseline changed; do
  printf '%-9s session start %6.1f ms, with a terminal %6.1f ms; governance check through the door %6.1f us; new connection through the door %6.1f us\n' "$b" \
    "$(median < "$work/$b.plain" | awk '{ print $1 / 1e6 }')" \
    "$(median < "$work/$b.terminal" | awk '{ print $1 / 1e6 }')" \
    "$(median < "$work/$b.calls" | awk '{ print $1 / 1e3 }')" \
    "$(median < "$work/$b.fresh" | awk '{ print $1 / 1e3 }')"
done
