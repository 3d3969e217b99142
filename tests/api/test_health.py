"""The health page: the server's checks with fake systemctl, ufw and curl on PATH, and the
clusters' stored reports."""

import json
import os
import stat
import sys

import pytest

from accounts import wait_admin
from storage_env import SIM_PASSWORD, SIM_USER, StorageEnv
from quenlor import QuenlorSim  # noqa: E402  (storage_env puts tests/sim on the path)
from test_scheduler import CLOSED_MAP_SERVICE, wait_for

# One program for systemctl, ufw and curl: answers what scenario.json beside it says for its
# command line ("systemctl status mysql": [exit status, output]); anything else exits 0.
FAKE = """#!%s
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "scenario.json")) as f:
    scenario = json.load(f)
code, out = scenario.get(" ".join([os.path.basename(sys.argv[0])] + sys.argv[1:]), [0, ""])
sys.stdout.write(out)
sys.exit(code)
""" % sys.executable

HEALTHY = {
    "curl -v -sX GET http://localhost/tessikc/messages": [0, "> GET /tessikc/messages HTTP/2\n< HTTP/2 200\n< content-type: application/json\n"],
    "ufw status verbose": [0, "Status: active\nLogging: on (low)\n"],
}
BROKEN = {
    "systemctl status mysql": [3, "x mysql.service\n   Active: failed (Result: exit-code)\n"],
    "systemctl status tessik": [4, "Unit tessik.service could not be found.\n"],
    "systemctl status apache2": [3, "   Active: failed\n"],
    "systemctl status certbot": [3, "   Active: inactive (dead)\nTriggeredBy: certbot.timer\n"],
    "systemctl is-active docker": [3, "inactive\n"],
    "systemctl status etcd": [4, "Unit etcd.service could not be found.\n"],
    "curl -v -sX GET http://localhost/tessikc/messages": [0, "< HTTP/1.1 503 Service Unavailable\n"],
    "ufw status verbose": [0, "Status: inactive\n"],
}

SERVICES = ["root_vdisk_usage", "ram_consumption", "cpu_consumption", "database", "tessik", "docker", "certbot",
            "apache", "etcd", "firewall"]


class Fakes:
    def __init__(self, d):
        self.dir = d
        d.mkdir(exist_ok=True)
        for name in ("systemctl", "ufw", "curl"):
            p = d / name
            p.write_text(FAKE)
            p.chmod(p.stat().st_mode | stat.S_IXUSR)
        self.set({})

    def set(self, scenario):
        tmp = self.dir / "scenario.tmp"
        tmp.write_text(json.dumps(scenario))
        os.replace(tmp, self.dir / "scenario.json")

    def path(self):
        return "%s:%s" % (self.dir, os.environ["PATH"])


@pytest.fixture
def env(jorv_factory, mariadb, tmp_path):
    e = StorageEnv(jorv_factory, mariadb, config={"update_jorv_health_services_seconds": 1,
                                                   "clusters_health_status_period_seconds": 1,
                                                   "cluster_map_api_url": CLOSED_MAP_SERVICE})
    e.srv.stop()
    # What the first start (without the fakes) stored is not this test's.
    e.sql("DELETE FROM jorv_health_statuses")
    e.fakes = Fakes(tmp_path / "fakebin")
    e.srv.extra_env["PATH"] = e.fakes.path()
    yield e
    e.close()


def services(admin):
    r = admin.get("/api/health_status")
    assert r.status_code == 200, r.text
    return r.json()


