"""The set-up of the provider and AWS suites: the AWS simulator (tests/sim/aws) that the server
reaches through AWS_ENDPOINT_URL, a simulated cluster controller, a server logged in to it, and
helpers that make providers and seed the simulator with what a cluster build leaves in AWS.

    from aws_env import aws_env          # the fixture: an AwsEnv for the test
    e.aws, e.sim, e.srv, e.admin          # AwsSim, QuenlorSim, JorvServer, admin session
    pid = e.execution_provider()          # an EXECUTION provider on the simulator's credentials
    cid = e.aws_cluster(pid)              # an "enabled" AWS cluster row in "eu-central-1"
"""

import os
import secrets
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))

from accounts import ACCOUNTS_CONFIG, wait_admin  # noqa: E402
from aws import AwsSim  # noqa: E402
from quenlor import QuenlorSim  # noqa: E402
from storage_env import SIM_PASSWORD, SIM_USER, _lit  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD = os.environ.get("JORV_BUILD_DIR", os.path.join(ROOT, "build", "asan"))
CORALD = os.environ.get("CORALD_BIN", os.path.join(BUILD, "corald", "corald"))
RAWCTL = os.environ.get("RAWCTL_BIN", os.path.join(BUILD, "rawctl", "rawctl"))
REGION = "eu-central-1"
IMAGE = "DKImage_v4.2.10"
QUIET = {"clusters_sync_period_seconds": 3600, "clusters_health_status_period_seconds": 3600,
         "aws_create_tags_retry_interval_secs": 0, "aws_create_tags_retries": 1}


def install_manager_utils(tmp, key=None):
    """The manager VM files as an operator installs them (scripts/manager_utils/install.sh with
    the built corald and rawctl) into tmp/scripts/data/manager_utils, with the segment's frame key
    written into its corald.conf (a fresh one unless given; False leaves the shipped empty key).
    Returns the folder and the key."""
    build = os.path.join(str(tmp), "build")
    for sub, binary in (("corald", CORALD), ("rawctl", RAWCTL)):
        os.makedirs(os.path.join(build, sub), exist_ok=True)
        os.symlink(os.path.abspath(binary), os.path.join(build, sub, sub))
    scripts = os.path.join(str(tmp), "scripts")
    subprocess.run(["sh", os.path.join(ROOT, "scripts", "manager_utils", "install.sh"), build, scripts], check=True,
                   capture_output=True)
    folder = os.path.join(scripts, "data", "manager_utils")
    if key is not False:
        key = key or "seg-" + secrets.token_hex(8)
        conf = os.path.join(folder, "corald.conf")
        with open(conf) as f:
            text = f.read()
        assert 'hmac_key=""\n' in text
        with open(conf, "w") as f:
            f.write(text.replace('hmac_key=""\n', "hmac_key=%s\n" % key))
    return folder, key


