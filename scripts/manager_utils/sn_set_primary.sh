#!/bin/sh
# Makes one node's storage VM the primary storage node during the bring-up of a cluster built on
# AWS:
#
#   ./sn_set_primary.sh <mac>      (the primary node's MAC as twelve hex digits)
#
# What the storage VM's console accepts for this is not known to this system (it knows its log-in
# prompt, "root" and "reboot" only), so this script cannot do the work. A site whose storage-node
# image needs it replaces this file in scripts_path/data/manager_utils/ with its own script.
# The bring-up logs this failure and goes on.
echo "sn_set_primary.sh: making a storage node primary is not provided here: put the site's own" \
  "sn_set_primary.sh into scripts_path/data/manager_utils/ (node ${1:-none})" >&2
exit 1
