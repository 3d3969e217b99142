#!/usr/bin/env bash
# One full asset sync (models::UpdateClusterAssets) of a simulated cluster with 50 nodes, 400
# storages and 2,000 cores on a private MariaDB: the first sync (every row inserted) and a second
# one with nothing changed, beside the same rows inserted with bare Connector/C prepared
# statements in as many transactions as the sync used, then read back, in paired runs (PAIRS,
# default 3: sync, baseline, sync, baseline, ...). The process, its MariaDB and the simulator are
# pinned to BENCH_CPUS (default 4-7). Targets: baseline / first sync >= 0.5, and the second
# sync writes no row (exit status 2 when it does). Beside the rows, a sync makes ~170 controller
# calls; the simulator (Python) answers each in a few tenths of a millisecond, a second sync
# with nothing to write is about that and its reads. The machine's other load moves single
# runs by a factor of two: read the medians of the pairs, and the CPU time per row beside them.
# Needs a Release build with -DJORV_BENCH=ON:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DJORV_BENCH=ON
#   cmake --build build/release --target asset_sync_bench
#   bench/asset_sync/run.sh build/release
set -euo pipefail
exec taskset -c "${BENCH_CPUS:-4-7}" "${1:?build folder}/bench/asset_sync/asset_sync_bench" "${PAIRS:-3}" \
  2> >(grep -v 'level=info' >&2)
