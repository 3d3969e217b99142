"""The server's threads under load: logins (bcrypt, tens of milliseconds of CPU each) run on a
small pool of their own, so a burst of them does not hold up unrelated requests."""

import threading
import time

import pytest
import requests

from accounts import ACCOUNTS_CONFIG, ADMIN, ADMIN_PASSWORD, wait_admin

pytestmark = pytest.mark.jorv_config(ACCOUNTS_CONFIG)

LOGINS = 64


def timed(fn):
    t0 = time.monotonic()
    r = fn()
    return time.monotonic() - t0, r


def test_logins_in_flight_do_not_delay_other_requests(jorv):
    admin = wait_admin(jorv)
    me = [u for u in admin.get("/api/users").json() if u["username"] == ADMIN][0]
    one_user = "/api/users/%d" % me["id"]
    # Warm up both paths (first connections, first statements).
    assert requests.get(jorv.url("/api/users"), timeout=10).status_code == 401
    assert admin.get(one_user).status_code == 200

    start = threading.Barrier(LOGINS + 1)
    statuses = []
    done = []
    lock = threading.Lock()

    def log_in():
        start.wait()
        r = requests.post(jorv.url("/api/login"), json={"username": ADMIN, "password": ADMIN_PASSWORD},
                          timeout=120)
        with lock:
            statuses.append(r.status_code)
            done.append(time.monotonic())

    threads = [threading.Thread(target=log_in) for _ in range(LOGINS)]
    for t in threads:
        t.start()
    start.wait()
    time.sleep(0.05)  # the logins reach the server

    answers = []
    for _ in range(5):
        answers.append(("unauthenticated", timed(lambda: requests.get(jorv.url("/api/users"), timeout=10))))
        answers.append(("one user", timed(lambda: admin.get(one_user, timeout=10))))
    measured_until = time.monotonic()
    for t in threads:
        t.join()

    for what, (took, r) in answers:
        assert r.status_code == (401 if what == "unauthenticated" else 200), r.text
        # No request waits for the logins to end (they take seconds here).
        assert took < 1.0, "%s: %.0f ms with %d logins in flight" % (what, took * 1000, LOGINS)
    # The typical answer comes within 100 ms; the median keeps one scheduling hiccup of a busy
    # test machine from deciding it.
    for kind in ("unauthenticated", "one user"):
        took = sorted(t for what, (t, _) in answers if what == kind)[2]
        assert took < 0.1, "%s: median %.0f ms with %d logins in flight" % (kind, took * 1000, LOGINS)
    # The measurement means something only while logins were still waiting for their turn.
    assert sum(1 for t in done if t > measured_until) > 0, "every login had ended before the measurement"
    assert statuses == [200] * LOGINS
