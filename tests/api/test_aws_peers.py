"""An AWS that misbehaves, through the HTTP server against the AWS simulator: answers past the
size cap (declared or endlessly chunked), listings that never stop paging, endpoints that hang
or fail in themselves. Each is answered 502 or 504 "AWS did not answer" within the configured
bounds, is never taken for bad credentials, and nothing is stored."""

import pytest

from aws_env import REGION, AwsEnv
from storage_env import error

BOUNDS = {"aws_call_timeout_secs": 3, "max_aws_answer_mb": 1, "max_aws_list_pages": 20}


@pytest.fixture
def env(jorv_factory, mariadb):
    e = AwsEnv(jorv_factory, mariadb, config=BOUNDS)
    yield e
    e.close()


def execution(e, secret=None, name="aws-x"):
    return e.admin.post("/api/providers", timeout=60, json={
        "mode": "EXECUTION", "type": "EC2", "region": REGION, "name": name,
        "details": {"access_key_id": e.aws.access_key, "secret_access_key": secret or e.aws.secret_key}})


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
    route = "/api/providers/%d/region/%s/availability_zone/%sa/instance_types" % (pid, REGION, REGION)
    e.aws.misbehave("DescribeInstanceTypeOfferings", "endless_pages")
    r = e.admin.get(route, timeout=60)
    assert (r.status_code, error(r)) == (502, (10100151, "AWS did not answer", [])), r.text
    assert len(e.aws.calls(action="DescribeInstanceTypeOfferings")) == BOUNDS["max_aws_list_pages"] + 1

    # The S3 probe of a new storage provider: an upload whose answer never ends.
    e.aws.create_bucket("backups", REGION)
    e.aws.misbehave("PutObject", "endless")
    r = e.admin.post("/api/providers", timeout=60, json={
        "mode": "GENERAL_STORAGE", "type": "S3", "region": REGION, "name": "s3-x",
        "details": {"access_key_id": e.aws.access_key, "secret_access_key": e.aws.secret_key, "bucket": "backups"}})
    assert (r.status_code, error(r)) == (502, (10115144, "AWS did not answer", [])), r.text
    assert len(e.aws.calls(action="PutObject")) == 1
    assert "the answer is longer than 1048576 bytes" in e.srv.log()
