#!/bin/sh
# Runs a test program in network and PID namespaces of its own, with loopback up:
#   in_namespaces.sh root PROGRAM ARGS...   as the machine's real root (status 77, a skip, otherwise)
#   in_namespaces.sh user PROGRAM ARGS...   as user 1000 of a user namespace of its own
# Besides loopback the namespace has 10.203.0.1 on a veth pair of its own, an address outside
# any sandbox's network but not on loopback (CORVD_TEST_OUTSIDE_IP names it when it is there).
# Every port is open to every user of the namespace, so the ordinary user can serve port 53.
mode=$1
shift
net='ip link set lo up && { echo 0 > /proc/sys/net/ipv4/ip_unprivileged_port_start || true; } && { ip link add corvd-va type veth peer name corvd-vb && ip addr add 10.203.0.1/24 dev corvd-va && ip link set corvd-va up && ip link set corvd-vb up && export CORVD_TEST_OUTSIDE_IP=10.203.0.1 || true; }'
case "$mode" in
root)
  # Root of a user namespace is not the real one: its uid map does not start with "0 0".
  if [ "$(id -u)" != 0 ] || ! awk 'NR == 1 && $1 == 0 && $2 == 0 && $3 == 4294967295 { ok = 1 } END { exit !ok }' /proc/self/uid_map; then
    echo "needs the real root" >&2
    exit 77
  fi
  exec unshare -npf --mount-proc sh -c "$net"' && exec "$@"' sh "$@"
  ;;
user)
  exec unshare -rnpf --mount-proc sh -c "$net"' && exec unshare --user --map-user=1000 --map-group=1000 "$@"' sh "$@"
  ;;
esac
echo "usage: in_namespaces.sh root|user PROGRAM ARGS..." >&2
exit 2
