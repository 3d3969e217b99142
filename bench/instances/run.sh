#!/usr/bin/env bash
# 20,000 VMs in 100 resource groups (200 each, two interfaces each) on one simulated cluster.
# 1. The instance pull on a MariaDB that flushes its log at every commit: the time of the first
#    full pull (target <= 5 s) and of an unchanged second one (<= 2 s), the statements of each
#    (<= 20 per 1,000 VMs unchanged), and the rows the second one wrote (none is the target);
#    PULLS (default 5) pairs of both, the rows removed between them, and their medians.
# 2. GET /api/instances as the administrator against a server of the same stack (Beast,
#    Connector/C with numbers fetched as numbers, a writer of its own: RapidJSON's Writer over the
#    bound row buffers into reserved output, four prepared statements per request, the groups'
#    JSON read once at start) that answers with the same body bytes, which the driver checks. Both close the
#    connection after each answer, both are pinned to the same CPUs (SERVER_CPUS, default 0-3),
#    MariaDB (DB_CPUS, 4-7) and wrk (CLIENT_CPUS, 8-9) to others. Paired runs (PAIRS, default 5,
#    of SECS seconds, default 60) alone (one connection) and at 10 connections: median and p99
#    latency, rate, CPU time per request of each server and of MariaDB, the ratio (target >= 0.5), the median
#    alone (target <= 0.3 s) and at 10 (target <= 0.5 s), and the statements of one list.
# 3. 30 clients at once, one request each, on each server: all answered with the whole list, and
#    the server's peak resident memory (target under 512 MiB).
# The load average is printed at start and end. RG_COUNT and VMS_PER_RG (100, 200) change the size; a server past RSS_ABORT_MIB (4096) resident
# in the burst is stopped.
#   bench/instances/run.sh <release build dir>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 -u "$HERE/run.py" "${1:?usage: run.sh <build dir>}"
