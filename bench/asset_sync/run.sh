#!/usr/bin/env bash
# One full asset sync (models::UpdateClusterAssets) of a simulated cluster with 50 nodes, 400
# storages and 2,000 cores on a private MariaDB that flushes its log at every commit: the first
# sync (every row inserted) and a second one with nothing changed, beside the baseline: the same
# rows written the plainest fast way, multi-row INSERTs (bare Connector/C prepared statements)
# in one transaction, then read back, in paired runs (PAIRS, default 5: sync, baseline, ...).
# The sync's ~170 controller calls are timed apart (sent again through the connector alone);
# the baseline makes none. The process, its MariaDB and the simulator are pinned to BENCH_CPUS
# (default 4-7). Targets: baseline / (first sync less its calls) >= 0.5, and the second sync
# writes no row (exit status 2 when it does). Prints the load average at start and end; the
# machine's other load moves single runs by a factor of two: read the medians of the pairs, and
# the CPU time per row beside them.
# Needs a Release build with -DJORV_BENCH=ON:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DJORV_BENCH=ON
#   cmake --build build/release --target asset_sync_bench
#   bench/asset_sync/run.sh build/release
set -euo pipefail
exec taskset -c "${BENCH_CPUS:-4-7}" "${1:?build folder}/bench/asset_sync/asset_sync_bench" "${PAIRS:-5}" \
  2> >(grep -v 'level=info' >&2)
