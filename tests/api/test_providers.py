"""Providers through the HTTP server against the AWS simulator: the field rules, creation with
the EC2 credential check, the IAM account ID and the S3 probe, the served record and what each
role sees of the credentials, the zone refresh, the instance types of a zone, deletion."""

import pytest

from aws_env import IMAGE, REGION, aws_env  # noqa: F401  (aws_env is a fixture)
from accounts import login, make_user
from storage_env import error


def test_field_rules_refuse_before_any_aws_call(aws_env):
    e = aws_env
    cases = [
        ({}, [10115104, 10115105, 10115107]),
        ({"name": "x", "mode": "NOPE", "type": "EC2"}, [10115108]),
        ({"name": "x", "mode": "DB_STORAGE", "type": "NFS"}, [10115106]),
        ({"name": "x", "mode": "DB_STORAGE", "type": "S3"}, [10115112, 10115113, 10115143]),
        ({"name": "x", "mode": "GENERAL_STORAGE", "type": "S3", "region": REGION,
          "details": {"access_key_id": "a", "secret_access_key": "b"}}, [10115114]),
        ({"name": "x", "mode": "GENERAL_STORAGE", "type": "NFS",
          "details": {"nfs_server_ip": "300.1.1.1", "nfs_server_path": "/e"}}, [10115111]),
        ({"name": "x", "mode": "GENERAL_STORAGE", "type": "NFS"}, [10115109, 10115110]),
        ({"name": "x", "mode": "EXECUTION", "type": "EC2"}, [10115112, 10115113]),
    ]
    for body, codes in cases:
        r = e.admin.post("/api/providers", json=body)
        assert r.status_code == 422, (body, r.text)
        code, msg, fields = error(r)
        assert (code, fields) == (10115103, codes), body
    assert e.aws.calls() == []
    # The bucket's error names the field "url".
    r = e.admin.post("/api/providers", json=cases[4][0])
    assert [x["field"] for x in r.json()["errors"]] == ["url"]
    r = e.admin.post("/api/providers", data="{not json")
    assert r.status_code == 400 and error(r)[0] == 10115138


def test_execution_provider_is_checked_stored_encrypted_and_its_zones_refreshed(aws_env):
    e = aws_env
    # The node image in two regions: in eu-central-1 it is the account's own, in eu-west-1 only
    # a foreign account publishes an image of that name, which the lookup must not take.
    e.aws.add_image(IMAGE, region=REGION, owner="123456789012")
    e.aws.add_image(IMAGE, region="eu-west-1", owner="999999999999")
    pid = e.execution_provider()
    assert e.rows("SELECT COUNT(*) FROM availability_zones WHERE execution_provider_id = %d" % pid)[0][0] == "3"
    row = e.rows("SELECT account_id, details FROM providers WHERE id = %d" % pid)[0]
    assert row[0] == "123456789012"
    assert e.aws.secret_key not in row[1] and e.aws.access_key in row[1]
    assert e.aws.secret_key not in e.srv.log()
    # The credential check, the account ID, then the refresh.
    assert e.aws.calls("ec2", "DescribeRegions")[0]["region"] == "eu-central-1"
    assert len(e.aws.calls("iam", "GetUser")) == 1
    images = e.aws.calls("ec2", "DescribeImages")
    assert images and all(c["params"].get("Owner.1") == "self" for c in images)

    r = e.admin.get("/api/availability_zones?provider=%d" % pid)
    assert r.status_code == 200
    assert r.json() == [{"region": REGION, "zones": [REGION + "a", REGION + "b", REGION + "c"]}]
    for q in ("", "?provider=abc", "?provider=0"):
        r = e.admin.get("/api/availability_zones" + q)
        assert (r.status_code, r.json()) == (200, [])

    # A second provider that finds the image nowhere (its look-ups refused) keeps the first
    # provider's region and zones.
    e.aws.add_fault("DescribeImages", code="UnauthorizedOperation", status=403, times=4)
    e.aws.credentials["AKIAOTHER0000001"] = {"secret": "other-secret-0000000000000000", "account": "222222222222",
                                             "user": "other"}
    r = e.admin.post("/api/providers", json={
        "mode": "EXECUTION", "type": "EC2", "region": REGION, "name": "aws-2",
        "details": {"access_key_id": "AKIAOTHER0000001", "secret_access_key": "other-secret-0000000000000000"}})
    assert r.status_code == 201, r.text
    other = r.json()["id"]
    e.srv.wait_log("The zone refresh of provider %d has ended" % other, timeout=30)
    r = e.admin.get("/api/availability_zones?provider=%d" % pid)
    assert [z["region"] for z in r.json()] == [REGION]
    assert e.admin.get("/api/availability_zones?provider=%d" % other).json() == []


