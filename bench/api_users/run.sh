#!/usr/bin/env bash
# GET /api/users (100 users stored, logged in as the administrator) under wrk with 64
# connections, against the same SELECT run through Connector/C with 64 threads.
# $1: the release build folder.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 "$HERE/run.py" "${1:?build folder}"
