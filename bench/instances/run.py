"""Driver of the instances benchmark; see run.sh."""

import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "pylib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "sim"))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

import pairs  # noqa: E402
from accounts import ACCOUNTS_CONFIG, wait_admin  # noqa: E402
from jorv import JorvServer  # noqa: E402
from mariadb import DATABASE, MariaDB, free_port  # noqa: E402
from quenlor import QuenlorSim  # noqa: E402

SERVER_CPUS = pairs.cpu_list(os.environ.get("SERVER_CPUS", "0-3"))
DB_CPUS = pairs.cpu_list(os.environ.get("DB_CPUS", "4-7"))
CLIENT_CPUS = pairs.cpu_list(os.environ.get("CLIENT_CPUS", "8-9"))
GROUPS = int(os.environ.get("RG_COUNT", "100"))
PER_GROUP = int(os.environ.get("VMS_PER_RG", "200"))
SECS = int(os.environ.get("SECS", "60"))
PAIRS = int(os.environ.get("PAIRS", "5"))
PULLS = int(os.environ.get("PULLS", "5"))
BASE_THREADS = int(os.environ.get("BASE_THREADS", str(4 * len(SERVER_CPUS))))
RATIO_TARGET = 0.5
MEDIAN_TARGET_MS = 500.0
ALONE_TARGET_MS = 300.0
RSS_TARGET = 512 << 20
# A server past this is stopped, so that the burst cannot take the machine's memory.
RSS_ABORT = int(os.environ.get("RSS_ABORT_MIB", "4096")) << 20
SIM_USER, SIM_PASSWORD = "admin", "sim-password-1"
# The periodic work stays out of the measured windows.
QUIET = {"clusters_sync_period_seconds": 3600, "clusters_health_status_period_seconds": 3600,
         "templates_sync_period_seconds": 3600, "update_stats_sync_seconds": 3600}


def _wrk_with_median(out):
    """The wrk figures with the median, and both percentiles read in minutes too ("1.02m")."""
    r = _parse_wrk(out)
    for key, pct in (("p50_ms", "50"), ("p99_ms", "99")):
        m = re.search(r"^\s*%s%%\s+([\d.]+)(us|ms|s|m)\s*$" % pct, out, re.M)
        r[key] = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1e3, "m": 6e4}[m.group(2)] if m else float("nan")
    return r


_parse_wrk = pairs.parse_wrk
pairs.parse_wrk = _wrk_with_median  # Side.run reads the median too


class Load(pairs.Load):
    """A wrk load whose requests may take seconds: wrk's 2 s timeout would count them as errors."""

    def command(self, url):
        cmd = super().command(url)
        return cmd[:-1] + ["--timeout", "120s", cmd[-1]]


def lit(v):
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("\\", "\\\\").replace("'", "''") + "'"


def insert(db, table, **values):
    cols = ["created_at", "updated_at"] + list(values)
    vals = ["NOW()", "NOW()"] + [lit(v) for v in values.values()]
    out = db.sql("INSERT INTO `%s` (%s) VALUES (%s); SELECT LAST_INSERT_ID();"
                 % (table, ", ".join("`%s`" % c for c in cols), ", ".join(vals)), DATABASE)
    return int(out[-1][0])


def controller_vms():
    """GROUPS x PER_GROUP VMs as the controller lists them, each with two interfaces."""
    out = []
    for q in range(1, GROUPS * PER_GROUP + 1):
        nics = [{"id": 2 * q - 1 + k, "name": "eth%d" % k, "network_id": 51 + k,
                 "ip": "10.%d.%d.%d" % (k, q // 256, q % 256), "mac": "02:00:%02x:%02x:%02x:%02x" % (k, q >> 16 & 255,
                                                                                              q >> 8 & 255, q & 255),
                 "associated_ip": "", "can_be_associated": False} for k in range(2)]
        out.append({"name": "vm%d" % q, "id": q, "uuid": "u-%d" % q, "resource_group_id": (q - 1) // PER_GROUP + 1,
                    "node": "n-5", "state": "ACTIVE", "flavor_id": 31, "networks": nics, "pci_devs": [],
                    "plt_devs": [], "has_cloudinit": False, "vm_memory_mb": 2048, "vm_cpus": 2,
                    "root_disk_gb": 20, "hostname": "vm%d.example" % q})
    return out


