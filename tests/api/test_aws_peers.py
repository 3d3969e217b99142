"""An AWS that misbehaves, through the HTTP server against the AWS simulator: answers past the
size cap (declared or endlessly chunked) or of tiny elements at the cap, listings that never stop
paging, endpoints that hang, trickle, redirect or fail in themselves. Each is answered 502 or 504
"AWS did not answer" within the configured bounds, is never taken for bad credentials, and
nothing is stored; a database backup's copy to such an S3 ends with its alert, also at the
server's stop."""

import os
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from accounts import wait_admin
from aws_env import REGION, AwsEnv
from storage_env import error

BOUNDS = {"aws_call_timeout_secs": 3, "max_aws_answer_mb": 1, "max_aws_list_pages": 20}
COPY_FAILED = "SELECT object_id FROM alerts WHERE title = 'Failed to copy DB Backup to DB storage Provider'"


@pytest.fixture
def env(jorv_factory, mariadb, tmp_path):
    folder = tmp_path / "backups"
    folder.mkdir()
    e = AwsEnv(jorv_factory, mariadb, config=dict(BOUNDS, db_backup_folder=str(folder),
                                                  db_backup_period_minutes=100000))
    yield e
    e.close()


def execution(e, secret=None, name="aws-x"):
    return e.admin.post("/api/providers", timeout=60, json={
        "mode": "EXECUTION", "type": "EC2", "region": REGION, "name": name,
        "details": {"access_key_id": e.aws.access_key, "secret_access_key": secret or e.aws.secret_key}})


def storage(e, mode="GENERAL_STORAGE", bucket="backups", name="s3-x", timeout=60):
    return e.admin.post("/api/providers", timeout=timeout, json={
        "mode": mode, "type": "S3", "region": REGION, "name": name,
        "details": {"access_key_id": e.aws.access_key, "secret_access_key": e.aws.secret_key, "bucket": bucket}})


def instance_types(pid):
    return "/api/providers/%d/region/%s/availability_zone/%sa/instance_types" % (pid, REGION, REGION)


@pytest.mark.parametrize("action, spoil, status, code, calls", [
    ("DescribeRegions", {"mode": "huge"}, 502, 10115139, 1),
    ("DescribeRegions", {"mode": "endless"}, 502, 10115139, 1),
    ("DescribeRegions", {"mode": "hang"}, 504, 10115139, 1),
    ("DescribeRegions", {"fault": "InternalError"}, 502, 10115139, 3),
    ("GetUser", {"mode": "huge"}, 502, 10127104, 1),
    ("GetUser", {"mode": "endless"}, 502, 10127104, 1),
    ("GetUser", {"mode": "hang"}, 504, 10127104, 1),
])
def test_provider_check_tells_an_unanswering_aws_from_bad_credentials(env, action, spoil, status, code, calls):
    e = env
    if "fault" in spoil:
        e.aws.add_fault(action, code=spoil["fault"], status=500, times=100)
    else:
        e.aws.misbehave(action, spoil["mode"])
    r = execution(e)
    assert (r.status_code, error(r)) == (status, (code, "AWS did not answer", [])), r.text + e.srv.log()[-4000:]
    assert len(e.aws.calls(action=action)) == calls
    assert e.rows("SELECT COUNT(*) FROM providers")[0][0] == "0"
    # The same AWS answering again: wrong credentials are still told as such, right ones pass.
    e.aws.misbehaviours.clear()
    e.aws.faults.clear()
    r = execution(e, secret="wrong-secret")
    assert r.status_code == 422 and error(r)[2] == [10115139], r.text
    e.execution_provider()  # and waits for its zone refresh to end


def test_listings_and_uploads_past_their_bounds(env):
    e = env
    pid = e.execution_provider()
    route = instance_types(pid)
    e.aws.misbehave("DescribeInstanceTypeOfferings", "endless_pages")
    r = e.admin.get(route, timeout=60)
    assert (r.status_code, error(r)) == (502, (10100151, "AWS did not answer", [])), r.text
    assert len(e.aws.calls(action="DescribeInstanceTypeOfferings")) == BOUNDS["max_aws_list_pages"] + 1

    # The S3 probe of a new storage provider: an upload whose answer never ends.
    e.aws.create_bucket("backups", REGION)
    e.aws.misbehave("PutObject", "endless")
    r = storage(e)
    assert (r.status_code, error(r)) == (502, (10115144, "AWS did not answer", [])), r.text
    assert len(e.aws.calls(action="PutObject")) == 1
    assert "the answer is longer than 1048576 bytes" in e.srv.log()


# Each check of a new provider, and the action of it that is redirected.
REDIRECTED = [
    ("DescribeRegions", "execution", 10115139),  # the EC2 credentials
    ("GetUser", "execution", 10127104),          # the IAM account
    ("ListObjectsV2", "storage", 10115144),      # the S3 probe: its listing, upload and deletion
    ("PutObject", "storage", 10115144),
    ("DeleteObject", "storage", 10115144),
    ("DescribeInstanceTypeOfferings", "instance_types", 10100151),
]


