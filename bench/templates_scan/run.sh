#!/usr/bin/env bash
# The folder scan (models::recipeCtrl::updateDBRecipeTemplateFiles) of a template of FILES
# (default 20,000) empty files in 50 folders on a private MariaDB: the first scan (every row
# inserted), a rescan with nothing changed (no row written) and one after 1% of the files were
# removed, beside the baseline: the same rows written the plainest fast way, prepared multi-row
# INSERTs of bare Connector/C with the IDs given, in one transaction, then read back. Paired
# runs (PAIRS, default 5: scan, baseline, ...), pinned to BENCH_CPUS (default 4-7); medians,
# CPU time per row, the load average at start and end. The scan also walks the folder on disk,
# which the baseline does not. Target: baseline / first scan >= 0.3.
# Needs a Release build with -DJORV_BENCH=ON:
#   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DJORV_BENCH=ON
#   cmake --build build/release --target templates_scan_bench
#   bench/templates_scan/run.sh build/release
set -euo pipefail
exec taskset -c "${BENCH_CPUS:-4-7}" "${1:?build folder}/bench/templates_scan/templates_scan_bench" \
  "${FILES:-20000}" "${PAIRS:-5}" 2> >(grep -v 'level=info' >&2)
