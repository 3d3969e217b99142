"""A cluster's template repositories against the simulated controller."""

import json

import pytest

from accounts import wait_admin
from storage_env import error, plain
from test_scheduler import stopped_env, wait_for


@pytest.fixture
def env(jorv_factory, mariadb, tmp_path):
    e = stopped_env(jorv_factory, mariadb, tmp_path, clusters_sync_period_seconds=3600)
    yield e
    e.close()


def start(env, synced=(), **config):
    """Starts the server; waits for the start-up sync of the clusters named."""
    env.srv.config.update(config)
    env.srv.start()
    admin = wait_admin(env.srv)
    for cid in synced:
        env.srv.wait_log("### Completed running the update cluster assets for the Cluster ID: %d" % cid, timeout=30)
    return admin


def test_add_list_and_delete(env):
    cid = env.cluster()
    admin = start(env, synced=[cid])
    r = admin.post("/api/clusters/%d/templates_repos" % cid,
                   json={"username": "u", "password": "secret-pw", "repository_name": "lib", "url": "http://r",
                         "region": ""})
    assert r.status_code == 200, r.text
    # Empty values stay out of the controller's body; the password goes to the controller only.
    sent = json.loads(env.sim.get_calls(method="POST", path="api/repositories")[0]["body"])
    assert sent == {"username": "u", "password": "secret-pw", "repository_name": "lib", "url": "http://r"}
    made = r.json()
    assert list(made) == ["id", "username", "password", "repository_name", "url", "region", "token"]
    assert (made["username"], made["password"], made["repository_name"], made["token"]) == ("u", "", "lib", "")
    assert env.rows("SELECT quenlor_id, password, token FROM repos WHERE id = %d" % made["id"]) == [["1", "", ""]]

    # What the controller answers is served, without its secrets.
    env.sim.add_fault("error", method="POST", path="api/repositories", status=200,
                      body={"id": 40, "username": "v", "password": "p", "repository_name": "other", "url": "u2",
                            "region": "eu", "token": "t"})
    r = admin.post("/api/clusters/%d/templates_repos" % cid, json={"url": "http://x"})
    assert r.status_code == 200
    assert {k: r.json()[k] for k in ("repository_name", "region", "password", "token")} == \
        {"repository_name": "other", "region": "eu", "password": "", "token": ""}
    listed = admin.get("/api/clusters/%d/templates_repos" % cid).json()
    assert [x["repository_name"] for x in listed] == ["lib", "other"]
    assert all(x["password"] == "" and x["token"] == "" for x in listed)

    r = admin.delete("/api/clusters/%d/templates_repos/%d" % (cid, made["id"]))
    assert (r.status_code, r.content) == (204, b"")
    assert env.sim.get_calls(method="DELETE")[0]["path"] == "api/repositories/1"
    assert [x["repository_name"] for x in admin.get("/api/clusters/%d/templates_repos" % cid).json()] == ["other"]
    r = admin.get("/api/clusters/999/templates_repos")
    assert (r.status_code, r.text) == (200, "[]")


