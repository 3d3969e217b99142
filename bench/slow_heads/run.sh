#!/usr/bin/env bash
# Memory of unfinished request heads: HEADS connections (default 400, from four loopback
# addresses) each send a head of 900 KiB and stop before its end, first to jorv_api, then to nginx
# (one worker, large_client_header_buffers 4 1m: room for the same heads). Prints each server's
# resident memory before, while the heads are held, and SETTLE seconds (default 5) after they
# closed, how many heads each answered at once (jorv_api: 503 past its room for heads) and its CPU
# time per head, in ROUNDS (default 5) paired rounds, with the load average at start and end.
#   bench/slow_heads/run.sh <release build dir>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 "$HERE/run.py" "${1:?usage: run.sh <build dir>}"