def status(db, names):
    rows = db.sql("SHOW GLOBAL STATUS WHERE Variable_name IN (%s)" % ",".join("'%s'" % n for n in names))
    return {k: int(v) for k, v in rows}


WRITES = ("Com_insert", "Com_update", "Com_delete", "Com_replace", "Com_insert_select", "Com_update_multi",
          "Com_delete_multi")


def pull(db, sim, session, vm_row, expect, server_pid=None):
    """Starts the background pull with a power action on one VM and waits until every group was
    fetched and the database has been idle for 2 s (the idle wait is not counted); returns (seconds to the last statement,
    statements written, statements run, commits, fsyncs). MariaDB counts an executed
    prepared statement under its command too (Com_select, Com_insert, ...)."""
    sim.clear_calls()
    names = ("Com_select", "Com_commit", "Innodb_data_fsyncs") + WRITES
    before = status(db, names)
    cpu0 = (pairs.cpu_seconds([server_pid]), pairs.cpu_seconds([db.proc.pid])) if server_pid else (0, 0)
    t0 = time.monotonic()
    r = session.put("/api/instances/%d/restart" % vm_row)
    if r.status_code != 200:
        sys.exit("restart: %d %s" % (r.status_code, r.text))
    last, prev = t0, before
    while True:
        time.sleep(0.1)
        now = status(db, names)
        # Each poll itself runs one SELECT (the client's greeting) and one SHOW.
        if now["Com_select"] - prev["Com_select"] > 1 or any(now[w] != prev[w] for w in WRITES):
            last = time.monotonic()
        prev = now
        fetched = len(sim.get_calls("GET", "api/resource_groups/{id}/instances"))
        if fetched >= GROUPS and time.monotonic() - last > 2.0 and expect():
            break
        if time.monotonic() - t0 > 1800:
            sys.exit("the pull did not end in 30 minutes")
    if server_pid:
        print("  CPU during the pull (the idle wait included): jorv_api %.2f s, MariaDB %.2f s"
              % (pairs.cpu_seconds([server_pid]) - cpu0[0], pairs.cpu_seconds([db.proc.pid]) - cpu0[1]))
    writes = sum(now[w] - before[w] for w in WRITES)
    polls = 2 * round((last - t0) / 0.1)  # the polls' own SELECT and SHOW, about
    return (last - t0, writes, max(0, writes + now["Com_select"] - before["Com_select"] - polls),
            now["Com_commit"] - before["Com_commit"], now["Innodb_data_fsyncs"] - before["Innodb_data_fsyncs"])


def counts(db):
    return db.sql("SELECT (SELECT COUNT(*) FROM instances WHERE deleted_at IS NULL), "
                  "(SELECT COUNT(*) FROM instance_interfaces WHERE deleted_at IS NULL)", DATABASE)[0]


def changed_since(db, mark):
    return db.sql("SELECT (SELECT COUNT(*) FROM instances WHERE updated_at >= '%s' OR deleted_at >= '%s'), "
                  "(SELECT COUNT(*) FROM instance_interfaces WHERE updated_at >= '%s' OR deleted_at >= '%s')"
                  % (mark, mark, mark, mark), DATABASE)[0]


def rss_peak(pid, stop, out):
    """Samples the process's resident memory until `stop` is set; keeps the highest."""
    while not stop.is_set():
        try:
            with open("/proc/%d/status" % pid) as f:
                m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
            out[0] = max(out[0], int(m.group(1)) * 1024)
            if out[0] > RSS_ABORT:
                os.kill(pid, 9)
                print("  stopped the server at %.0f MiB resident" % (out[0] / 2 ** 20))
                return
        except OSError:
            pass
        time.sleep(0.05)


