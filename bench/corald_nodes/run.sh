#!/usr/bin/env bash
# bench/corald_nodes: corald's GET /zkNode at NODES nodes (default 100, about 51 KB of list) with
# the list written in place (the daemon's route) against the JSON tree it replaced (the views
# into a tree, dumped and copied) and against the same bytes served from memory (the floor of
# the HTTP server). The three servers run on one pinned CPU (SERVER_CPU, default 2), wrk on
# others (CLIENT_CPUS, default 8-11); PAIRS rounds (default 5) of SECS seconds (default 5) in
# turn. Prints the CPU per list body alone, requests/s and CPU per request of each, the ratios,
# the load average at start and end; targets: 2,000 requests/s or more at 100 nodes, and the
# static floor's CPU per request at least 0.8 of the route's (every answer carries
# "Connection: close", as the route's do).
#   bench/corald_nodes/run.sh <release build dir>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 "$HERE/run.py" "${1:?usage: run.sh <build dir>}"
