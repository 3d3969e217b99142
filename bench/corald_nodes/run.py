"""Driver of the node-list benchmark; see run.sh."""

import http.client
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

import pairs  # noqa: E402

SERVER_CPU = os.environ.get("SERVER_CPU", "2")
CLIENT_CPUS = pairs.cpu_list(os.environ.get("CLIENT_CPUS", "8-11"))
NODES = int(os.environ.get("NODES", "100"))
PAIRS = int(os.environ.get("PAIRS", "5"))
SECS = int(os.environ.get("SECS", "5"))
CONNS = int(os.environ.get("CONNS", "8"))
BODY_SECS = os.environ.get("BODY_SECS", "1")
TARGET = 2000.0  # requests/s of the direct way at 100 nodes on one CPU
FLOOR_TARGET = 0.8  # static's CPU per request over direct's: the route's own work on top of the body
WAYS = ("tree", "direct", "static")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/zkNode")
    r = c.getresponse()
    body = r.read()
    headers = sorted((k, v) for k, v in r.getheaders() if k.lower() != "date")
    c.close()
    return r.status, headers, body


def start(binary, way, port):
    p = subprocess.Popen(["taskset", "-c", SERVER_CPU, binary, "serve", way, str(port), str(NODES)],
                         stderr=subprocess.PIPE, text=True)
    if p.stderr.readline().strip() != "ready":
        sys.exit("%s server did not start" % way)
    return p


def body_runs(binary):
    """CPU ns per list body and its size, tree and direct in turn."""
    out = {w: [] for w in ("tree", "direct")}
    size = None
    for _ in range(PAIRS):
        for w in out:
            r = subprocess.run(["taskset", "-c", SERVER_CPU, binary, "body", w, str(NODES), BODY_SECS],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
            ns, n = r.stderr.split()
            out[w].append(float(ns))
            size = int(n)
    return out, size


def minor_faults(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def run_once(side, pid, load):
    """One wrk run, with the server's minor page faults per request (an answer buffer that is
    given back to the system and faulted in again shows here); wrk that fails (it now and then
    exits 1 on a loaded machine) is run again once."""
    before = minor_faults(pid)
    try:
        r = side.run(load)
    except subprocess.CalledProcessError as e:
        print("  (%s: wrk exited %d, run again)" % (side.name, e.returncode))
        before = minor_faults(pid)
        r = side.run(load)
    r["faults_per_req"] = (minor_faults(pid) - before) / (r["requests"] or float("nan"))
    return r


def main():
    binary = os.path.join(os.path.abspath(sys.argv[1]), "bench", "corald_nodes", "bench_corald_nodes")
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    print("GET /zkNode at %d nodes; server on CPU %s, wrk on CPUs %s (%d connections, %d s a run), "
          "%d rounds of tree, direct, static" % (NODES, SERVER_CPU, ",".join(map(str, sorted(CLIENT_CPUS))),
                                                 CONNS, SECS, PAIRS))
    print("  tree:   the former way: the JSON tree of the views (an allocation and a formatted print per\n"
          "          field), dumped with indent 4, copied into the answer with a newline\n"
          "  direct: the daemon's route (api_cb), the list written in place into a kept block that\n"
          "          goes into the answer by reference\n"
          "  static: the same bytes made once and passed by reference (the floor: HTTP and the kernel)")

    body, size = body_runs(binary)
    t, d = statistics.median(body["tree"]), statistics.median(body["direct"])
    by_pair = statistics.median(a / b for a, b in zip(body["tree"], body["direct"]))
    print("list body alone (%d bytes), CPU per list, medians of %d pairs: tree %.0f us (%.2f us/node), "
          "direct %.1f us (%.3f us/node), tree/direct %.1f"
          % (size, PAIRS, t / 1e3, t / 1e3 / NODES, d / 1e3, d / 1e3 / NODES, by_pair))

    procs, sides, answers = [], {}, {}
    try:
        for w in WAYS:
            port = free_port()
            p = start(binary, w, port)
            procs.append(p)
            answers[w] = get(port)
            sides[w] = pairs.Side(w, "http://127.0.0.1:%d/zkNode" % port, lambda p=p: [p.pid])
        for w in WAYS[1:]:
            if answers[w] != answers["tree"]:
                sys.exit("the %s answer differs from the tree's: %r" % (w, answers[w][:2]))
        print("the three answers are the same: status %d, the same headers, %d body bytes"
              % (answers["tree"][0], len(answers["tree"][2])))
        load = pairs.Load(CLIENT_CPUS, 2, CONNS, SECS)
        runs = {w: [] for w in WAYS}
        for _ in range(PAIRS):
            for w in WAYS:
                runs[w].append(run_once(sides[w], procs[WAYS.index(w)].pid, load))
    finally:
        for p in procs:
            p.terminate()
            p.wait()

    print("HTTP (medians of %d rounds)" % PAIRS)
    for w in WAYS:
        print("  " + pairs.line(runs[w]) + "  %.2f minor faults/request" % pairs.med(runs[w], "faults_per_req"))
        bad = sum(r["non2xx"] + r["socket_errors"] for r in runs[w])
        if bad:
            print("    %s: %d failed answers or socket errors" % (w, bad))
    by_rate, by_cpu = pairs.ratios(runs["direct"], runs["tree"])
    print("  direct against tree: %.1fx by rate, %.1fx by CPU per request" % (by_rate, by_cpu))
    floor_rate, floor_cpu = pairs.ratios(runs["direct"], runs["static"])
    print("  direct against static: %.2f by rate, %.2f by CPU per request (target >= %.2f by CPU: %s)"
          % (floor_rate, floor_cpu, FLOOR_TARGET, "met" if floor_cpu >= FLOOR_TARGET else "NOT met"))
    rate = pairs.med(runs["direct"], "rate")
    print("target (direct >= %.0f requests/s at %d nodes on one CPU): %.0f, %s"
          % (TARGET, NODES, rate, "met" if rate >= TARGET else "NOT met"))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
