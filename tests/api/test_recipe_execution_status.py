"""GET /api/recipes/execution_status against a real container engine (podman's Docker API):
ready, a playbook image of another ID, no engine at the configured address, no docker command
on PATH, and the logged-in check."""

import os
import shutil

import pytest
import requests

from accounts import ACCOUNTS_CONFIG, make_user, login, wait_admin
from podman import podman_engine  # noqa: F401  (fixture)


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
