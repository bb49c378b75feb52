#!/bin/sh
# Times a `corvd exec true` session's start and end of two builds in one run, turn about, each
# beside a daemon of its own (port 0, a HOME of its own), in three projects: one of one file; one
# the size of a real one, a git repository with submodules recorded (so the start asks git of it),
# 400 folders of sources, a node_modules of 2000 folders, a vendored clone and a bare repository
# with its objects (walked now, for what else lies below a git folder); and one of 65,000 files,
# 15,000 of sources and a pnpm-style node_modules/.pnpm of 50,000 files linked to a store outside
# the project:
#   exec_walk_compare.sh BASELINE_CORVD CHANGED_CORVD [RUNS]
# Prints, per build and project, the median wall time of a whole session, and in the real-size
# project of the walk at its end as exec reports nothing of it: the session of an agent that makes
# a repository (set aside at the end) beside one that makes nothing. Needs what `corvd exec` needs
# (bubblewrap, slirp4netns, user namespaces); run it in a network namespace of its own if port 0 is
# not private enough.
set -eu
[ $# -ge 2 ] || { echo "usage: exec_walk_compare.sh BASELINE_CORVD CHANGED_CORVD [RUNS]" >&2; exit 2; }
runs=${3:-11}
work=$(mktemp -d /var/tmp/corvd-exec-walk-XXXXXX)
. "$(dirname "$0")/exec_timing.sh"

g() { git -c user.name=b -c user.email=b@example.com "$@"; }

# project DIR: the project described above.
project() {
  mkdir -p "$1"
  echo '{}' > "$1/package.json"
  for i in $(seq 400); do mkdir -p "$1/src/m$i" && echo "x$i" > "$1/src/m$i/a.c"; done
  for i in $(seq 2000); do mkdir -p "$1/node_modules/p$((i % 50))/d$i"; done
  g init -q "$1/vendor/lib" && g -C "$1/vendor/lib" commit -q --allow-empty -m v
  g init -q --bare "$1/store.git"
  g -C "$1" init -q && touch "$1/.gitmodules" && printf '/node_modules/\n/vendor/\n/store.git/\n' > "$1/.gitignore" &&
    g -C "$1" add -A && g -C "$1" commit -qm init && g -C "$1" push -q store.git HEAD:refs/heads/main
}

# one DIR: a project of one file.
one() {
  mkdir -p "$1"
  echo '{}' > "$1/package.json"
}

# large DIR STORE: 15,000 files of sources and 50,000 in node_modules/.pnpm, linked to STORE.
large() {
  mkdir -p "$1" "$2"
  echo '{}' > "$1/package.json"
  for d in $(seq 300); do
    mkdir -p "$1/src/m$d"
    for f in $(seq 50); do echo "x$f" > "$1/src/m$d/f$f.js"; done
  done
  for k in $(seq 1000); do
    mkdir -p "$2/pkg$k@1.0.0/node_modules/pkg$k"
    for f in $(seq 50); do echo "module.exports = $f" > "$2/pkg$k@1.0.0/node_modules/pkg$k/f$f.js"; done
  done
  mkdir -p "$1/node_modules"
  cp -al "$2" "$1/node_modules/.pnpm"
}

# start NAME PROGRAM: a daemon with a HOME of its own and the projects beside it.
start() {
  one "$work/$1/one"
  project "$work/$1/proj"
  large "$work/$1/large" "$work/$1/home/.local/share/pnpm/store"
  serve "$1" "$2"
}

# session NAME PROGRAM PROJECT COMMAND: the wall time of one session in nanoseconds.
session() {
  cd "$work/$1/$3"
  t0=$(now)
  HOME="$work/$1/home" XDG_RUNTIME_DIR= "$2" exec sh -c "$4" > /dev/null 2>&1 < /dev/null
  echo $(($(now) - t0))
}

start baseline "$1"
start changed "$2"
for i in $(seq "$runs"); do
  for b in baseline changed; do
    prog=$1
    [ $b = changed ] && prog=$2
    session $b "$prog" one true >> "$work/$b.one"
    session $b "$prog" proj true >> "$work/$b.plain"
    session $b "$prog" proj "git init -q made" >> "$work/$b.made"
    session $b "$prog" large true >> "$work/$b.large"
    # What the earlier build left in the project is taken away for the next turn.
    rm -rf "$work/$b/proj/made" "$work/$b/home/.corvd/set-aside"
  done
done
ms() { median < "$1" | awk '{ print $1 / 1e6 }'; }
for b in baseline changed; do
  printf '%-9s one file %7.1f ms; real size %7.1f ms, with a repository made and set aside %7.1f ms; 65,000 files %7.1f ms\n' \
    "$b" "$(ms "$work/$b.one")" "$(ms "$work/$b.plain")" "$(ms "$work/$b.made")" "$(ms "$work/$b.large")"
done
