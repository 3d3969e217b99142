"""Driver of the users benchmark; see run.sh."""

import os
import shutil
import subprocess
import sys
import tempfile

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "pylib"))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

import pairs  # noqa: E402
from accounts import ACCOUNTS_CONFIG, QUENLOR, make_user, wait_admin, wait_quenlor  # noqa: E402
from jorv import JorvServer  # noqa: E402
from mariadb import DATABASE, MariaDB, free_port  # noqa: E402

SERVER_CPUS = pairs.cpu_list(os.environ.get("SERVER_CPUS", "0-3"))
CLIENT_CPUS = pairs.cpu_list(os.environ.get("CLIENT_CPUS", "4-7"))
DB_CPUS = pairs.cpu_list(os.environ.get("DB_CPUS", "8-11"))
SIZES = [int(x) for x in os.environ.get("SIZES", "10,1000,10000").split(",")]
CONNS = int(os.environ.get("CONNS", "16"))
SECS = int(os.environ.get("SECS", "5"))
PAIRS = int(os.environ.get("PAIRS", "5"))
BASE_THREADS = int(os.environ.get("BASE_THREADS", str(4 * len(SERVER_CPUS))))
# By CPU time per request: the fixed cost of a request (session check, logging) weighs most
# at 10 users, the writing of the rows at 1,000 and 10,000.
TARGETS = {10: 0.8, 1000: 1.0, 10000: 1.0}
TEMPLATE = "bench0"  # a user made through the API; the bulk rows copy it


def listed(db):
    return int(db.sql("SELECT COUNT(*) FROM `users` WHERE `deleted_at` IS NULL AND `username` <> '%s'"
                      % QUENLOR, DATABASE)[0][0])


def grow(db, n):
    """Copies the template row until the list has n users, each with its own name, e-mail and
    creation time (older than the accounts made through the API, all different, so that the
    newest-first order has no ties)."""
    have = listed(db)
    if have > n:
        sys.exit("the list already holds %d users, more than %d" % (have, n))
    if have == n:
        return
    db.sql("INSERT INTO `users` (`created_at`,`updated_at`,`username`,`password`,`email`,`role`,`company`,"
           "`phone`,`birthday`,`token`,`is_super_admin`,`has_changed_credentials`) "
           "SELECT '2020-01-01' + INTERVAL s.seq SECOND, '2020-01-01' + INTERVAL s.seq SECOND, "
           "CONCAT('bulk', s.seq), t.`password`, CONCAT('bulk', s.seq, '@example.com'), t.`role`, t.`company`, "
           "t.`phone`, t.`birthday`, t.`token`, 0, t.`has_changed_credentials` "
           "FROM seq_%d_to_%d s JOIN `users` t ON t.`username` = '%s'" % (have + 1, n, TEMPLATE), DATABASE)
    if listed(db) != n:
        sys.exit("the list holds %d users, not %d" % (listed(db), n))


def main():
    build = os.path.abspath(sys.argv[1])
    binary = os.path.join(build, "jorv_api", "jorv_api")
    baseline = os.path.join(build, "bench", "api_users", "api_users_baseline")
    for b in (binary, baseline):
        if not os.access(b, os.X_OK):
            sys.exit("missing: " + b)
    with pairs.pinned(DB_CPUS):
        db = MariaDB.start()
    work = tempfile.mkdtemp(prefix="jorv-bench-users-")
    srv = JorvServer(binary, work, db=db, config=ACCOUNTS_CONFIG)
    base = None
    try:
        with pairs.pinned(SERVER_CPUS):
            srv.start()
        admin = wait_admin(srv)
        wait_quenlor(srv)  # the service account exists before the list is counted
        make_user(srv, admin, TEMPLATE)
        # Its own creation time, apart from the administrator's.
        db.sql("UPDATE `users` SET `created_at` = '2021-01-01' WHERE `username` = '%s'" % TEMPLATE, DATABASE)
        cookie = "jorv2_session=" + admin.cookies.get("jorv2_session")

        bport = free_port()
        with pairs.pinned(SERVER_CPUS):
            base = subprocess.Popen([baseline, str(bport), str(BASE_THREADS), str(db.port), db.user, db.password,
                                     DATABASE, QUENLOR], stdout=subprocess.PIPE, text=True)
        if not base.stdout.readline().startswith("listening"):
            sys.exit("the baseline server did not start")

        print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
        print("the baseline: no framework (no router, middlewares, session check or request log), its rows "
              "written by RapidJSON straight from the fetched column buffers, one MariaDB connection per thread")
        print("servers on CPUs %s (baseline: %d threads), MariaDB on CPUs %s, wrk on CPUs %s with %d threads "
              "and %d connections, Connection: close, %d pairs of %d s"
              % (",".join(map(str, sorted(SERVER_CPUS))), BASE_THREADS, ",".join(map(str, sorted(DB_CPUS))),
                 ",".join(map(str, sorted(CLIENT_CPUS))), len(CLIENT_CPUS), CONNS, PAIRS, SECS))
        mariadb = {"MariaDB": lambda: [db.proc.pid]}
        ours = pairs.Side("jorv_api", srv.url("/api/users"), lambda: [srv.proc.pid], mariadb)
        theirs = pairs.Side("baseline", "http://127.0.0.1:%d/api/users" % bport, lambda: [base.pid], mariadb)
        load = pairs.Load(CLIENT_CPUS, len(CLIENT_CPUS), CONNS, SECS, ["Connection: close", "Cookie: " + cookie])
        for n in sorted(SIZES):
            grow(db, n)
            hdr = {"Connection": "close", "Cookie": cookie}
            a = requests.get(ours.url, headers=hdr, timeout=60)
            b = requests.get(theirs.url, headers=hdr, timeout=60)
            if a.status_code != 200 or b.status_code != 200:
                sys.exit("status: jorv_api %d, baseline %d" % (a.status_code, b.status_code))
            if a.content != b.content:
                sys.exit("the bodies differ at %d users (%d and %d bytes)" % (n, len(a.content), len(b.content)))
            if len(a.json()) != n:
                sys.exit("the answer lists %d users, not %d" % (len(a.json()), n))
            for h in ("Content-Type", "Connection"):
                if a.headers.get(h) != b.headers.get(h):
                    sys.exit("%s differs: %r / %r" % (h, a.headers.get(h), b.headers.get(h)))
            ra, rb = pairs.paired(ours, theirs, load, PAIRS)
            for r in ra + rb:
                if r["non2xx"] or r["socket_errors"]:
                    print("  note: %s: %d answers not 2xx, %d socket errors in %d requests"
                          % (r["name"], r["non2xx"], r["socket_errors"], r["requests"]))
            pairs.report("GET /api/users, %d users, %d identical body bytes" % (n, len(a.content)), ra, rb,
                         TARGETS.get(n, 1.0), rows=n)
        print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
        return 0
    finally:
        if base is not None and base.poll() is None:
            base.terminate()
            base.wait()
        srv.stop()
        db.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