def test_served_record_and_the_credentials_each_role_sees(aws_env):
    e = aws_env
    pid = e.execution_provider()
    nfs = e.general_provider()
    r = e.admin.get("/api/providers/%d" % pid)
    assert r.status_code == 200
    rec = r.json()
    assert list(rec) == ["id", "mode", "state", "region", "name", "type", "clusters_assigned", "details"]
    assert rec["clusters_assigned"] is None
    assert rec["details"]["access_key_id"] == e.aws.access_key
    assert rec["details"]["secret_access_key"] != e.aws.secret_key  # only its encrypted form

    uid, pw = make_user(e.srv, e.admin, "bob")
    bob = login(e.srv, "bob", pw)
    for r in (bob.get("/api/providers/%d" % pid), bob.get("/api/providers")):
        assert r.status_code == 200
        text = r.text
        assert e.aws.access_key not in text and "secret_access_key" not in text
    assert bob.post("/api/providers", json={}).status_code == 403
    assert bob.delete("/api/providers/%d" % nfs).status_code == 403

    assert [p["id"] for p in e.admin.get("/api/providers?mode=STORAGE").json()] == [nfs]
    assert len(e.admin.get("/api/providers").json()) == 2
    assert e.admin.get("/api/providers/modes_availability").json() == {
        "GENERAL_STORAGE_PROVIDER": True, "DB_STORAGE_PROVIDER": False, "EXECUTION_PROVIDER": True}
    assert error(e.admin.get("/api/providers/999"))[:2] == (10115102, "provider not found.")
    assert error(e.admin.get("/api/providers/x"))[0] == 10115101
    r = e.admin.post("/api/providers", json={"mode": "GENERAL_STORAGE", "type": "NFS", "name": "nfs-1",
                                             "details": {"nfs_server_ip": "::1", "nfs_server_path": "/e"}})
    assert error(r)[2] == [10115141]


def test_s3_probe_keeps_customer_objects_and_reads_every_page(aws_env):
    e = aws_env
    e.aws.create_bucket("backups", REGION)
    s3 = e.boto("s3")
    s3.put_object(Bucket="backups", Key="some_folder/empty.txt", Body=b"customer data")
    for i in range(3):
        s3.put_object(Bucket="backups", Key="old-%d" % i, Body=b"x")
    e.aws.configure(page_size=1)
    body = {"mode": "GENERAL_STORAGE", "type": "S3", "region": REGION, "name": "s3-1",
            "details": {"access_key_id": e.aws.access_key, "secret_access_key": e.aws.secret_key, "bucket": "backups"}}
    r = e.admin.post("/api/providers", json=body)
    assert r.status_code == 201, r.text
    assert len(e.aws.calls("s3", "ListObjectsV2")) >= 4  # every page of the four objects
    puts = [c["params"]["key"] for c in e.aws.calls("s3", "PutObject")[4:]]
    deletes = [c["params"]["key"] for c in e.aws.calls("s3", "DeleteObject")]
    assert len(puts) == 1 and puts == deletes and puts[0] != "some_folder/empty.txt"
    assert s3.get_object(Bucket="backups", Key="some_folder/empty.txt")["Body"].read() == b"customer data"
    assert sorted(e.aws.state()["s3"]["backups"]["objects"]) == [
        "old-0", "old-1", "old-2", "some_folder/empty.txt"]

    cases = [
        ({"bucket": "missing"}, "Error listing bucket. Err: "),
        ({"secret_access_key": "wrong-secret"}, "Error listing bucket. Err: "),
    ]
    for change, prefix in cases:
        b = dict(body, name="s3-x")
        b["details"] = dict(body["details"], **change)
        r = e.admin.post("/api/providers", json=b)
        assert r.status_code == 422, r.text
        assert error(r)[0] == 10115144 and r.json()["message"].startswith(prefix)
    # A refused upload is the probe's failure; an S3 failing in itself did not answer.
    e.aws.add_fault("PutObject", code="AccessDenied", status=403, times=1)
    r = e.admin.post("/api/providers", json=dict(body, name="s3-y"))
    assert r.status_code == 422 and r.json()["message"].startswith("Failed to upload a sample file to the S3 bucket.")
    e.aws.add_fault("PutObject", code="InternalError", status=500, times=3)
    r = e.admin.post("/api/providers", json=dict(body, name="s3-y"))
    assert (r.status_code, error(r)) == (502, (10115144, "AWS did not answer", [])), r.text
    assert int(e.rows("SELECT COUNT(*) FROM providers")[0][0]) == 1


def test_instance_types_and_deletion(aws_env):
    e = aws_env
    pid = e.execution_provider()
    e.srv.restart(config={"aws_instance_types": ["c5.4xlarge", "m5.large", "x9.metal"]})
    from accounts import wait_admin
    e.admin = wait_admin(e.srv)
    e.aws.configure(page_size=2)
    r = e.admin.get("/api/providers/%d/region/%s/availability_zone/%sa/instance_types" % (pid, REGION, REGION))
    assert r.status_code == 200, r.text
    assert r.json() == ["m5.large", "c5.4xlarge"]  # in the order of the offerings
    assert len(e.aws.calls("ec2", "DescribeInstanceTypeOfferings")) > 1
    r = e.admin.get("/api/providers/%d/region/%s/availability_zone/%sa/instance_types" % (e.general_provider(), REGION, REGION))
    assert error(r)[0] == 10100149

    nfs = e.general_provider("nfs-2")
    cid = e.cluster("uses-nfs", general_storage_provider_id=nfs)
    assert error(e.admin.delete("/api/providers/%d" % nfs))[0] == 10115117
    aws_c = e.aws_cluster(pid)
    assert error(e.admin.delete("/api/providers/%d" % pid))[0] == 10115142
    e.sql("DELETE FROM clusters WHERE id IN (%d, %d)" % (cid, aws_c))
    e.insert("availability_zones", name="z", region_id=1, execution_provider_id=pid)
    assert e.admin.delete("/api/providers/%d" % pid).status_code == 204
    assert e.rows("SELECT COUNT(*) FROM availability_zones WHERE execution_provider_id = %d" % pid)[0][0] == "0"
    assert error(e.admin.get("/api/providers/%d" % pid))[0] == 10115102
    assert error(e.admin.delete("/api/providers/%d" % pid))[0] == 10115116
