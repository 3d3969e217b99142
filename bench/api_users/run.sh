#!/usr/bin/env bash
# GET /api/users logged in as the administrator, with 10, 1,000 and 10,000 users stored (SIZES),
# against a server of the same transport (Beast, Connector/C) whose JSON is written by another
# writer (RapidJSON, straight from the fetched columns) and that answers the same query with the
# same body bytes, which the driver checks. Both close the
# connection after each answer; both servers are pinned to the same CPUs (SERVER_CPUS, default
# 0-3), MariaDB (DB_CPUS, 8-11) and wrk (CLIENT_CPUS, 4-7) to others. Paired runs (PAIRS, default
# 5, of SECS seconds, default 5); prints the load average at start and end, median rates, CPU
# time per request and per row of each server, and the ratios (targets by CPU: >= 0.8 at 10
# users, >= 1.0 at 1,000 and 10,000).
#   bench/api_users/run.sh <release build dir>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 "$HERE/run.py" "${1:?usage: run.sh <build dir>}"
