#!/usr/bin/env bash
# bench/frames: our HMAC-SHA1 (key states computed once) against OpenSSL's with its key set-up
# done once too (a keyed HMAC_CTX re-initialised without key, and EVP_MAC the same way), at 128
# and 1,500 bytes, signing and verifying, on one pinned CPU (BENCH_CPU, default 4) in rounds
# (PAIRS, default 5) of ours, OpenSSL, and OpenSSL with its SHA instructions masked off
# (OPENSSL_ia32cap). Ours runs on the CPU's SHA instructions against the first and on the
# portable code against the second. Prints CPU time per frame, the ratios against the faster
# OpenSSL interface (target 0.8 or more with SHA instructions), frames per second through
# corald's receive path, and the load average at start and end.
#   bench/frames/run.sh <release build dir>
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 "$HERE/run.py" "${1:?usage: run.sh <build dir>}"
