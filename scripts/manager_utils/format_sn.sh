#!/bin/sh
# Formats the storage of one node's storage VM during the bring-up of a cluster built on AWS:
#
#   ./format_sn.sh <mac>      (the node's MAC as twelve hex digits)
#
# What the storage VM's console accepts for this is not known to this system (it knows its log-in
# prompt, "root" and "reboot" only), so this script cannot do the work. A site whose storage-node
# image needs it replaces this file in scripts_path/data/manager_utils/ with its own script.
# The bring-up logs this failure and goes on.
echo "format_sn.sh: formatting a storage node is not provided here: put the site's own" \
  "format_sn.sh into scripts_path/data/manager_utils/ (node ${1:-none})" >&2
exit 1
