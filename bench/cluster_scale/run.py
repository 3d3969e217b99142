"""Driver of the cluster scale benchmark; see run.sh."""

import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_DIR = os.path.join(HERE, "..", "..", "tests", "sim")
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "pylib"))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

import pairs  # noqa: E402
from accounts import ACCOUNTS_CONFIG, wait_admin  # noqa: E402
from jorv import JorvServer  # noqa: E402
from mariadb import DATABASE, MariaDB  # noqa: E402

CLUSTERS = int(os.environ.get("CLUSTERS", "1000"))
NODES = int(os.environ.get("NODES", "10"))
VMS = int(os.environ.get("VMS", "100"))
STORAGES, CORES = 2, 8  # per node
ROUNDS = int(os.environ.get("ROUNDS", "1"))
# After the rounds, the syncs of every tick over this many seconds: how often each cluster is
# synced once the rounds overlap (a cluster whose sync is running is skipped, so a slow round
# makes the next ticks sync only the clusters that are done).
STEADY_SECS = int(os.environ.get("STEADY_SECS", "120"))
PERIOD = int(os.environ.get("PERIOD", "30"))
SIM_PROCS = int(os.environ.get("SIM_PROCS", "8"))
SERVER_CPUS = pairs.cpu_list(os.environ.get("SERVER_CPUS", "0-3"))
DB_CPUS = pairs.cpu_list(os.environ.get("DB_CPUS", "4-7"))
SIM_CPUS = pairs.cpu_list(os.environ.get("SIM_CPUS", "8-13"))
BUFFER_POOL_MIB = int(os.environ.get("BUFFER_POOL_MIB", "1024"))
PERF = os.environ.get("PERF") == "1"
# A round that has not ended after this many periods is reported as it stands.
ROUND_LIMIT = int(os.environ.get("ROUND_LIMIT_PERIODS", "10")) * PERIOD
SIM_USER, SIM_PASSWORD = "admin", "sim-password-1"
QUIET = {"clusters_health_status_period_seconds": 3600, "templates_sync_period_seconds": 3600,
         "update_stats_sync_seconds": 3600, "update_jorv_health_resources_seconds": 3600,
         "update_jorv_health_services_seconds": 3600}
COUNTERS = ("Questions", "Com_select", "Com_insert", "Com_update", "Com_delete", "Com_commit", "Com_begin",
            "Com_stmt_prepare", "Com_stmt_execute", "Innodb_data_fsyncs", "Max_used_connections",
            "Connection_errors_max_connections", "Aborted_connects")


