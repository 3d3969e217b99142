#!/bin/sh
# Installs the files the server copies to the manager VM of every cluster it builds on AWS into
# <scripts_path>/data/manager_utils/: the built rawctl and corald, add_dk.py and get_logs.sh
# (always replaced), and corald.conf, format_sn.sh and sn_set_primary.sh (the site's own: only
# installed where missing, so the operator's frame key and a site's scripts are kept).
#
#   scripts/manager_utils/install.sh <build dir> <scripts_path>
#
# <build dir> holds corald/corald and rawctl/rawctl (./dev build makes build/release).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: install.sh <build dir> <scripts_path>" >&2; exit 2; }
build=$1
dest=$2/data/manager_utils

for p in corald/corald rawctl/rawctl; do
  [ -x "$build/$p" ] || { echo "install.sh: $build/$p is missing: build it first" >&2; exit 1; }
done
mkdir -p "$dest"
install -m 0755 "$build/corald/corald" "$dest/corald"
install -m 0755 "$build/rawctl/rawctl" "$dest/rawctl"
install -m 0755 "$here/add_dk.py" "$dest/add_dk.py"
install -m 0755 "$here/get_logs.sh" "$dest/get_logs.sh"
for f in format_sn.sh sn_set_primary.sh; do
  [ -e "$dest/$f" ] || install -m 0755 "$here/$f" "$dest/$f"
done
# The frame key lives in this file: readable by its owner only.
[ -e "$dest/corald.conf" ] || install -m 0600 "$here/corald.conf" "$dest/corald.conf"
if grep -Eq '^[[:blank:]]*hmac_key[[:blank:]]*=[[:blank:]]*("")?[[:blank:]]*$' "$dest/corald.conf" ||
   ! grep -Eq '^[[:blank:]]*hmac_key[[:blank:]]*=' "$dest/corald.conf"; then
  echo "install.sh: set hmac_key in $dest/corald.conf to the frame key of the nodes' images" \
    "before building a cluster on AWS" >&2
fi
echo "installed the manager VM files in $dest"
