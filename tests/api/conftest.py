"""Fixtures of the REST API suites.

- `mariadb` (session): one private MariaDB server for the whole run (tests/pylib/mariadb.py);
  `mariadb.reset()` drops and recreates the database "jorv2", `mariadb.sql(text)` runs SQL.
- `jorv` (function): a started jorv_api on a free port, on a freshly reset "jorv2", with a
  temporary configuration file and working directory (tests/pylib/jorv.py). Configuration keys
  come from the marker  @pytest.mark.jorv_config({"key": value, ...})  and environment entries
  from  @pytest.mark.jorv_env({"NAME": "value"}).  Stopped when the test ends, however it ends.
- `jorv_factory` (function): make more servers, or servers with other settings:
      srv = jorv_factory(config={...}, env={...}, raw_config="...", start=True, reset_db=True)
  Every server it made is stopped at the end of the test.

The server binary is the one named by the environment variable JORV_API_BIN (set by ctest),
else build/web/jorv_api/jorv_api of this checkout.
"""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

from jorv import JorvServer  # noqa: E402
from mariadb import MariaDB  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
JORV_API_BIN = os.environ.get("JORV_API_BIN", os.path.join(ROOT, "build", "web", "jorv_api", "jorv_api"))


def pytest_configure(config):
    config.addinivalue_line("markers", "jorv_config(dict): configuration keys of the `jorv` server")
    config.addinivalue_line("markers", "jorv_env(dict): environment entries of the `jorv` server")


@pytest.fixture(scope="session")
def mariadb():
    db = MariaDB.start()
    try:
        yield db
    finally:
        db.stop()


@pytest.fixture
def jorv_factory(mariadb, tmp_path):
    made = []

    def make(config=None, env=None, raw_config=None, start=True, reset_db=True, db=True):
        workdir = tmp_path / ("srv%d" % len(made))
        workdir.mkdir()
        if reset_db and db:
            mariadb.reset()
        srv = JorvServer(JORV_API_BIN, str(workdir), db=mariadb if db else None,
                         config=config, env=env, raw_config=raw_config)
        made.append(srv)
        if start:
            srv.start()
        return srv

    try:
        yield make
    finally:
        for srv in made:
            srv.stop()


@pytest.fixture
def jorv(request, jorv_factory):
    cfg = request.node.get_closest_marker("jorv_config")
    env = request.node.get_closest_marker("jorv_env")
    return jorv_factory(config=cfg.args[0] if cfg else None, env=env.args[0] if env else None)
