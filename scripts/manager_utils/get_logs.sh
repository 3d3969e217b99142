#!/bin/sh
# Collects one node's logs through rawctl into logs/<mac>/ beside this script: the hypervisor's
# log and the consoles of its storage VM (domain 1) and, on the primary, its controller
# (domain 2), one file each, named by the time of the collection.
#
#   ./get_logs.sh <mac>      (the node's MAC as twelve hex digits, as in manager_conf.json)
#
# Exit status 0 when every part was collected, 1 otherwise (each failure is said on stderr).
set -u
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "get_logs.sh: $*" >&2; exit 1; }

[ $# -eq 1 ] || fail "usage: get_logs.sh <mac> (twelve hex digits)"
mac=$1
case "$mac" in
  *[!0-9A-Fa-f]*) fail "not a MAC of twelve hex digits: $mac" ;;
esac
[ ${#mac} -eq 12 ] || fail "not a MAC of twelve hex digits: $mac"
[ -x "$here/rawctl" ] || fail "$here/rawctl is missing or not executable"
[ -r "$here/corald.conf" ] || fail "$here/corald.conf is missing"

# rawctl takes only three keys of the daemon's file: it gets a copy of those, readable by this
# user only and removed at the end.
umask 077
conf=$(mktemp "$here/.get_logs-XXXXXX.conf") || fail "cannot make a temporary file in $here"
trap 'rm -f "$conf"' EXIT
grep -E '^[[:blank:]]*(bind_interface|channel_id|hmac_key)[[:blank:]]*=' "$here/corald.conf" >"$conf"
grep -q 'hmac_key' "$conf" || fail "$here/corald.conf sets no hmac_key"

out="$here/logs/$mac"
mkdir -p "$out" || fail "cannot make $out"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
rc=0
collect() { # name, rawctl command...
  name=$1
  shift
  if "$here/rawctl" --config "$conf" --eoip --zkmac "$mac" "$@" >"$out/$name-$stamp.log" 2>&1; then
    echo "get_logs.sh: $mac: $name collected in $out/$name-$stamp.log" >&2
  else
    echo "get_logs.sh: $mac: $name failed (rawctl status $?), see $out/$name-$stamp.log" >&2
    rc=1
  fi
}
collect hypervisor --dmesg
collect storage-vm --zkcons-read -d 1
collect controller --zkcons-read -d 2
exit $rc
