#!/usr/bin/env bash
# Insert, full-save update and (cluster, controller ID) lookup of 10,000 instance rows through
# the record layer and through bare Connector/C; the migration of an existing full schema.
# $1: the release build folder.
set -euo pipefail
exec "${1:?build folder}/bench/records/records_bench" "${2:-10000}"
