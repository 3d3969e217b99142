"""GET /api/recipes/execution_status against a real container engine (podman's Docker API):
ready, a playbook image of another ID, no engine at the configured address, no docker command
on PATH, and the logged-in check; and against an engine whose image list never ends."""

import os
import shutil
import sys

import pytest
import requests

from accounts import ACCOUNTS_CONFIG, make_user, login, wait_admin
from podman import podman_engine  # noqa: F401  (fixture)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
from docker_engine import MisbehavingEngine  # noqa: E402


def check(srv, session):
    r = session.get("/api/recipes/execution_status")
    return r.status_code, r.json()


def test_readiness(jorv_factory, podman_engine, tmp_path):  # noqa: F811
    base = dict(ACCOUNTS_CONFIG, docker_host=podman_engine.host,
                alpine_docker_image_id=podman_engine.image_id)
    srv = jorv_factory(config=base)
    admin = wait_admin(srv)
    assert check(srv, admin) == (200, None)
    # Open to every logged-in role, closed to a client that is not logged in.
    uid, password = make_user(srv, admin, "bob")
    assert check(srv, login(srv, "bob", password)) == (200, None)
    assert requests.get(srv.url("/api/recipes/execution_status"), timeout=30).status_code == 401

    def failure(code, message):
        return 500, {"code": code, "message": message, "errors": []}

    # The image is found by its whole ID, "sha256:" included.
    srv.restart(config=dict(base, alpine_docker_image_id=podman_engine.image_id[len("sha256:"):]))
    assert check(srv, wait_admin(srv)) == failure(10113156, "Docker image not found.")

    # The configured address holds, whatever the process environment names.
    srv.stop()
    srv.extra_env["DOCKER_HOST"] = podman_engine.host
    srv.config.update(base, docker_host="unix://%s/none.sock" % tmp_path)
    srv.start()
    assert check(srv, wait_admin(srv)) == failure(10113155, "Failed to retrieve Docker images")
    assert "Cannot get Image List. Err:" in srv.log()

    srv.restart(config=dict(base, docker_host="ftp://127.0.0.1"))
    assert check(srv, wait_admin(srv)) == failure(10113154, "Failed to instantiate new Docker client.")

    # No docker command on PATH: a PATH of the programs the server needs but docker.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for prog in ("openssl", "mysql", "mariadb", "ssh", "ssh-keygen"):
        p = shutil.which(prog)
        if p:
            os.symlink(p, bindir / prog)
    srv.stop()
    srv.extra_env["PATH"] = str(bindir)
    srv.config.update(base)
    srv.start()
    assert check(srv, wait_admin(srv)) == failure(10113153, "Docker is not installed.")
    assert "Cannot run Docker: " in srv.log()


def test_an_image_list_past_the_cap_fails_the_check(jorv_factory, tmp_path):
    srv = jorv_factory(config=dict(ACCOUNTS_CONFIG, docker_host="unix://%s/none.sock" % tmp_path,
                                   max_docker_answer_mb=1))
    for mode in ("endless", "huge"):
        with MisbehavingEngine(tmp_path / ("%s.sock" % mode), mode) as eng:
            srv.restart(config={"docker_host": eng.host})
            assert check(srv, wait_admin(srv)) == (500, {"code": 10113155, "errors": [],
                                                         "message": "Failed to retrieve Docker images"})
            assert eng.calls[-1] == "/v1.41/images/json"
        assert "the answer is longer than 1048576 bytes" in srv.log()
