#!/usr/bin/env bash
# HTTP frame cost: jorv_api answering an unauthenticated GET (authentication's 401, no database)
# against nginx serving the same status, content type and body, both pinned to the same CPUs
# (SERVER_CPUS, default 0-3; nginx with one worker per CPU) and loaded by wrk on other CPUs
# (CLIENT_CPUS, default 4-11), once over keep-alive connections and once with "Connection: close"
# (the client asks, both servers close). Runs are paired (jorv_api, nginx, ...; PAIRS, at least and
# by default 5, of SECS seconds, default 5); prints what nginx does differently, the load average
# at start and end, median rates, CPU time per request of each server, the ratios (targets: 0.8
# with keep-alive, 0.7 with close) and jorv_api's resident memory.
#   bench/http_frame/run.sh <release build dir>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 "$HERE/run.py" "${1:?usage: run.sh <build dir>}"