def burst(port, path, cookie, n, pid, want):
    """n clients at once, one request each; returns (answers with the whole list, peak RSS,
    slowest seconds)."""
    ok, slow = [0], [0.0]
    lock = threading.Lock()
    go = threading.Barrier(n)

    def one():
        go.wait()
        t = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            c.request("GET", path, headers={"Cookie": cookie, "Connection": "close"})
            r = c.getresponse()
            body = r.read()
            good = r.status == 200 and len(json.loads(body)) == want
        except (OSError, ValueError, http.client.HTTPException):
            good = False
        with lock:
            ok[0] += good
            slow[0] = max(slow[0], time.monotonic() - t)

    stop, peak = threading.Event(), [0]
    sampler = threading.Thread(target=rss_peak, args=(pid, stop, peak))
    sampler.start()
    ts = [threading.Thread(target=one) for _ in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    stop.set()
    sampler.join()
    return ok[0], peak[0], slow[0]


def line(runs):
    return ("%-9s median %8.1f ms  p99 %8.1f ms  %7.2f requests/s  %9.0f us CPU/request  MariaDB %8.0f us "
            "CPU/request  (requests %s)"
            % (runs[0]["name"], pairs.med(runs, "p50_ms"), pairs.med(runs, "p99_ms"), pairs.med(runs, "rate"),
               pairs.med(runs, "cpu_us_per_req"), statistics.median(r["others"]["MariaDB"] for r in runs),
               " ".join(str(r["requests"]) for r in runs)))


def main():
    build = os.path.abspath(sys.argv[1])
    binary = os.path.join(build, "jorv_api", "jorv_api")
    baseline = os.path.join(build, "bench", "instances", "instances_baseline")
    for b in (binary, baseline):
        if not os.access(b, os.X_OK):
            sys.exit("missing: " + b)
    total = GROUPS * PER_GROUP
    with pairs.pinned(DB_CPUS):
        db = MariaDB.start()
    work = tempfile.mkdtemp(prefix="jorv-bench-instances-")
    with pairs.pinned(CLIENT_CPUS):
        sim = QuenlorSim(username=SIM_USER, password=SIM_PASSWORD).start()
    cfg = dict(ACCOUNTS_CONFIG, controller_username=SIM_USER, controller_password=SIM_PASSWORD, **QUIET)
    srv = JorvServer(binary, work, db=db, config=cfg)
    base = None
    try:
        print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
        with pairs.pinned(SERVER_CPUS):
            srv.start()
        admin = wait_admin(srv)
        cookie = "jorv2_session=" + admin.cookies.get("jorv2_session")

        cid = int(db.sql("INSERT INTO clusters (created_at, updated_at, name, status, port) VALUES "
                         "(NOW(), NOW(), 'c1', 'enabled', %d); SELECT LAST_INSERT_ID();" % sim.port,
                         DATABASE)[-1][0])
        groups = [insert(db, "resource_groups", name="g%d" % q, cluster_id=cid, quenlor_id=q)
                  for q in range(1, GROUPS + 1)]
        insert(db, "flavors", cluster_id=cid, quenlor_id=31, name="small")
        insert(db, "nodes", cluster_id=cid, quenlor_id="n-5", total_memory=64, available_memory=48, state="ACTIVE",
               type="primary", dk_group_id="g-n-5", blade_id=1)
        insert(db, "networks", cluster_id=cid, quenlor_id=51, name="lan")
        insert(db, "networks", cluster_id=cid, quenlor_id=52, name="wan")
        # The VM the power action names: the pull starts behind the action.
        first = insert(db, "instances", name="vm1", cluster_id=cid, quenlor_id=1, uuid="u-1",
                       resource_group_id=groups[0], state="ACTIVE", flavor_id=0, node_id=0)
        sim.update_state({"instances": controller_vms(), "instance_transition_delay": 0})

        print("%d VMs in %d groups, 2 interfaces each; jorv_api and the baseline on CPUs %s, MariaDB on %s "
              "(innodb_flush_log_at_trx_commit=%s: a log flush at every commit), simulator and clients on %s"
              % (total, GROUPS, sorted(SERVER_CPUS), sorted(DB_CPUS),
                 db.sql("SELECT @@innodb_flush_log_at_trx_commit")[0][0], sorted(CLIENT_CPUS)))
        firsts, seconds = [], []
        for run in range(PULLS):
            if run:  # the next first pull starts from the one VM row again
                db.sql("DELETE FROM instance_interfaces; DELETE FROM instances WHERE id <> %d" % first, DATABASE)
            secs, writes, stmts, commits, fsyncs = pull(db, sim, admin, first,
                                                        lambda: counts(db) == [str(total), str(2 * total)],
                                                        srv.proc.pid)
            firsts.append(secs)
            print("first pull %d:  %.2f s (target <= 5 s), %d write statements, %d statements (%.0f per 1,000 VMs), "
                  "%d commits, %d fsyncs; rows %s" % (run + 1, secs, writes, stmts, 1000.0 * stmts / total,
                                                           commits, fsyncs, counts(db)))
            time.sleep(1.1)  # the second pull's writes show in times after this mark
            mark = db.sql("SELECT NOW()")[0][0]
            secs, writes, stmts, commits, fsyncs = pull(db, sim, admin, first, lambda: True, srv.proc.pid)
            seconds.append(secs)
            changed = changed_since(db, mark)
            # The statement count takes in every table and every client (sessions, periodic jobs);
            # the target is judged on the pulled tables' rows.
            print("second pull %d (unchanged): %.2f s (target <= 2 s); VM rows written %s, interface rows written "
                  "%s (target: none) -> %s; %d write statements on any table meanwhile, %d statements (%.0f per "
                  "1,000 VMs, target <= 20)" % (run + 1, secs, changed[0], changed[1],
                                                "met" if changed == ["0", "0"] else "NOT met", writes, stmts,
                                                1000.0 * stmts / total))
        print("pulls, medians of %d: first %.2f s (target <= 5 s) -> %s; unchanged second %.2f s (target <= 2 s) -> %s"
              % (PULLS, statistics.median(firsts), "met" if statistics.median(firsts) <= 5 else "NOT met",
                 statistics.median(seconds), "met" if statistics.median(seconds) <= 2 else "NOT met"))

        hdr = {"Connection": "close", "Cookie": cookie}
        t = time.monotonic()
        a = requests.get(srv.url("/api/instances"), headers=hdr, timeout=600)
        print("one GET /api/instances: %.2f s, %d bytes" % (time.monotonic() - t, len(a.content)))
        # The statements one list runs (the prepared SELECTs count under Com_select).
        before = status(db, ("Com_select",))["Com_select"]
        requests.get(srv.url("/api/instances"), headers=hdr, timeout=600)
        print("statements per list: %d (about; a session check and the counter read among them)"
              % (status(db, ("Com_select",))["Com_select"] - before - 1))
        if a.status_code != 200 or len(a.json()) != total:
            sys.exit("jorv_api: %d, %d VMs" % (a.status_code, len(a.json()) if a.status_code == 200 else -1))
        gfile = os.path.join(work, "groups.tsv")
        with open(gfile, "w") as f:
            seen = {}
            for vm in a.json():
                seen.setdefault(vm["resource_group_id"], vm["resource_group"])
            for gid, g in seen.items():
                f.write("%d\t%s\n" % (gid, json.dumps(g, ensure_ascii=False)))

        bport = free_port()
        with pairs.pinned(SERVER_CPUS):
            base = subprocess.Popen([baseline, str(bport), str(BASE_THREADS), str(db.port), db.user, db.password,
                                     DATABASE, str(cid), gfile], stdout=subprocess.PIPE, text=True)
        if not base.stdout.readline().startswith("listening"):
            sys.exit("the baseline server did not start")
        b = requests.get("http://127.0.0.1:%d/api/instances" % bport, headers=hdr, timeout=600)
        if b.status_code != 200 or a.content != b.content:
            at = next((i for i in range(min(len(a.content), len(b.content))) if a.content[i] != b.content[i]), None)
            sys.exit("the bodies differ (%d and %d bytes, first at %s): %r / %r"
                     % (len(a.content), len(b.content), at, a.content[at - 80:at + 80] if at else b"",
                        b.content[at - 80:at + 80] if at else b""))
        for h in ("Content-Type", "Connection"):
            if a.headers.get(h) != b.headers.get(h):
                sys.exit("%s differs: %r / %r" % (h, a.headers.get(h), b.headers.get(h)))
        print("GET /api/instances: %d identical body bytes from both; Connection: close; %d pairs of %d s; "
              "baseline %d threads" % (len(a.content), PAIRS, SECS, BASE_THREADS))

        mariadb = {"MariaDB": lambda: [db.proc.pid]}
        ours = pairs.Side("jorv_api", srv.url("/api/instances"), lambda: [srv.proc.pid], mariadb)
        theirs = pairs.Side("baseline", "http://127.0.0.1:%d/api/instances" % bport, lambda: [base.pid], mariadb)
        medians = {}
        for conns in (1, 10):
            load = Load(CLIENT_CPUS, min(conns, len(CLIENT_CPUS)), conns, SECS, ["Connection: close", "Cookie: " + cookie])
            ra, rb = pairs.paired(ours, theirs, load, PAIRS)
            for r in ra + rb:
                if r["non2xx"] or r["socket_errors"]:
                    print("  note: %s: %d answers not 2xx, %d socket errors in %d requests"
                          % (r["name"], r["non2xx"], r["socket_errors"], r["requests"]))
            by_rate, by_cpu = pairs.ratios(ra, rb)
            medians[conns] = pairs.med(ra, "p50_ms")
            print("%d connection%s (medians of %d pairs)" % (conns, "s" if conns > 1 else "", PAIRS))
            print("  " + line(ra))
            print("  " + line(rb))
            print("  ratio by rate %.3f (%s), by CPU per request %.3f (%s); target >= %.2f"
                  % (by_rate, "met" if by_rate >= RATIO_TARGET else "NOT met", by_cpu,
                     "met" if by_cpu >= RATIO_TARGET else "NOT met", RATIO_TARGET))
        print("median alone: %.1f ms (target <= %.0f ms) -> %s"
              % (medians[1], ALONE_TARGET_MS, "met" if medians[1] <= ALONE_TARGET_MS else "NOT met"))
        print("median at 10 connections: %.1f ms (target <= %.0f ms) -> %s"
              % (medians[10], MEDIAN_TARGET_MS, "met" if medians[10] <= MEDIAN_TARGET_MS else "NOT met"))

        for name, port, pid in (("jorv_api", srv.port, srv.proc.pid), ("baseline", bport, base.pid)):
            ok, peak, slow = burst(port, "/api/instances", cookie, 30, pid, total)
            print("30 clients at once on %s: %d of 30 answered with %d VMs, slowest %.1f s, peak resident %.0f MiB "
                  "(target: all, under 512 MiB) -> %s"
                  % (name, ok, total, slow, peak / 2 ** 20, "met" if ok == 30 and peak < RSS_TARGET else "NOT met"))
        print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
        return 0
    finally:
        if base is not None and base.poll() is None:
            base.terminate()
            base.wait()
        srv.stop()
        sim.stop()
        db.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