class AwsEnv:
    def __init__(self, jorv_factory, mariadb, config=None):
        self.db = mariadb
        self.aws = AwsSim().start()
        # One instance poll is enough for a launch or a termination (the server's waiters pause
        # 15 s and 30 s between polls; the waiting itself is tested with lib/aws).
        self.aws.configure(pending_describes=0, terminate_describes=0)
        self.sim = QuenlorSim(username=SIM_USER, password=SIM_PASSWORD).start()
        cfg = dict(ACCOUNTS_CONFIG, controller_username=SIM_USER, controller_password=SIM_PASSWORD)
        cfg.update(QUIET)
        cfg.update(config or {})
        env = {"AWS_ENDPOINT_URL": self.aws.url, "AWS_CONFIG_FILE": os.devnull,
               "AWS_SHARED_CREDENTIALS_FILE": os.devnull}
        self.srv = jorv_factory(config=cfg, env=env)
        self.admin = wait_admin(self.srv)

    def close(self):
        self.sim.stop()
        self.aws.stop()

    def sql(self, text):
        return self.db.sql(text, database="jorv2")

    rows = sql

    def insert(self, table, **values):
        cols = ["created_at", "updated_at"] + list(values)
        vals = ["NOW()", "NOW()"] + [_lit(v) for v in values.values()]
        out = self.sql("INSERT INTO `%s` (%s) VALUES (%s); SELECT LAST_INSERT_ID();"
                       % (table, ", ".join("`%s`" % c for c in cols), ", ".join(vals)))
        return int(out[-1][0])

    def uuid(self, cid):
        """The server's own UUID (the value of the "JORV UUID" tags); asking for no address makes
        the server draw it when it has none yet."""
        r = self.admin.put("/api/clusters/%d/allocate_public_ips/0" % cid)
        assert r.status_code == 200 and r.json() == [], r.text
        return self.rows("SELECT value FROM infos WHERE name = 'UUID' AND deleted_at IS NULL")[0][0]

    def execution_provider(self, name="aws-1"):
        r = self.admin.post("/api/providers", json={
            "mode": "EXECUTION", "type": "EC2", "region": REGION, "name": name,
            "details": {"access_key_id": self.aws.access_key, "secret_access_key": self.aws.secret_key}})
        assert r.status_code == 201, r.text
        pid = r.json()["id"]
        # The zone refresh of the new provider runs in the background: wait for its end, so that
        # its calls are not mixed with the test's.
        self.srv.wait_log("The zone refresh of provider %d has ended" % pid, timeout=30)
        return pid

    def general_provider(self, name="nfs-1"):
        r = self.admin.post("/api/providers", json={
            "mode": "GENERAL_STORAGE", "type": "NFS", "region": "", "name": name,
            "details": {"nfs_server_ip": "10.0.0.9", "nfs_server_path": "/export"}})
        assert r.status_code == 201, r.text
        return r.json()["id"]

    def cluster(self, name="c1", status="enabled", **fields):
        values = dict(name=name, status=status, port=self.sim.port)
        values.update(fields)
        return self.insert("clusters", **values)

    def aws_cluster(self, provider, name="aws-c", quenlor_ip="", status="enabled"):
        return self.cluster(name, status, host="aws", region=REGION, execution_provider_id=provider,
                            quenlor_ip=quenlor_ip)

    def boto(self, service, region=REGION):
        return boto_client(self.aws, service, region)

    def wait(self, cond, timeout=20, what="condition"):
        deadline = time.time() + timeout
        while not cond():
            assert time.time() < deadline, "%s not reached\n%s" % (what, self.srv.log()[-3000:])
            time.sleep(0.05)


def boto_client(aws, service, region=REGION):
    """A botocore client of the simulator `aws` under its own credentials, one try a call."""
    import botocore.session
    from botocore.config import Config
    return botocore.session.get_session().create_client(
        service, region_name=region, endpoint_url=aws.url,
        aws_access_key_id=aws.access_key, aws_secret_access_key=aws.secret_key,
        config=Config(retries={"max_attempts": 1}, s3={"addressing_style": "path"}))


def tag_map(obj):
    return {t["Key"]: t["Value"] for t in obj.get("Tags") or obj.get("TagSet") or []}


def everything_billed_is_tagged(e, cid):
    """Every AWS object that costs money carries the cluster's tag."""
    ec2 = e.boto("ec2")
    objs = ec2.describe_vpcs()["Vpcs"] + ec2.describe_subnets()["Subnets"]
    objs += [g for g in ec2.describe_security_groups()["SecurityGroups"] if g["GroupName"] != "default"]
    objs += ec2.describe_network_interfaces()["NetworkInterfaces"]
    objs += [i for r in ec2.describe_instances()["Reservations"] for i in r["Instances"]]
    objs += ec2.describe_addresses()["Addresses"] + ec2.describe_volumes()["Volumes"]
    for o in objs:
        assert tag_map(o).get("ClusterID") == str(cid), o


def locked_mode_released(e, timeout=10):
    """The server leaves Locked mode: maintenance can be turned on and off again.

    The job's last row is written a moment before it lets go of the mode, so this waits briefly."""
    e.wait(lambda: e.admin.put("/api/maintenance").status_code == 200, timeout=timeout, what="Locked mode released")
    assert e.admin.delete("/api/maintenance").status_code == 200


@pytest.fixture
def aws_env(jorv_factory, mariadb):
    os.environ.setdefault("AWS_CONFIG_FILE", os.devnull)
    e = AwsEnv(jorv_factory, mariadb)
    yield e
    e.close()