def controller_state(c):
    """The controller of cluster `c`: its nodes with storages and cores, a group, its VMs."""
    nodes, storages, cores = [], {}, []
    for i in range(NODES):
        nid, group = "n-%d-%d" % (c, i), "zkg-%d-%d" % (c, i)
        nodes.append({"id": nid, "blade_id": i, "chassis_id": "ch-%d" % c, "total_cores": CORES, "cluster_id": 0,
                      "used_cores": 0, "total_memory": 65536, "avail_memory": 60000, "zkgroup_id": group,
                      "Storages": [], "IsReserved": False, "vms": VMS // NODES, "type": "primary" if i == 0 else
                      "secondary", "state": "ready", "virtual_memory": 4096, "committed_memory": 0,
                      "committed_vcpus": 0, "virtual_cores": 2 * CORES, "reserved_cores": 0,
                      "zelkova_version": "1.0.0", "mac_address": "02:00:00:%02x:%02x:%02x" % (c >> 8, c & 255, i),
                      "quenlor_ip": "10.%d.%d.%d" % (c >> 8, c & 255, 10 + i), "contains_controller": i == 0})
        storages[group] = [{"id": "st-%d-%d-%d" % (c, i, s), "total_mb": 100000, "used_mb": 1000 + s,
                            "state": "ready"} for s in range(STORAGES)]
        cores += [{"id": "core-%d-%d-%d" % (c, i, k), "number": k, "socket_id": "0", "node_id": nid,
                   "zkgroup_id": group, "resource_group_id": 1} for k in range(CORES)]
    group = {"id": 1, "name": "rg-%d" % c, "description": "", "cores": [x["id"] for x in cores],
             "virtual_cores": 2 * CORES * NODES, "real_cores": CORES * NODES, "network_ids": [51],
             "datastores": [], "disk_ids": [], "pcidevs_ids": [], "pltdevs_ids": [], "avail_memory": 1 << 20,
             "total_memory": 1 << 20, "total_storage_mb": 0, "avail_storage_mb": 0,
             "fault_tolerance": {"is_enabled": False, "unit": "", "max_failures": 0, "automated_failover": False},
             "core_usage": 0, "cpu_overcommit": 1, "is_storage_latency_optimized": False,
             "is_cpu_pinning_enabled": False}
    vms = []
    for q in range(1, VMS + 1):
        nic = {"id": q, "name": "eth0", "network_id": 51, "ip": "10.1.%d.%d" % (q // 256, q % 256),
               "mac": "02:01:%02x:%02x:%02x:%02x" % (c >> 8, c & 255, q >> 8, q & 255), "associated_ip": "",
               "can_be_associated": False}
        vms.append({"name": "vm%d" % q, "id": q, "uuid": "u-%d-%d" % (c, q), "resource_group_id": 1,
                    "node": "n-%d-%d" % (c, q % NODES), "state": "ACTIVE", "flavor_id": 31, "networks": [nic],
                    "pci_devs": [], "plt_devs": [], "has_cloudinit": False, "vm_memory_mb": 2048, "vm_cpus": 2,
                    "root_disk_gb": 20, "hostname": "vm%d.example" % q})
    return {"nodes": nodes, "storages": storages, "cores": cores, "resource_groups": [group], "instances": vms,
            "instance_transition_delay": 0,
            "networks": [{"id": 51, "name": "lan", "state": "enabled", "vnet_id": "51",
                          "subnet": {"cidr": "10.1.0.0/16"}}],
            "flavors": [{"id": 31, "name": "small", "root_disk_gb": 20, "extra_disk_1_gb": 0, "extra_disk_2_gb": 0,
                         "memory_mb": 2048, "vcpus": 2}]}


def control(port, method, what, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, "/_sim/" + what, body=json.dumps(body) if body is not None else None,
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status // 100 != 2:
        sys.exit("simulator on %d: %s %s: %d" % (port, method, what, r.status))
    return json.loads(data) if data else None


def start_sims(work):
    """SIM_PROCS processes sharing the CLUSTERS controllers, their standard error in `work`;
    returns (processes, ports)."""
    procs, ports = [], []
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SIM_DIR))
    with pairs.pinned(SIM_CPUS):
        for k in range(SIM_PROCS):
            n = CLUSTERS // SIM_PROCS + (1 if k < CLUSTERS % SIM_PROCS else 0)
            if n == 0:
                continue
            with open(os.path.join(work, "sim-%d.stderr" % k), "w") as err:
                p = subprocess.Popen(["/usr/bin/python3", "-m", "quenlor", "--count", str(n), "--username",
                                      SIM_USER, "--password", SIM_PASSWORD], stdout=subprocess.PIPE, stderr=err,
                                     text=True, env=env)
            procs.append(p)
            for _ in range(n):
                line = p.stdout.readline()
                if not line.startswith("PORT "):
                    sys.exit("a simulator did not start: %r" % line)
                ports.append(int(line.split()[1]))
    return procs, ports


def status(db):
    rows = db.sql("SHOW GLOBAL STATUS WHERE Variable_name IN (%s)" % ",".join("'%s'" % n for n in COUNTERS))
    return {k: int(v) for k, v in rows}


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    get = lambda k: int(re.search(r"^%s:\s+(\d+)" % k, text, re.M).group(1))  # noqa: E731
    return get("VmRSS") * 1024, get("VmHWM") * 1024, get("Threads")


