"""Start-up of jorv_api: the banner, the configuration file and the listening port."""

import re
import socket

import pytest

from mariadb import free_port

PREFIX = r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d /main\.cpp:\d+-> "
RECORD = re.compile(r'^time="[^"]+" level=(\w+) msg="(.*)"$')


def messages(srv):
    out = []
    for line in srv.log().splitlines():
        m = RECORD.match(line)
        if m:
            out.append((m.group(1), m.group(2).replace('\\"', '"')))
    return out


def test_banner_in_order_under_the_startup_id(jorv):
    banner = [msg for level, msg in messages(jorv) if "jorv2-startup" in msg]
    patterns = [r"Starting JORV\.\.\.", r"Built  @\S+", r"Branch \$\S+", r"Commit #\S+",
                r"DirtyFiles \*\S+", r"Start JORV API at  :%d" % jorv.port]
    assert len(banner) >= len(patterns), jorv.log()
    want = iter(patterns)
    p = next(want)
    for msg in banner:
        if re.fullmatch(PREFIX + "jorv2-startup  " + p, msg):
            p = next(want, None)
            if p is None:
                break
    assert p is None, "banner out of order or incomplete:\n" + "\n".join(banner)
    assert all(level == "info" for level, msg in messages(jorv) if "jorv2-startup" in msg)


@pytest.mark.parametrize("content,error", [
    (None, r"open \S+jorv-api\.conf: no such file or directory"),
    ("port = = 1\n", r"\S.*"),
])
def test_missing_or_broken_file_gives_one_dated_line_and_defaults(jorv_factory, content, error):
    srv = jorv_factory(start=False)
    if content is None:
        srv.missing_config = True
    else:
        srv.raw_config = content
    srv.start()
    dated = [l for l in srv.log().splitlines() if re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", l)]
    assert len(dated) == 1, srv.log()
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + error, dated[0]), dated[0]
    # The line comes before the logger's first record.
    assert srv.log().splitlines()[0] == dated[0]
    # The server runs on its defaults.
    assert srv.get("/api/no_such_thing").status_code == 404


def test_port_from_the_configuration_when_PORT_is_empty(jorv_factory):
    port = free_port()
    srv = jorv_factory(config={"port": port}, env={"PORT": ""}, start=False)
    srv.start(port=port)
    assert srv.get("/api/no_such_thing").status_code == 404
    assert srv.log_lines("Start JORV API at  :%d" % port)


def test_default_port_8999_when_neither_is_set(jorv_factory):
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", 8999)) == 0:
            pytest.skip("something else listens on 8999")
    srv = jorv_factory(config={"port": None}, env={"PORT": ""}, start=False)
    srv.start(port=8999)
    assert srv.log_lines("Start JORV API at  :8999")


def test_a_PORT_that_is_no_port_ends_the_program(jorv_factory):
    srv = jorv_factory(env={"PORT": "not-a-port"}, start=False)
    srv.start(wait=False)
    assert srv.proc.wait(timeout=30) == 0
    assert srv.log_lines("level=error"), srv.log()


def test_a_stop_signal_ends_the_server_in_order(jorv_factory):
    import signal
    srv = jorv_factory()
    assert srv.get("/api/no_such_thing").status_code == 404
    assert srv.get("/api/users").status_code == 401  # its warnings wait in a log buffer
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(timeout=15) == 0
    log = srv.log()
    assert "Stopping JORV API (signal %d)" % signal.SIGTERM in log, log[-2000:]
    # What was still buffered when the signal came is written at the exit.
    assert "level=warning" in log, log[-2000:]