def test_refusals(env):
    cid = env.cluster()
    other = env.cluster("c2")
    nameless = env.cluster("")
    off = env.cluster("c-off", status="disabled", port=9)  # stays disabled: nothing answers there
    admin = start(env, synced=[cid, other])
    # Rows the start-up pull would have removed (the controller lists none).
    theirs = env.insert("repos", cluster_id=other, quenlor_id=9, repo_name="theirs")
    mine = env.insert("repos", cluster_id=cid, quenlor_id=3, repo_name="mine")
    ok = {"url": "http://r"}
    cases = [
        ("GET", "/api/clusters/x/templates_repos", None, 400, (10125101, "Provided Cluster ID is invalid.", [])),
        ("DELETE", "/api/clusters/x/templates_repos/1", None, 400, (10125102, "Provided Cluster ID is invalid.", [])),
        ("DELETE", "/api/clusters/%d/templates_repos/x" % cid, None, 400,
         (10125103, "Invalid Repository ID provided.", [])),
        ("POST", "/api/clusters/%d/templates_repos" % cid, "", 400, (10125104, "Invalid Request data provided.", [])),
        ("POST", "/api/clusters/%d/templates_repos" % cid, {"url": 5}, 400,
         (10125104, "Invalid Request data provided.", [])),
        # The body is read before the cluster ID.
        ("POST", "/api/clusters/x/templates_repos", "", 400, (10125104, "Invalid Request data provided.", [])),
        ("POST", "/api/clusters/x/templates_repos", ok, 400, (10125105, "Provided Cluster ID is invalid.", [])),
        ("POST", "/api/clusters/999/templates_repos", ok, 404, (10125106, "Cluster not found.", [])),
        ("POST", "/api/clusters/%d/templates_repos" % nameless, ok, 404, (10125106, "Cluster not found.", [])),
        ("POST", "/api/clusters/%d/templates_repos" % off, ok, 500, (10125107, "Cluster is not connected.", [])),
        ("DELETE", "/api/clusters/999/templates_repos/1", None, 404, (10125108, "Cluster not found.", [])),
        ("DELETE", "/api/clusters/%d/templates_repos/1" % off, None, 500, (10125109, "Cluster is not connected.", [])),
        ("DELETE", "/api/clusters/%d/templates_repos/%d" % (cid, theirs), None, 404,
         (10125110, "Repository not found.", [])),
        # The controller's refusals: the add passes its field errors on, the delete does not.
        ("POST", "/api/clusters/%d/templates_repos" % cid, {"username": "u"}, 422,
         (11001001, "Invalid repository", [1002])),
    ]
    for method, path, body, status, want in cases:
        kw = {"data": body} if isinstance(body, str) else {"json": body}
        r = admin.request(method, path, **kw)
        assert (r.status_code, error(r)) == (status, want), (method, path, r.text)
    assert len(env.sim.get_calls(method="POST", path="api/repositories")) == 1
    assert env.sim.get_calls(method="DELETE") == []

    env.sim.add_fault("error", method="DELETE", path="api/repositories/{id}", status=404,
                      body={"code": 101, "message": "m", "errors": [{"code": 1, "message": "x", "field": "f",
                                                                     "detail": ""}]})
    r = admin.delete("/api/clusters/%d/templates_repos/%d" % (cid, mine))
    assert (r.status_code, error(r)) == (422, (11000101, "m", []))
    env.sim.add_fault("not_json", method="POST", path="api/repositories", status=500, apply=False)
    r = admin.post("/api/clusters/%d/templates_repos" % cid, json=ok)
    assert (r.status_code, plain(r)) == (500, ["Failed to create repository on the Quenlor API"])
    env.sim.add_fault("not_json", method="DELETE", path="api/repositories/{id}", status=500, apply=False)
    r = admin.delete("/api/clusters/%d/templates_repos/%d" % (cid, mine))
    assert (r.status_code, plain(r)) == (500, ["Failed to delete repository on the Quenlor API"])
    # Nothing was removed by the refused deletes.
    assert env.rows("SELECT deleted_at IS NULL FROM repos WHERE id = %d" % mine) == [["1"]]


def test_pull_mirrors_the_controllers_list(env):
    cid = env.cluster()
    gone = env.insert("repos", cluster_id=cid, quenlor_id=77, repo_name="gone")
    env.sim.update_state({"repositories": [
        {"id": 5, "username": "u", "password": "p", "repository_name": "made-elsewhere", "url": "http://e",
         "region": "r1", "token": "t"}]})
    admin = start(env, clusters_sync_period_seconds=1)

    def names():
        return [x["repository_name"] for x in admin.get("/api/clusters/%d/templates_repos" % cid).json()]

    assert wait_for(lambda: names() == ["made-elsewhere"]), names()
    assert env.rows("SELECT deleted_at IS NOT NULL FROM repos WHERE id = %d" % gone) == [["1"]]
    assert env.rows("SELECT password, token, region FROM repos WHERE quenlor_id = 5") == [["", "", "r1"]]
    # A failed list changes nothing; an empty list removes every row.
    env.sim.add_fault("error", method="GET", path="api/repositories", times=0, status=500)
    before = len(env.sim.get_calls(path="api/repositories"))
    assert wait_for(lambda: len(env.sim.get_calls(path="api/repositories")) >= before + 2)
    assert names() == ["made-elsewhere"]
    env.sim.clear_faults()
    env.sim.update_state({"repositories": []})
    assert wait_for(lambda: names() == [])
