"""Driver of the users benchmark; see run.sh."""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "pylib"))

from accounts import ACCOUNTS_CONFIG, make_user, wait_admin  # noqa: E402
from jorv import JorvServer  # noqa: E402
from mariadb import MariaDB  # noqa: E402

CONNECTIONS = 64
SECONDS = 10


def wrk_figures(out):
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99_ms = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return rate, p99_ms, int(errors.group(1)) if errors else 0


def main():
    build = sys.argv[1]
    binary = os.path.join(build, "jorv_api", "jorv_api")
    baseline = os.path.join(build, "bench", "api_users", "api_users_baseline")
    db = MariaDB.start()
    work = tempfile.mkdtemp(prefix="jorv-bench-users-")
    srv = JorvServer(binary, work, db=db, config=ACCOUNTS_CONFIG)
    try:
        srv.start()
        admin = wait_admin(srv)
        for i in range(100 - 2):  # with the administrator and the service account: 100 rows
            make_user(srv, admin, "bench%03d" % i)
        cookie = "jorv2_session=" + admin.cookies.get("jorv2_session")
        assert len(admin.get("/api/users").json()) == 99
        out = subprocess.run(
            ["wrk", "-t", "8", "-c", str(CONNECTIONS), "-d", "%ds" % SECONDS, "--latency",
             "-H", "Cookie: " + cookie, srv.url("/api/users")],
            capture_output=True, text=True, check=True).stdout
        rate, p99, bad = wrk_figures(out)
        base = subprocess.run([baseline, str(db.port), db.user, db.password, str(CONNECTIONS), str(SECONDS)],
                              capture_output=True, text=True, check=True).stdout
        base_rate = float(base.split()[0])
        print("server GET /api/users: %.1f requests/s, p99 %.2f ms, non-2xx %d" % (rate, p99, bad))
        print("baseline SELECT (Connector/C, %d threads): %s" % (CONNECTIONS, base.strip()))
        ratio = rate / base_rate if base_rate else 0.0
        print("ratio server/baseline: %.2f (target >= 0.50)" % ratio)
    finally:
        srv.stop()
        db.stop()


if __name__ == "__main__":
    main()