def test_a_redirect_is_no_refusal_of_the_credentials(env):
    e = env
    pid = e.execution_provider()
    e.aws.create_bucket("backups", REGION)
    ask = {"execution": lambda: execution(e), "storage": lambda: storage(e),
           "instance_types": lambda: e.admin.get(instance_types(pid), timeout=60)}
    for action, what, code in REDIRECTED:
        for status in (301, 302, 307):
            e.aws.misbehaviours.clear()
            e.aws.misbehave(action, "redirect", status=status)
            before = len(e.aws.calls(action=action))
            r = ask[what]()
            assert (r.status_code, error(r)) == (502, (code, "AWS did not answer", [])), (action, status, r.text)
            assert len(e.aws.calls(action=action)) == before + 1, (action, status)  # neither followed nor retried
    assert e.rows("SELECT COUNT(*) FROM providers")[0][0] == "1"


def probe_file(e):
    """The local file of the S3 probe whose upload the simulator saw last."""
    key = e.aws.calls(action="PutObject")[-1]["params"]["key"]
    return "/tmp/jorv-s3-probe-%s.txt" % key.rsplit("jorv-probe-", 1)[1][:-len(".txt")]


def test_a_trickled_upload_answer_ends_at_its_bound_on_both_roads(env):
    e = env
    bound = BOUNDS["aws_call_timeout_secs"]
    e.aws.create_bucket("backups", REGION)
    e.aws.create_bucket("jorv-db", REGION)
    r = storage(e, "DB_STORAGE", "jorv-db", "db-s3")
    assert r.status_code == 201, r.text
    db_storage = r.json()["id"]
    # Half a MB (under the answer cap) at 10 bytes/s: 14 hours, and never under libcurl's
    # low-speed limit of 1 byte/s.
    e.aws.misbehave("PutObject", "trickle", size=500000)

    # The S3 probe of a new storage provider: 504 at the bound, its probe file gone.
    answer = {}
    start = time.monotonic()
    asking = threading.Thread(target=lambda: answer.update(r=storage(e, timeout=120)))
    asking.start()
    e.wait(lambda: len(e.aws.calls(action="PutObject")) == 2, what="the probe's upload")
    probe = probe_file(e)
    assert os.path.exists(probe)
    asking.join(120)
    took = time.monotonic() - start
    assert "r" in answer, "no answer in %.0f s" % took
    r = answer["r"]
    assert (r.status_code, error(r)) == (504, (10115144, "AWS did not answer", [])), r.text
    assert took < bound + 10, took
    assert not os.path.exists(probe)
    assert len(e.aws.calls(action="PutObject")) == 2  # not tried again past the bound

    # A database backup's copy: it ends at the bound with its alert.
    start = time.monotonic()
    assert e.admin.post("/api/db_backups").status_code == 200
    e.wait(lambda: e.rows(COPY_FAILED) == [[str(db_storage)]], timeout=120, what="the stuck copy's alert")
    assert time.monotonic() - start < bound + 10
    assert len(e.aws.calls(action="PutObject")) == 3

    # With a bound far off, the server's stop ends the copy and a request's probe alike: SIGTERM
    # ends the server within seconds, and the copy cut short is a failed one.
    e.srv.restart(config={"aws_call_timeout_secs": 3600})
    e.admin = wait_admin(e.srv)
    assert e.admin.post("/api/db_backups").status_code == 200
    e.wait(lambda: len(e.aws.calls(action="PutObject")) == 4, what="the copy's upload")

    def probe_cut_short():
        try:
            storage(e, name="s3-at-stop", timeout=60)
        except requests.RequestException:
            pass  # the server ended under it

    probing = threading.Thread(target=probe_cut_short)
    probing.start()
    e.wait(lambda: len(e.aws.calls(action="PutObject")) == 5, what="the probe's upload at the stop")
    start = time.monotonic()
    e.srv.proc.send_signal(signal.SIGTERM)
    try:
        e.srv.proc.wait(timeout=30)
    finally:
        took = time.monotonic() - start
        e.srv.stop()
        probing.join(60)
    assert took < 5, "the server ended %.1f s after SIGTERM" % took
    assert e.rows(COPY_FAILED) == [[str(db_storage)]] * 2


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))


# What eight answers at once of tiny elements at the 16 MiB answer cap may add to the server's
# peak memory (sanitizer build): they are refused before they are parsed, so their bodies and
# the sanitizer's own keeping are what counts; parsed, they took about 2.4 GB.
MAX_GROWTH_MB = 1024


def test_answers_of_tiny_elements_cost_a_bounded_memory(jorv_factory, mariadb):
    e = AwsEnv(jorv_factory, mariadb, config={"aws_call_timeout_secs": 120})
    try:
        pid = e.execution_provider()
        e.aws.misbehave("DescribeInstanceTypeOfferings", "elements")  # 16 MiB - 1 of "<a/>"
        url, headers = e.srv.url(instance_types(pid)), e.admin.bearer()
        before = peak_kb(e.srv.proc.pid)
        with ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda _: requests.get(url, headers=headers, timeout=300), range(8)))
        grown = (peak_kb(e.srv.proc.pid) - before) // 1024
        for r in answers:
            assert (r.status_code, error(r)) == (502, (10100151, "AWS did not answer", [])), r.text
        assert len(e.aws.calls(action="DescribeInstanceTypeOfferings")) == 8
        assert grown < MAX_GROWTH_MB, "the peak grew by %d MB" % grown
    finally:
        e.close()