def test_service_checks_report_what_the_host_says(env):
    env.fakes.set(HEALTHY)
    env.srv.start()
    admin = wait_admin(env.srv)
    body = wait_for(lambda: (lambda b: b if b["services"]["firewall"]["status"] and
                             b["services"]["cpu_consumption"]["status"] else None)(services(admin)))
    assert list(body) == ["description_services", "services_status", "services", "description_clusters",
                          "clusters_status", "clusters"]
    assert list(body["services"]) == SERVICES
    s = body["services"]
    # The host's own figures (a busy CPU) may read "error"; every service check reads "ok".
    resources_ok = all(s[k]["status"] == "ok" for k in SERVICES[:3])
    assert (body["services_status"], body["clusters_status"], body["clusters"]) == \
        ("ok" if resources_ok else "error", "ok", [])
    assert s["database"] == {"status": "ok", "installed": True,
                             "description": "The database service status of the JORV VM.", "jorv_access": True}
    # An HTTP/2 status line without a reason text is an answer too.
    assert (s["tessik"]["status"], s["tessik"]["tessik_connected"]) == ("ok", True)
    assert s["firewall"] == {"status": "ok", "description": "The UFW status of the JORV VM.", "installed": True,
                             "required_opened_ports": None}
    for name in ("apache", "docker", "certbot", "etcd"):
        assert (s[name]["status"], s[name]["installed"]) == ("ok", True), name
    assert list(s["cpu_consumption"]) == ["status", "usage_percentage", "description", "total_cores"]
    assert s["cpu_consumption"]["total_cores"] >= 1
    assert s["root_vdisk_usage"]["total_size_gbs"] > 0 and s["ram_consumption"]["total_size_gbs"] > 0

    # The host's services fail or go missing: the next check says so.
    env.fakes.set(BROKEN)
    want = {"database": ("error", True), "tessik": ("error", False), "apache": ("error", True),
            # an inactive certbot unit waits for its timer
            "certbot": ("ok", True), "docker": ("error", True), "etcd": ("error", False),
            "firewall": ("error", True)}

    def statuses(s):
        return {name: (s[name]["status"], s[name]["installed"]) for name in want}
    # A check writes its services one by one: wait for a check whose every service is in.
    s = wait_for(lambda: (lambda b: b if statuses(b) == want else None)(services(admin)["services"]))
    body = services(admin)
    assert body["services_status"] == "error"
    assert statuses(s) == want
    assert (s["database"]["jorv_access"], s["tessik"]["tessik_connected"], s["etcd"]["etcd_connected"]) == \
        (False, False, False)
    # A certbot unit whose last run failed is an error.
    env.fakes.set(dict(BROKEN, **{"systemctl status certbot": [3, "   Active: failed (Result: exit-code)\n"]}))
    assert wait_for(lambda: services(admin)["services"]["certbot"]["status"] == "error")
    # The row names as stored.
    names = sorted(r[0] for r in env.rows("SELECT name FROM jorv_health_statuses"))
    assert names == sorted(["database", "tessik", "apache", "certbot", "docker", "etcd", "firewall",
                            "root_vdisk_usage", "ram_consumption", "cpu_usage"])


def doc(services_status, hardware_status, **extra):
    d = {"services_status": {"description": "svc", "status": services_status,
                             "services": {"database": {"status": "ok", "installed": True, "unknown": 1}}},
         "hardware_status": {"description": "hw", "status": hardware_status,
                             "nodes": [{"node_id": "n1", "status": "ok", "storage": {"disks": [{"id": "d1"}]}}]}}
    d.update(extra)
    return d


def test_cluster_entries_follow_their_documents_and_status(env):
    env.fakes.set(HEALTHY)
    a = env.cluster("a")
    other = QuenlorSim(username=SIM_USER, password=SIM_PASSWORD).start()
    try:
        b = env.cluster("b", port=other.port)
        off = env.cluster("off", status="disabled", port=9)
        env.insert("cluster_health_statuses", cluster_id=off, cluster_health=json.dumps(doc("error", "error")))
        env.insert("cluster_health_statuses", cluster_id=999, cluster_health=json.dumps(doc("ok", "ok")))
        env.sim.update_state({"health_status": doc("error", "warning", extra_key="dropped")})
        other.add_fault("not_json", method="GET", path="api/health_status", times=0)
        env.srv.start()
        admin = wait_admin(env.srv)
        body = wait_for(lambda: (lambda x: x if len(x["clusters"]) == 3 else None)(services(admin)))
    finally:
        other.stop()
    entries = {c["id"]: c for c in body["clusters"]}
    assert set(entries) == {a, b, off}  # the row of a cluster that is gone is left out
    assert list(entries[a]) == ["id", "status", "name", "description", "services_status", "hardware_status"]
    assert (entries[a]["status"], entries[a]["name"], entries[a]["description"]) == \
        ("error", "a", "The Cluster connected status.")
    # The document is served in its records' shape: keys of the records only, all of them.
    svc = entries[a]["services_status"]
    assert list(svc) == ["description", "status", "services"]
    assert list(svc["services"]["database"]) == ["status", "installed", "quenlor_access", "storage_access",
                                                 "description"]
    assert svc["services"]["support_access"] == {"status": "", "support_port": 0, "support_port_enabled": False,
                                                 "description": ""}
    disk = entries[a]["hardware_status"]["nodes"][0]["storage"]["disks"][0]
    assert disk["id"] == "d1" and disk["is_initialized"] is False
    assert entries[a]["hardware_status"]["nodes"][0]["network"]["network_nics"] is None
    # A body that is no JSON is kept as a failed report.
    assert entries[b]["status"] == "error"
    assert entries[off]["status"] == "disabled"
    assert body["clusters_status"] == "error"


def test_warnings_only_make_a_warning(env):
    env.fakes.set(HEALTHY)
    env.cluster("a")
    env.sim.update_state({"health_status": doc("ok", "warning")})
    env.srv.start()
    admin = wait_admin(env.srv)
    body = wait_for(lambda: (lambda x: x if x["clusters"] else None)(services(admin)))
    assert (body["clusters"][0]["status"], body["clusters_status"]) == ("warning", "warning")


def test_only_an_administrator_sees_it(env):
    env.srv.config["update_jorv_health_services_seconds"] = 3600
    env.srv.start()
    wait_admin(env.srv)
    r = env.srv.get("/api/health_status")
    assert r.status_code == 401
