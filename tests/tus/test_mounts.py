"""The server's two upload mounts, behind authentication: the protocol answers, and a creation
without the metadata the template library's hooks ask for is refused with nothing stored."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "pylib"))

from accounts import ACCOUNTS_CONFIG, wait_admin  # noqa: E402
from jorv import JorvServer  # noqa: E402
from mariadb import MariaDB  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
JORV_API_BIN = os.environ.get("JORV_API_BIN", os.path.join(ROOT, "build", "asan", "jorv_api", "jorv_api"))
TUS = {"Tus-Resumable": "1.0.0"}
# Each mount with the status its pre-creation hook refuses a creation without metadata with.
MOUNTS = [("/api/recipes/templates/upload/", 406),
          ("/api/recipes/templates/files/upload/", 400)]


@pytest.fixture(scope="module")
def jorv(tmp_path_factory):
    db = MariaDB.start()
    srv = None
    try:
        db.reset()
        work = str(tmp_path_factory.mktemp("jorv"))
        srv = JorvServer(JORV_API_BIN, work, db=db,
                         config=dict(ACCOUNTS_CONFIG, max_recipe_template_upload_size_mb=3,
                                     recipe_tmp_folder=os.path.join(work, "uploads")))
        srv.start()
        yield srv
    finally:
        if srv:
            srv.stop()
        db.stop()


@pytest.fixture(scope="module")
def admin(jorv):
    return wait_admin(jorv)


@pytest.mark.parametrize("base,refusal", MOUNTS)
def test_mount_speaks_tus_and_refuses_creation_without_metadata(jorv, admin, base, refusal):
    opts = admin.options(base)
    assert opts.status_code == 204
    assert opts.headers["Tus-Max-Size"] == str(3 * 1048576)
    assert "Connection" not in opts.headers or opts.headers["Connection"].lower() != "close"

    r = admin.post(base, headers=dict(TUS, **{"Upload-Length": "10"}))
    assert r.status_code == refusal, r.text
    assert os.listdir(os.path.join(jorv.workdir, "uploads")) == []

    assert admin.post(base, headers=dict(TUS, **{"Upload-Length": str(3 * 1048576 + 1)})).status_code == 413
    assert admin.post(base, headers={"Upload-Length": "10"}).status_code == 412
    assert admin.head(base + "0" * 32, headers=TUS).status_code == 404
    assert admin.get(base + "0" * 32, headers=TUS).status_code == 405
    assert len(jorv.log_lines("-start user(ID)=")) > 0  # the request logger saw them


def test_mounts_need_a_login(jorv):
    import requests
    r = requests.post(jorv.url(MOUNTS[0][0]), headers=dict(TUS, **{"Upload-Length": "10"}), timeout=10)
    assert r.status_code == 401


def test_without_the_trailing_slash_the_rest_route_answers(jorv, admin):
    r = admin.post("/api/recipes/templates/upload", headers=dict(TUS, **{"Upload-Length": "10"}))
    # The deployment route refuses "upload" as a template ID: a REST answer, not the upload's.
    assert r.status_code == 400, r.text
    assert "code" in r.json()
    assert r.headers.get("Tus-Resumable") is None
