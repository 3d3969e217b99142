"""Driver of the frame benchmark; see run.sh."""

import json
import os
import statistics
import subprocess
import sys
import tempfile

CPU = os.environ.get("BENCH_CPU", "4")
PAIRS = int(os.environ.get("PAIRS", "5"))
MIN_TIME = os.environ.get("MIN_TIME", "0.3")
TARGET = 0.8
SIZES = (128, 1500)
BASELINES = ("HmacCtx", "EvpMac")  # OpenSSL's two interfaces, each keyed once
# OpenSSL's own CPU check with the SHA extension bit (CPUID leaf 7, EBX bit 29) masked off: its
# SHA-1 then runs on its fastest code without SHA instructions (SSSE3/AVX2).
NO_SHA = {"OPENSSL_ia32cap": "~0x0:~0x20000000"}


def run(binary, pattern, env=None):
    """CPU nanoseconds per operation (and the counters) of the benchmarks matching pattern."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        p = subprocess.run(["taskset", "-c", CPU, binary, "--benchmark_filter=" + pattern,
                            "--benchmark_min_time=" + MIN_TIME, "--benchmark_out=" + out.name,
                            "--benchmark_out_format=json"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           env=dict(os.environ, **(env or {})))
        if p.returncode != 0:
            sys.exit(p.stderr)
        return {b["name"]: b for b in json.load(open(out.name))["benchmarks"]}


def ns(runs, name):
    return statistics.median(r[name]["cpu_time"] for r in runs)


def ratio(ours, ossl, mine, bases):
    """Median over the pairs of the faster OpenSSL interface's time over ours."""
    return statistics.median(min(o[n]["cpu_time"] for n in bases) / a[mine]["cpu_time"]
                             for a, o in zip(ours, ossl))


def main():
    binary = os.path.join(sys.argv[1], "bench", "frames", "bench_frames")
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    sha_ni = "sha_ni" in open("/proc/cpuinfo").read()
    ours, ossl, ossl_plain = [], [], []
    for _ in range(PAIRS):  # ours, OpenSSL, OpenSSL without SHA instructions, ours, ...
        ours.append(run(binary, "^BM_ours_"))
        ossl.append(run(binary, "^BM_openssl_"))
        ossl_plain.append(run(binary, "^BM_openssl_", NO_SHA))
    print("HMAC-SHA1 on CPU %s (SHA instructions: %s), %d rounds of ours, OpenSSL, OpenSSL without SHA "
          "instructions; CPU ns per frame (medians), frames/s from it" % (CPU, "yes" if sha_ni else "no", PAIRS))
    print("  Both sides compute the key's inner and outer states once and hash only the frame per call;\n"
          "  ours zeroes the digest field in place and pads its last blocks itself, OpenSSL is re-initialised\n"
          "  from its keyed context (HMAC_CTX) or through EVP_MAC, and the frame is copied and zeroed\n"
          "  around its call. The ratio is against the faster OpenSSL interface of each pair.")
    met = True
    for op in ("sign", "verify"):
        for size in SIZES:
            bases = ["BM_openssl_%s<%s>/%d" % (op, v, size) for v in BASELINES]
            fast = "BM_ours_%s<SHA1_SHA_NI>/%d" % (op, size)
            plain = "BM_ours_%s<SHA1_PORTABLE>/%d" % (op, size)
            line = "  %-6s %4d B:" % (op, size)
            if sha_ni:
                r = ratio(ours, ossl, fast, bases)
                met &= r >= TARGET
                line += " SHA-NI ours %5.0f ns (%7.0f/s), OpenSSL %5.0f/%5.0f ns, ratio %.2f;" % (
                    ns(ours, fast), 1e9 / ns(ours, fast), ns(ossl, bases[0]), ns(ossl, bases[1]), r)
            r_plain = ratio(ours, ossl_plain, plain, bases)
            line += "  no SHA-NI ours %5.0f ns, OpenSSL %5.0f/%5.0f ns, ratio %.2f" % (
                ns(ours, plain), ns(ossl_plain, bases[0]), ns(ossl_plain, bases[1]), r_plain)
            if not sha_ni:
                met &= r_plain >= TARGET
            print(line)
    print("  (OpenSSL figures: HMAC_CTX/EVP_MAC)")
    print("target (ratio >= %.1f at %s bytes, sign and verify, %s): %s"
          % (TARGET, " and ".join(map(str, SIZES)), "both on SHA instructions" if sha_ni else "portable",
             "met" if met else "NOT met"))
    rx = run(binary, "^BM_receive_fragments$")["BM_receive_fragments"]
    print("receive path: %.0f reply fragments/s, %.0f CPU ns per fragment"
          % (rx["frames_per_s"], rx["cpu_time"] / 3))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
