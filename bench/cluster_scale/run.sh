#!/usr/bin/env bash
# The scheduler at scale: CLUSTERS (default 1,000) simulated controllers, each with NODES (10)
# nodes, 2 storages and 8 cores per node, one resource group, one network, one flavor and VMS
# (100) VMs with an interface each, under one jorv_api with its own MariaDB (log flushed at
# every commit). The clusters are added to the database once the server's start-up is quiet,
# so the asset sync's periodic ticks (period 30 s, the default) make the rounds: the first
# inserts every row (ROUNDS, default 1, rounds each from the first tick after the previous one
# ended). Per round: its time from the tick to the last cluster's completion against the
# period, the clusters completed and skipped, the server's CPU, MariaDB's and the simulators',
# the statements per cluster (MariaDB's status counters), the controller calls per cluster,
# where one cluster's time goes between its calls and what the server's threads wait in. Then
# STEADY_SECS (120) of overlapping ticks: how often each cluster gets synced, and the same per
# sync. Over the whole run: the server's peak resident memory and peak thread count, MariaDB's
# peak connections. The other periodic jobs are set an hour apart
# so the rounds are the sync's alone. The simulators run SIM_PROCS (8) processes on SIM_CPUS
# (8-13), the server on SERVER_CPUS (0-3), MariaDB on DB_CPUS (4-7). PERF=1 records a profile
# of the server over the second round (perf report -i <printed path>). The load average is
# printed at start and end. Needs about ten minutes. Run by hand:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release && cmake --build build/release --target jorv_api
#   bench/cluster_scale/run.sh build/release
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 -u "$HERE/run.py" "${1:?usage: run.sh <build dir>}"
