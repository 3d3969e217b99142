#!/usr/bin/env bash
# The bounded parse of AWS answers (aws::ParseXml: a pass that counts nodes and nesting, then
# pugixml) against a plain pugixml parse of the same text, on a realistic answer, an answer of
# tiny elements at the node bound, and the 16 MiB answer of 4 million empty elements: median wall
# and CPU time of ROUNDS paired rounds (default 7, at least 5) and the peak memory of the parser's
# own allocations, as a multiple of the answer's bytes, with the load average at start and end.
# Pinned to BENCH_CPUS (default 4).
#   bench/aws_xml/run.sh <release build dir>
set -euo pipefail
exec taskset -c "${BENCH_CPUS:-4}" "${1:?build folder}/bench/aws_xml/aws_xml_bench" "${ROUNDS:-7}"
