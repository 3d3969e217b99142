"""Driver of the frame benchmark; see run.sh."""

import json
import os
import statistics
import subprocess
import sys
import tempfile

CPU = os.environ.get("BENCH_CPU", "4")
PAIRS = int(os.environ.get("PAIRS", "3"))
MIN_TIME = os.environ.get("MIN_TIME", "0.3")
TARGET = 0.5
SIZES = (128, 1500)
BASELINES = ("HmacCtx", "EvpMac")  # OpenSSL's two interfaces, each keyed once


def run(binary, pattern):
    """CPU nanoseconds per operation (and the counters) of the benchmarks matching pattern."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        p = subprocess.run(["taskset", "-c", CPU, binary, "--benchmark_filter=" + pattern,
                            "--benchmark_min_time=" + MIN_TIME, "--benchmark_out=" + out.name,
                            "--benchmark_out_format=json"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            sys.exit(p.stderr)
        return {b["name"]: b for b in json.load(open(out.name))["benchmarks"]}


def main():
    binary = os.path.join(sys.argv[1], "bench", "frames", "bench_frames")
    ours, ossl = [], []
    for _ in range(PAIRS):  # ours, OpenSSL, ours, OpenSSL, ...
        ours.append(run(binary, "^BM_ours_"))
        ossl.append(run(binary, "^BM_openssl_"))
    print("HMAC-SHA1 on CPU %s, %d pairs of runs; CPU ns per frame (median), frames/s from it" % (CPU, PAIRS))
    met = True
    for op in ("sign", "verify"):
        for size in SIZES:
            mine = "BM_ours_%s/%d" % (op, size)
            base = {v: "BM_openssl_%s<%s>/%d" % (op, v, size) for v in BASELINES}
            ns = statistics.median(r[mine]["cpu_time"] for r in ours)
            base_ns = {v: statistics.median(r[n]["cpu_time"] for r in ossl) for v, n in base.items()}
            # Against the faster OpenSSL interface of each pair.
            ratio = statistics.median(min(o[n]["cpu_time"] for n in base.values()) / a[mine]["cpu_time"]
                                      for a, o in zip(ours, ossl))
            met &= ratio >= TARGET
            print("  %-6s %4d bytes: ours %7.0f ns (%8.0f/s)  OpenSSL HMAC_CTX %7.0f ns, EVP_MAC %7.0f ns"
                  "  ratio %.2f" % (op, size, ns, 1e9 / ns, base_ns["HmacCtx"], base_ns["EvpMac"], ratio))
    print("target (ratio >= %.1f at %s bytes, sign and verify): %s"
          % (TARGET, " and ".join(map(str, SIZES)), "met" if met else "NOT met"))
    rx = run(binary, "^BM_receive_fragments$")["BM_receive_fragments"]
    print("receive path: %.0f reply fragments/s, %.0f CPU ns per fragment"
          % (rx["frames_per_s"], rx["cpu_time"] / 3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
