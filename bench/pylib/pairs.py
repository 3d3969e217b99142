"""What the HTTP benchmarks share: CPU sets, wrk runs, the CPU time a server spent on them, and
paired runs reported as medians.

A run is one wrk load against one server. The server's CPU time over the run is read from
/proc/<pid>/stat (utime + stime of the process and of its child processes, as nginx's workers
are children of its master) before and after; divided by the requests wrk completed, it gives
CPU time per request, which holds still on a shared machine when the rates swing.

    ours = Side("jorv_api", url, lambda: [pid])
    base = Side("nginx", url2, lambda: [master] + children(master))
    a, b = paired(ours, base, Load(cpus, threads, connections, seconds), pairs=3)
    report("keep-alive:", a, b, target=0.7)
"""

import contextlib
import os
import re
import statistics
import subprocess

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_list(text):
    """"0-3,8" -> {0, 1, 2, 3, 8}."""
    out = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


@contextlib.contextmanager
def pinned(cpus):
    """Runs the block on `cpus`: processes started inside inherit the set."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def children(pid):
    """The processes whose parent is `pid`."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(name))
    return out


def cpu_seconds(pids):
    """utime + stime of the processes (all their threads), in seconds."""
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # fields[0] is the state (field 3 of stat); utime and stime are fields 14 and 15.
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


class Load:
    """One wrk invocation's shape."""

    def __init__(self, cpus, threads, connections, seconds, headers=()):
        self.cpus = cpus
        self.threads = threads
        self.connections = connections
        self.seconds = seconds
        self.headers = list(headers)

    def command(self, url):
        cmd = ["taskset", "-c", ",".join(map(str, sorted(self.cpus))), "wrk", "-t", str(self.threads),
               "-c", str(self.connections), "-d", "%ds" % self.seconds, "--latency"]
        for h in self.headers:
            cmd += ["-H", h]
        return cmd + [url]


def parse_wrk(out):
    """requests, rate, p99 (ms), non-2xx/3xx answers and socket errors of a wrk report."""
    def unit_ms(value, unit):
        return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = unit_ms(m.group(1), m.group(2)) if m else float("nan")
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {
        "requests": requests,
        "rate": rate,
        "p99_ms": p99,
        "non2xx": int(bad.group(1)) if bad else 0,
        "socket_errors": sum(int(x) for x in errs.groups()) if errs else 0,
    }


class Side:
    """A server under load: its name, the URL wrk asks, and the processes whose CPU time counts.
    `others` names further processes (a database both sides use) whose CPU time per request is
    printed beside, so that a difference in the work they were given shows."""

    def __init__(self, name, url, pids, others=None):
        self.name = name
        self.url = url
        self.pids = pids  # functions, so that processes started late are counted
        self.others = others or {}

    def run(self, load):
        groups = {"": self.pids()}
        groups.update({k: f() for k, f in self.others.items()})
        before = {k: cpu_seconds(p) for k, p in groups.items()}
        out = subprocess.run(load.command(self.url), capture_output=True, text=True, check=True).stdout
        after = {k: cpu_seconds(p) for k, p in groups.items()}
        r = parse_wrk(out)
        r["name"] = self.name
        n = r["requests"] or float("nan")
        r["cpu_s"] = after[""] - before[""]
        r["cpu_us_per_req"] = 1e6 * r["cpu_s"] / n
        r["others"] = {k: 1e6 * (after[k] - before[k]) / n for k in self.others}
        return r


def paired(a, b, load, pairs):
    """Runs a, b, a, b ... `pairs` times each; returns the two lists of run figures."""
    ra, rb = [], []
    for _ in range(pairs):
        ra.append(a.run(load))
        rb.append(b.run(load))
    return ra, rb


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def line(runs, rows=None):
    name = runs[0]["name"]
    cpu = med(runs, "cpu_us_per_req")
    per_row = "  %6.2f us CPU/row" % (cpu / rows) if rows else ""
    others = "".join("  %s %.1f us CPU/request" % (k, statistics.median(r["others"][k] for r in runs))
                     for k in runs[0]["others"])
    return ("%-10s %10.1f requests/s  %9.1f us CPU/request%s  p99 %8.2f ms%s  (rates %s)"
            % (name, med(runs, "rate"), cpu, per_row, med(runs, "p99_ms"), others,
               " ".join("%.0f" % r["rate"] for r in runs)))


def ratios(ours, base):
    """Median over the pairs of ours/base by rate, and base/ours by CPU time per request."""
    by_rate = statistics.median(a["rate"] / b["rate"] for a, b in zip(ours, base))
    by_cpu = statistics.median(b["cpu_us_per_req"] / a["cpu_us_per_req"] for a, b in zip(ours, base))
    return by_rate, by_cpu


def report(title, ours, base, target, rows=None):
    """Prints both sides (medians; with rows, CPU time per row too) and the two ratios, each
    against the target: the rate is what the target names, CPU time per request is the figure
    that holds when the machine is busy or something both sides share (a database, the client)
    sets the pace. Returns True when the rate ratio meets the target."""
    by_rate, by_cpu = ratios(ours, base)
    print("%s (medians of %d pairs)" % (title, len(ours)))
    print("  " + line(ours, rows))
    print("  " + line(base, rows))
    verdict = lambda r: "met" if r >= target else "NOT met"
    print("  ratio by rate %.3f (%s), by CPU per request %.3f (%s); target >= %.2f"
          % (by_rate, verdict(by_rate), by_cpu, verdict(by_cpu), target))
    return by_rate >= target
