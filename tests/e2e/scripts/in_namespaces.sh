#!/bin/sh
# Runs a test program in network and PID namespaces of its own, with loopback up:
#   in_namespaces.sh root PROGRAM ARGS...   as the machine's real root (status 77, a skip, otherwise)
#   in_namespaces.sh user PROGRAM ARGS...   as user 1000 of a user namespace of its own
mode=$1
shift
case "$mode" in
root)
  # Root of a user namespace is not the real one: its uid map does not start with "0 0".
  if [ "$(id -u)" != 0 ] || ! awk 'NR == 1 && $1 == 0 && $2 == 0 && $3 == 4294967295 { ok = 1 } END { exit !ok }' /proc/self/uid_map; then
    echo "needs the real root" >&2
    exit 77
  fi
  exec unshare -npf --mount-proc sh -c 'ip link set lo up && exec "$@"' sh "$@"
  ;;
user)
  exec unshare -rnpf --mount-proc sh -c 'ip link set lo up && exec unshare --user --map-user=1000 --map-group=1000 "$@"' sh "$@"
  ;;
esac
echo "usage: in_namespaces.sh root|user PROGRAM ARGS..." >&2
exit 2