class Sampler(threading.Thread):
    """The server's resident memory and threads every 50 ms; keeps the highest of each. Every
    0.5 s also what its threads wait in (the kernel's wait channel: a lock is a futex wait, a
    socket read a poll), summed per channel, for where a round's time goes off the CPU."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.rss, self.threads, self.stop = pid, 0, 0, threading.Event()
        self.waits, self.samples = {}, 0

    def waits_now(self):
        out = {}
        for t in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/wchan" % (self.pid, t)) as f:
                    w = f.read().strip() or "running"
            except OSError:
                continue
            out[w] = out.get(w, 0) + 1
        return out

    def take(self):
        """The mean threads per wait channel since the last call."""
        out = {k: v / max(1, self.samples) for k, v in self.waits.items()}
        self.waits, self.samples = {}, 0
        return out

    def run(self):
        n = 0
        while not self.stop.is_set():
            try:
                rss, _, threads = proc_status(self.pid)
                self.rss, self.threads = max(self.rss, rss), max(self.threads, threads)
                if n % 10 == 0:
                    for k, v in self.waits_now().items():
                        self.waits[k] = self.waits.get(k, 0) + v
                    self.samples += 1
            except (OSError, AttributeError):
                pass
            n += 1
            time.sleep(0.05)


class LogWatch:
    """Follows the server's log: the asset sync's ticks and each cluster's completion, with the
    time this process saw them (read every 50 ms; the log's own stamps are whole seconds)."""

    TICK = re.compile(r"Cron job Clusters Sync \(every %ds\)" % PERIOD)
    DONE = re.compile(r"### Completed running the update cluster assets for the Cluster ID: (\d+)")
    SKIP = re.compile(r"Already updating cluster assets for cluster ID: (\d+)")
    REQ = re.compile(r"(sched-sync-[0-9a-f-]{36})")

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, ""
        self.ticks = []   # (time, request ID)
        self.done = {}    # request ID -> [(time, cluster ID)]
        self.skipped = {}  # request ID -> count
        self.errors = 0   # lines at level error

    def poll(self):
        with open(self.path, errors="replace") as f:
            f.seek(self.offset)
            chunk = f.read()
            self.offset = f.tell()
        now = time.monotonic()
        text = self.rest + chunk
        lines = text.split("\n")
        self.rest = lines.pop()
        for line in lines:
            if "level=error" in line:
                self.errors += 1
            if self.TICK.search(line):
                r = self.REQ.search(line)
                if r:
                    self.ticks.append((now, r.group(1)))
                continue
            m = self.DONE.search(line)
            if m:
                r = self.REQ.search(line)
                self.done.setdefault(r.group(1) if r else "", []).append((now, int(m.group(1))))
                continue
            m = self.SKIP.search(line)
            if m:
                r = self.REQ.search(line)
                key = r.group(1) if r else ""
                self.skipped[key] = self.skipped.get(key, 0) + 1


ID_SEGMENT = re.compile(r"/(?=[^/]*\d)[^/]+")


def calls_per_cluster(ports):
    """Controller calls per cluster since the last call of this, from a sample of the
    controllers, with the span of each one's calls and the time before each call (by path, IDs
    taken out) summed over the sample: a call that comes late waited for something before it."""
    sample = set(ports[:: max(1, len(ports) // 20)])
    n, spans, before = 0, [], {}
    for p in ports:
        if p in sample:
            calls = sorted(control(p, "GET", "calls"), key=lambda c: c["time"])
            n += len(calls)
            if calls:
                spans.append(calls[-1]["time"] - calls[0]["time"])
            for a, b in zip(calls, calls[1:]):
                key = b["method"] + " " + ID_SEGMENT.sub("/{id}", "/" + b["path"])[1:]
                before[key] = before.get(key, 0.0) + b["time"] - a["time"]
        control(p, "DELETE", "calls")
    k = max(1, len(sample))
    return n / k, spans, {key: v / k for key, v in before.items()}


KEEP = [PERF]  # the work folder is left (a profile, or the log of a server that died)


def alive(srv):
    """Ends the run when the server has died, with the end of its log (the whole log is kept)."""
    if srv.proc.poll() is None:
        return
    with open(srv.log_path, "rb") as f:
        f.seek(max(0, os.path.getsize(srv.log_path) - 1500))
        tail = f.read().decode(errors="replace")
    KEEP[0] = True
    sys.exit("the server died (status %s); its log: %s; its end:\n%s" % (srv.proc.returncode, srv.log_path, tail))


def main():
    # A stop by signal still ends the server, the simulators and the database.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by a signal"))
    build = os.path.abspath(sys.argv[1])
    binary = os.path.join(build, "jorv_api", "jorv_api")
    if not os.access(binary, os.X_OK):
        sys.exit("missing: " + binary)
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    with pairs.pinned(DB_CPUS):
        db = MariaDB.start()
    db.sql("SET GLOBAL innodb_buffer_pool_size = %d; SET GLOBAL max_connections = 1000"
           % (BUFFER_POOL_MIB << 20))
    work = tempfile.mkdtemp(prefix="jorv-bench-scale-")
    sims, ports = [], []
    srv = None
    perf = None
    try:
        sims, ports = start_sims(work)
        t = time.monotonic()
        for c, p in enumerate(ports, 1):
            control(p, "PUT", "state", controller_state(c))
        print("%d controllers in %d simulator processes on CPUs %s (state set in %.1f s): %d nodes, %d storages, "
              "%d cores, 1 resource group, 1 network, 1 flavor and %d VMs (1 interface each) per cluster"
              % (len(ports), len(sims), sorted(SIM_CPUS), time.monotonic() - t, NODES, NODES * STORAGES,
                 NODES * CORES, VMS))
        cfg = dict(ACCOUNTS_CONFIG, controller_username=SIM_USER, controller_password=SIM_PASSWORD,
                   clusters_sync_period_seconds=PERIOD, **QUIET)
        srv = JorvServer(binary, work, db=db, config=cfg)
        with pairs.pinned(SERVER_CPUS):
            srv.start()
        wait_admin(srv)
        print("jorv_api on CPUs %s, MariaDB on %s (innodb_flush_log_at_trx_commit=%s, buffer pool %s MiB, "
              "max_connections %s)" % (sorted(SERVER_CPUS), sorted(DB_CPUS),
                                        db.sql("SELECT @@innodb_flush_log_at_trx_commit")[0][0],
                                        int(db.sql("SELECT @@innodb_buffer_pool_size")[0][0]) >> 20,
                                        db.sql("SELECT @@max_connections")[0][0]))
        # The clusters come once the start-up work is over (the log is quiet for 2 s), so that
        # the rounds are the periodic ticks' and not the start-up's first sync and health poll.
        size, quiet = -1, time.monotonic()
        while time.monotonic() - quiet < 2.0:
            now = os.path.getsize(srv.log_path)
            if now != size:
                size, quiet = now, time.monotonic()
            time.sleep(0.2)
        values = ",".join("(NOW(), NOW(), 'c%d', 'enabled', %d)" % (c, p) for c, p in enumerate(ports, 1))
        db.sql("INSERT INTO clusters (created_at, updated_at, name, status, port) VALUES " + values, DATABASE)
        _, _, threads0 = proc_status(srv.proc.pid)
        rss0 = proc_status(srv.proc.pid)[0]
        print("%d clusters added; the server idle before the first round: %.0f MiB resident, %d threads"
              % (CLUSTERS, rss0 / 2 ** 20, threads0))
        sampler = Sampler(srv.proc.pid)
        sampler.start()
        watch = LogWatch(srv.log_path)
        calls_per_cluster(ports)  # forget the start's calls
        results = []
        after = 0.0  # a round starts with the first tick after the previous one ended
        for rnd in range(1, ROUNDS + 1):
            while not any(t > after for t, _ in watch.ticks):
                watch.poll()
                alive(srv)
                time.sleep(0.05)
            t0, req = next((t, r) for t, r in watch.ticks if t > after)
            s0, cpu0, dbcpu0 = status(db), pairs.cpu_seconds([srv.proc.pid]), pairs.cpu_seconds([db.proc.pid])
            simcpu0 = pairs.cpu_seconds([p.pid for p in sims])
            if PERF and rnd == 2:
                perf_path = os.path.join(work, "perf.data")
                perf = subprocess.Popen(["perf", "record", "-F", "499", "-g", "-p", str(srv.proc.pid), "-o",
                                         perf_path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while True:
                watch.poll()
                done = watch.done.get(req, [])
                finished = len(done) + watch.skipped.get(req, 0)
                if finished >= CLUSTERS or time.monotonic() - t0 > ROUND_LIMIT:
                    break
                alive(srv)
                time.sleep(0.05)
            end = max((d[0] for d in done), default=time.monotonic())
            after = time.monotonic()
            s1, cpu1, dbcpu1 = status(db), pairs.cpu_seconds([srv.proc.pid]), pairs.cpu_seconds([db.proc.pid])
            simcpu1 = pairs.cpu_seconds([p.pid for p in sims])
            if perf is not None and perf.poll() is None:
                perf.send_signal(2)
                perf.wait()
                print("  profile of round %d: perf report -i %s (kept: the work folder is left)" % (rnd, perf_path))
            n = max(1, len(done))
            d = {k: s1[k] - s0[k] for k in COUNTERS}
            calls, spans, before = calls_per_cluster(ports)
            waits = sampler.take()
            secs = end - t0
            half = sorted(x[0] - t0 for x in done)
            results.append(secs)
            print("round %d (%s): %d of %d clusters synced, %d skipped (still running from the round before); "
                  "%.1f s from the tick to the last completion (period %d s: %s); half done after %.1f s"
                  % (rnd, "every row new" if rnd == 1 else "nothing changed", len(done), CLUSTERS,
                     watch.skipped.get(req, 0), secs, PERIOD,
                     "within" if secs <= PERIOD and len(done) == CLUSTERS else "NOT within",
                     half[len(half) // 2] if half else float("nan")))
            print("  CPU: jorv_api %.1f s (%.1f ms per cluster, %.2f of its %d CPUs), MariaDB %.1f s, simulators %.1f s"
                  % (cpu1 - cpu0, 1e3 * (cpu1 - cpu0) / n, (cpu1 - cpu0) / max(secs, 1e-3) / len(SERVER_CPUS),
                     len(SERVER_CPUS), dbcpu1 - dbcpu0, simcpu1 - simcpu0))
            print("  per cluster: %.0f statements (Questions), %.0f executes of prepared statements, selects %.0f, "
                  "inserts %.1f, updates %.1f, deletes %.1f, commits %.1f, fsyncs %.1f; %.0f controller calls"
                  % (d["Questions"] / n, d["Com_stmt_execute"] / n, d["Com_select"] / n, d["Com_insert"] / n,
                     d["Com_update"] / n, d["Com_delete"] / n, d["Com_commit"] / n, d["Innodb_data_fsyncs"] / n,
                     calls))
            if spans:
                print("  one cluster's calls span %.1f s (median of %d sampled); the most time before a call, per "
                      "cluster: %s" % (statistics.median(spans), len(spans), ", ".join(
                          "%s %.1f s" % kv for kv in sorted(before.items(), key=lambda kv: -kv[1])[:4])))
            print("  the server's threads, mean per wait: %s" % ", ".join(
                "%s %.0f" % kv for kv in sorted(waits.items(), key=lambda kv: -kv[1])[:5]))
            print("  server so far: peak %.0f MiB resident, peak %d threads; MariaDB: peak %d connections, "
                  "%d refused for too many" % (sampler.rss / 2 ** 20, sampler.threads, s1["Max_used_connections"],
                                              s1["Connection_errors_max_connections"]))
        if STEADY_SECS > 0:
            calls_per_cluster(ports)
            sampler.take()
            watch.poll()
            n0 = sum(len(v) for v in watch.done.values())
            s0, cpu0, dbcpu0 = status(db), pairs.cpu_seconds([srv.proc.pid]), pairs.cpu_seconds([db.proc.pid])
            t0 = time.monotonic()
            while time.monotonic() - t0 < STEADY_SECS:
                alive(srv)
                time.sleep(0.5)
            watch.poll()
            n = sum(len(v) for v in watch.done.values()) - n0
            s1, cpu1, dbcpu1 = status(db), pairs.cpu_seconds([srv.proc.pid]), pairs.cpu_seconds([db.proc.pid])
            secs = time.monotonic() - t0
            calls, spans, before = calls_per_cluster(ports)
            waits = sampler.take()
            d = {k: s1[k] - s0[k] for k in COUNTERS}
            every = CLUSTERS * secs / max(1, n)
            print("steady state over %.0f s (ticks overlapping): %d syncs ended, so each cluster is synced every "
                  "%.0f s (period %d s: %s)" % (secs, n, every, PERIOD, "met" if every <= PERIOD else "NOT met"))
            print("  per sync: %.0f statements (Questions), selects %.0f, inserts %.1f, updates %.1f, commits %.1f, "
                  "fsyncs %.1f; jorv_api CPU %.1f ms, MariaDB CPU %.1f ms"
                  % (d["Questions"] / max(1, n), d["Com_select"] / max(1, n), d["Com_insert"] / max(1, n),
                     d["Com_update"] / max(1, n), d["Com_commit"] / max(1, n), d["Innodb_data_fsyncs"] / max(1, n),
                     1e3 * (cpu1 - cpu0) / max(1, n), 1e3 * (dbcpu1 - dbcpu0) / max(1, n)))
            if spans:
                print("  a sampled cluster's calls in the window span %.1f s (median); the most time before a call, "
                      "per cluster: %s" % (statistics.median(spans), ", ".join(
                          "%s %.1f s" % kv for kv in sorted(before.items(), key=lambda kv: -kv[1])[:4])))
            print("  the server's threads, mean per wait: %s" % ", ".join(
                "%s %.0f" % kv for kv in sorted(waits.items(), key=lambda kv: -kv[1])[:5]))
        sampler.stop.set()
        sampler.join()
        rss, hwm, threads = proc_status(srv.proc.pid)
        print("whole run: jorv_api peak resident %.0f MiB (VmHWM %.0f MiB, now %.0f MiB), peak threads %d (now %d, "
              "%d before the first round); %d lines at level error in its log"
              % (sampler.rss / 2 ** 20, hwm / 2 ** 20, rss / 2 ** 20, sampler.threads, threads, threads0,
                 watch.errors))
        broken = 0
        for k in range(len(sims)):
            with open(os.path.join(work, "sim-%d.stderr" % k), errors="replace") as f:
                broken += f.read().count("Exception occurred during processing of request")
        print("connections the server dropped before the simulators' answer (a call given up): %d" % broken)
        print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
        return 0
    finally:
        if perf is not None and perf.poll() is None:
            perf.kill()
        if srv is not None:
            srv.stop()
        for p in sims:
            p.terminate()
            p.wait()
        db.stop()
        if not KEEP[0]:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
