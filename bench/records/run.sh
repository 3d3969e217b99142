#!/usr/bin/env bash
# Insert, full-save update and (cluster, controller ID) lookup of 10,000 instance rows through
# the record layer and through bare Connector/C in paired runs (PAIRS, default 3), the process
# and its private MariaDB pinned to BENCH_CPUS (default 4-7); the migration of an existing full
# schema.
#   bench/records/run.sh <release build dir> [rows]
set -euo pipefail
# The record layer's information lines (the tables it creates) are left out of the output.
exec taskset -c "${BENCH_CPUS:-4-7}" "${1:?build folder}/bench/records/records_bench" "${2:-10000}" "${PAIRS:-3}" \
  2> >(grep -v 'level=info' >&2)
