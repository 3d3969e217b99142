#!/usr/bin/env bash
# bench/frames: our HMAC-SHA1 (key states computed once) against OpenSSL's with its key set-up
# done once too (a keyed HMAC_CTX re-initialised without key, and EVP_MAC the same way), at 128
# and 1,500 bytes, signing and verifying, on one pinned CPU (BENCH_CPU, default 4) in paired
# runs (PAIRS, default 3). Prints CPU time per frame, the ratio against the faster OpenSSL
# interface (target 0.5 or more) and frames per second through corald's receive path.
#   bench/frames/run.sh <release build dir>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 "$HERE/run.py" "${1:?usage: run.sh <build dir>}"
