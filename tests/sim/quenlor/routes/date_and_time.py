"""The controller's date, time, time zones and NTP servers.

State:
- "date_and_time": the record GET api/date_and_time answers ({"month", "day", "year", "hour",
  "minute", "second", "timezone", "offset"}).
- "timezones": the zone names the cluster offers.
- "timezone": the cluster's zone; a PUT of a name that is not in "timezones" answers 422
  {"code": 7201} with a field error.
- "ntp_servers": the cluster's NTP servers (a PUT stores the body as sent, null included).

Calls:
- GET api/date_and_time, GET api/date_and_time/timezone, GET api/date_and_time/ntp_servers.
- PUT api/date_and_time/timezone {"timezone"}: 204.
- PUT api/date_and_time/ntp_servers [names]: 204; a body that is no list (or null) is 400.
"""

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"date_and_time": {"month": 3, "day": 14, "year": 2031, "hour": 15, "minute": 9, "second": 26,
                              "timezone": "UTC", "offset": 0},
            "timezones": ["UTC", "Europe/Paris", "Asia/Kolkata"], "timezone": "UTC",
            "ntp_servers": ["0.pool.ntp.org"]}


@route("GET", "api/date_and_time")
def get_time(sim, req):
    return 200, sim.state["date_and_time"]


@route("GET", "api/date_and_time/timezone")
def get_zones(sim, req):
    return 200, sim.state["timezones"]


@route("PUT", "api/date_and_time/timezone")
def put_zone(sim, req):
    body = req.json({}) or {}
    zone = body.get("timezone") if isinstance(body, dict) else None
    if zone not in sim.state["timezones"]:
        return Reply(422, error_body(7201, "unknown time zone", [
            {"code": 1, "message": "not offered", "field": "timezone", "detail": ""}]))
    sim.state["timezone"] = zone
    return 204, None


@route("GET", "api/date_and_time/ntp_servers")
def get_ntp(sim, req):
    return 200, sim.state["ntp_servers"]


@route("PUT", "api/date_and_time/ntp_servers")
def put_ntp(sim, req):
    body = req.json("bad")
    if body is not None and not isinstance(body, list):
        return Reply(400, error_body(7202, "a list of servers is expected"))
    sim.state["ntp_servers"] = body
    return 204, None
