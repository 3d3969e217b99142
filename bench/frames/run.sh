#!/usr/bin/env bash
# bench/frames: our HMAC-SHA1 against OpenSSL's (rates and ratio; target at 128 bytes: 0.5 or more)
# and frames per second through corald's receive path. $1: the release build dir.
set -euo pipefail
bin="$1/bench/frames/bench_frames"
out="$(mktemp)"
trap 'rm -f "$out" "$out.err"' EXIT
"$bin" --benchmark_min_time=0.3 --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>"$out.err" || { cat "$out.err" >&2; exit 1; }
/usr/bin/python3 - "$out" <<'PY'
import json, sys
b = {x["name"]: x for x in json.load(open(sys.argv[1]))["benchmarks"]}
rate = lambda n: b[n]["items_per_second"]
ok = True
for op in ("sign", "verify"):
    for size in (128, 1500):
        ours, ossl = rate("BM_ours_%s/%d" % (op, size)), rate("BM_openssl_%s/%d" % (op, size))
        ratio = ours / ossl
        print("hmac-sha1 %-6s %4d bytes: ours %10.0f/s  openssl %10.0f/s  ratio %.2f" % (op, size, ours, ossl, ratio))
        if size == 128 and ratio < 0.5:
            ok = False
print("receive path: %.0f reply fragments/s" % b["BM_receive_fragments"]["frames_per_s"])
print("target (ratio >= 0.5 at 128 bytes): %s" % ("met" if ok else "NOT met"))
PY
