"""The server's own session entries at a cluster's controller go when the cluster is deleted:
those with the server's public IP and the cluster's port, read case-blind, and no others."""

import http.server
import threading

import pytest

from storage_env import StorageEnv

PUBLIC_IP = "203.0.113.7"


class Metadata(http.server.BaseHTTPRequestHandler):
    """The instance-metadata address of the server."""

    def do_GET(self):
        body = PUBLIC_IP.encode() if self.path == "/latest/meta-data/public-ipv4" else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


@pytest.fixture
def env(jorv_factory, mariadb):
    meta = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Metadata)
    threading.Thread(target=meta.serve_forever, daemon=True).start()
    e = StorageEnv(jorv_factory, mariadb, config={"aws_meta_url": "http://127.0.0.1:%d" % meta.server_port})
    yield e
    e.close()
    meta.shutdown()


def test_deleting_a_cluster_removes_the_servers_own_entries(env):
    cid = env.cluster()
    port = env.sim.port
    env.sim.update_state({"jorv2_sessions": [
        {"id": 1, "ip": PUBLIC_IP, "port": port},
        {"ID": 2, "IP": "198.51.100.1", "Port": port},     # another server
        {"Id": 3, "Ip": PUBLIC_IP, "PORT": port},          # keys in another case
        {"id": 4, "ip": PUBLIC_IP, "port": port + 1},      # another cluster of this server
    ]})
    r = env.admin.delete("/api/clusters/%d" % cid)
    assert r.status_code == 204, r.text
    assert [c["path"] for c in env.sim.get_calls(method="DELETE")] == ["api/jorv2/1", "api/jorv2/3"]


def test_a_failed_delete_stops_the_removal_but_not_the_deletion(env):
    cid = env.cluster()
    port = env.sim.port
    env.sim.update_state({"jorv2_sessions": [{"id": 1, "ip": PUBLIC_IP, "port": port},
                                             {"id": 2, "ip": PUBLIC_IP, "port": port}]})
    env.sim.add_fault("error", method="DELETE", path="api/jorv2/1", status=500)
    r = env.admin.delete("/api/clusters/%d" % cid)
    assert r.status_code == 204, r.text
    assert [c["path"] for c in env.sim.get_calls(method="DELETE")] == ["api/jorv2/1"]
    env.srv.wait_log("Failed to delete JORV2 session, err: ")
    assert env.rows("SELECT COUNT(*) FROM clusters WHERE id = %d AND deleted_at IS NULL" % cid) == [["0"]]
