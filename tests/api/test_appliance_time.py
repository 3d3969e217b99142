"""The server's date, time, zones and NTP servers through the server, with stand-ins for
`systemctl` put first on PATH and a time-sync file and zone folder of the test's own."""

import datetime
import os
import stat

import pytest

from accounts import ACCOUNTS_CONFIG, wait_admin
from storage_env import error

STOCK = "[Time]\n#NTP=\n#FallbackNTP=0.debian.pool.ntp.org 1.debian.pool.ntp.org\n"


class Host:
    """A systemctl stand-in that records its arguments and fails the verbs named in a file."""

    def __init__(self, tmp_path):
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        self.calls = tmp_path / "systemctl.calls"
        self.failing = tmp_path / "systemctl.fail"
        self.failing.write_text("")
        script = self.bin / "systemctl"
        script.write_text("#!/bin/sh\necho \"$*\" >> '%s'\n"
                          "grep -qx \"$*\" '%s' && { echo \"unit failed: $*\" >&2; exit 3; }\nexit 0\n"
                          % (self.calls, self.failing))
        script.chmod(script.stat().st_mode | stat.S_IEXEC)
        self.ntp = tmp_path / "timesyncd.conf"
        self.ntp.write_text(STOCK)
        self.zones = tmp_path / "zoneinfo"
        for f in ("UTC", "Europe/Paris", "Europe/Berlin", "zone.tab", "Asia/lower/X"):
            p = self.zones / f
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text("z")

    def ran(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def fail(self, *verbs):
        self.failing.write_text("".join(v + "\n" for v in verbs))
        if self.calls.exists():
            self.calls.unlink()


@pytest.fixture
def host(jorv_factory, tmp_path):
    h = Host(tmp_path)
    cfg = dict(ACCOUNTS_CONFIG, ntp_servers_conf_file=str(h.ntp), zone_info_dir=str(h.zones) + "/")
    h.srv = jorv_factory(config=cfg, env={"PATH": "%s:%s" % (h.bin, os.environ["PATH"]), "TZ": "UTC"})
    h.admin = wait_admin(h.srv)
    return h


def test_ntp_servers_read_and_written(host):
    a = host.admin
    # Only a comment: no setting yet.
    assert a.get("/api/date_and_time/ntp_servers").json() is None
    r = a.put("/api/date_and_time/ntp_servers", json=["ntp.example.org", "10.1.2.3", "2001:db8::1"])
    assert r.status_code == 200, r.text
    assert host.ntp.read_text() == STOCK.replace("#NTP=\n", "NTP= ntp.example.org 10.1.2.3 2001:db8::1\n")
    assert a.get("/api/date_and_time/ntp_servers").json() == ["ntp.example.org", "10.1.2.3", "2001:db8::1"]
    assert host.ran() == ["restart systemd-timesyncd"]

    # Names that would change other lines or keys of the file are refused before it is read.
    before = host.ntp.read_text()
    for bad in (["a b"], ["x\nFallbackNTP=evil"], ["#"], ["a=b"], [1], {"a": 1}, "text"):
        r = a.put("/api/date_and_time/ntp_servers", json=bad)
        assert (r.status_code, error(r)) == (400, (10131101, "Invalid Request data provided.", [])), bad
    assert host.ntp.read_text() == before

    # The file is written even when the restart fails; that failure is answered.
    host.fail("restart systemd-timesyncd")
    r = a.put("/api/date_and_time/ntp_servers", json=[])
    assert (r.status_code, error(r)) == (500, (10131107, "Could not restart ntp service", []))
    assert "NTP=\n" in host.ntp.read_text()
    assert a.get("/api/date_and_time/ntp_servers").json() == []

    host.ntp.unlink()
    r = a.get("/api/date_and_time/ntp_servers")
    assert (r.status_code, error(r)) == (500, (10131106, "NTP Servers Conf File not found.", []))
    r = a.put("/api/date_and_time/ntp_servers", json=["a"])
    assert (r.status_code, error(r)) == (500, (10131103, "Could not read ntp server config file", []))


def test_ntpd_service_started_and_stopped(host):
    a = host.admin
    cases = [
        ("enable", [], 200, None, ["start ntp.service", "enable ntp.service"]),
        ("enable", ["start ntp.service"], 500, 10131109, ["start ntp.service"]),
        ("enable", ["enable ntp.service"], 500, 10131111, ["start ntp.service", "enable ntp.service"]),
        ("disable", [], 200, None, ["stop ntp.service", "disable ntp.service"]),
        ("disable", ["stop ntp.service"], 500, 10131110, ["stop ntp.service"]),
        ("disable", ["disable ntp.service"], 500, 10131112, ["stop ntp.service", "disable ntp.service"]),
    ]
    for verb, failing, status, code, ran in cases:
        host.fail(*failing)
        r = a.put("/api/date_and_time/ntp_server/" + verb)
        assert r.status_code == status, (verb, failing, r.text)
        if code:
            assert r.json()["code"] == code
        assert host.ran() == ran, (verb, failing)


def test_zones_listed_and_the_process_zone_changed(host):
    a = host.admin
    assert a.get("/api/date_and_time/timezones").json() == ["Europe/Berlin", "Europe/Paris", "UTC"]
    t = a.get("/api/date_and_time").json()
    assert (t["timezone"], t["offset"]) == ("UTC", 0)

    r = a.put("/api/date_and_time/timezones", json={"timezone": "Asia/Kolkata"})
    assert r.status_code == 200, r.text
    t = a.get("/api/date_and_time").json()
    assert (t["timezone"], t["offset"]) == ("IST", 5)
    ist = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
    served = datetime.datetime(t["year"], t["month"], t["day"], t["hour"], t["minute"], t["second"], tzinfo=ist)
    # The served wall clock is the present instant read at +05:30 (not UTC's figures).
    assert abs((served - datetime.datetime.now(datetime.timezone.utc)).total_seconds()) < 120
    # Log lines written from now on carry the new zone's time too.
    host.srv.wait_log("+05:30")

    for body in ({"timezone": "Local"}, {}):
        r = a.put("/api/date_and_time/timezones", json=body)
        assert r.status_code == 200, r.text
    assert a.get("/api/date_and_time").json()["timezone"] == "UTC"  # {} is UTC; Local kept it
    for bad in ("../../../etc/passwd", "/etc/localtime", "Nowhere/Atlantis"):
        r = a.put("/api/date_and_time/timezones", json={"timezone": bad})
        assert (r.status_code, error(r)) == (500, (10131105, "Could not load time zone location", [])), bad
    r = a.put("/api/date_and_time/timezones", data="nope")
    assert (r.status_code, error(r)) == (400, (10131102, "Invalid Request data provided.", []))

    # The server starts again in the host's zone.
    host.srv.restart()
    a = wait_admin(host.srv)
    assert a.get("/api/date_and_time").json()["offset"] == 0


def test_empty_or_missing_zone_folder(host):
    import shutil
    shutil.rmtree(host.zones)
    host.zones.mkdir()
    assert host.admin.get("/api/date_and_time/timezones").json() is None
    host.zones.rmdir()
    r = host.admin.get("/api/date_and_time/timezones")
    assert r.status_code == 500 and r.json()["code"] == 10131108
