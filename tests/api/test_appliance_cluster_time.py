"""A cluster's date, time, zones and NTP servers through the server, relayed to the simulated
controller: answers passed back, names checked before they are sent, every failure a 500."""

from storage_env import env, error, plain  # noqa: F401 (env is the fixture)


def test_read_and_change(env):
    cid = env.cluster()
    base = "/api/clusters/%d/date_and_time" % cid
    t = env.admin.get(base).json()
    assert t == {"month": 3, "day": 14, "year": 2031, "hour": 15, "minute": 9, "second": 26, "timezone": "UTC", "offset": 0}
    assert env.admin.get(base + "/timezones").json() == ["UTC", "Europe/Paris", "Asia/Kolkata"]
    r = env.admin.put(base + "/timezone", json={"timezone": "Europe/Paris"})
    assert r.status_code == 204 and r.content == b"", r.text
    assert env.sim.state["timezone"] == "Europe/Paris"
    r = env.admin.put(base + "/ntp_servers", json=["time.example.net", "192.0.2.1"])
    assert r.status_code == 204, r.text
    assert env.admin.get(base + "/ntp_servers").json() == ["time.example.net", "192.0.2.1"]
    r = env.admin.put(base + "/ntp_servers", data="null")
    assert r.status_code == 204, r.text
    assert env.sim.get_calls(method="PUT", path="api/date_and_time/ntp_servers")[-1]["body"] == "null"

    # The controller's refusal is a 500 with its code raised and no field errors.
    r = env.admin.put(base + "/timezone", json={"timezone": "Mars/Olympus"})
    assert (r.status_code, error(r)) == (500, (11007201, "unknown time zone", []))
    env.sim.add_fault("error", path="api/date_and_time", status=502, body="<html>")
    r = env.admin.get(base)
    assert (r.status_code, plain(r)) == (500, ["Failed to get date and time from cluster on the Quenlor API"])
    # A success that is no record is a failure, not zeros.
    env.sim.add_fault("not_json", path="api/date_and_time/ntp_servers")
    r = env.admin.get(base + "/ntp_servers")
    assert (r.status_code, plain(r)) == (500, ["Failed to get NTP servers from cluster on the Quenlor API"])


def test_refusals(env):
    off = env.cluster("off", status="disabled")
    cid = env.cluster()
    cases = [
        ("GET", "/api/clusters/x/date_and_time", None, 400, 10131113),
        ("GET", "/api/clusters/x/date_and_time/timezones", None, 400, 10131116),
        ("GET", "/api/clusters/x/date_and_time/ntp_servers", None, 400, 10131119),
        ("PUT", "/api/clusters/x/date_and_time/ntp_servers", ["a"], 400, 10131122),
        ("PUT", "/api/clusters/x/date_and_time/ntp_servers", "x", 400, 10131123),  # the body first
        ("PUT", "/api/clusters/x/date_and_time/timezone", "x", 400, 10131126),
        ("PUT", "/api/clusters/x/date_and_time/timezone", {"timezone": "UTC"}, 400, 10131127),
        ("GET", "/api/clusters/999/date_and_time", None, 404, 10131114),
        ("PUT", "/api/clusters/999/date_and_time/timezone", {"timezone": "UTC"}, 404, 10131128),
        ("GET", "/api/clusters/%d/date_and_time/timezones" % off, None, 500, 10131118),
        ("PUT", "/api/clusters/%d/date_and_time/ntp_servers" % off, [], 500, 10131125),
        # Names and zones that are not what they claim never reach the controller.
        ("PUT", "/api/clusters/%d/date_and_time/ntp_servers" % cid, ["a b"], 400, 10131123),
        ("PUT", "/api/clusters/%d/date_and_time/ntp_servers" % cid, ["x\nserver evil"], 400, 10131123),
        ("PUT", "/api/clusters/%d/date_and_time/timezone" % cid, {"timezone": "../../etc/shadow"}, 400, 10131126),
        ("PUT", "/api/clusters/%d/date_and_time/timezone" % cid, {"timezone": "UTC; reboot"}, 400, 10131126),
    ]
    for method, path, body, status, code in cases:
        kw = {"data": body} if isinstance(body, str) else ({"json": body} if body is not None else {})
        r = env.admin.request(method, path, **kw)
        assert (r.status_code, r.json()["code"]) == (status, code), (method, path, body, r.text)
    assert [c for c in env.sim.get_calls() if "date_and_time" in c["path"]] == []
