"""The controller's support session and support opt-out.

State:
- "support_session": the session record ({"id", "port", "created_at" (RFC 3339), "state",
  "is_opt_out"}) or null when none was ever opened.
- "support_opt_out": whether the cluster opted out.
- "support_next_port": the port the next opened session gets.

Calls:
- GET api/support_session: the session; 404 {"code": 7301} when there is none.
- POST api/support_session: opens a session ("state" "active", a new port and creation time);
  409 {"code": 7302} while the cluster has opted out. Answers the session.
- PUT api/support_session: renews it (new creation time); 404 when there is none.
- DELETE api/support_session: "state" becomes "inactive"; 204; 404 when there is none.
- GET api/support_session/opt_out: {"is_opt_out": ...}.
- POST / DELETE api/support_session/opt_out: sets / clears the opt-out; 204.
"""

import time

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"support_session": None, "support_opt_out": False, "support_next_port": 41000}


def _now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _session(sim):
    s = sim.state["support_session"]
    if s is not None:
        s["is_opt_out"] = sim.state["support_opt_out"]
    return s


def _none():
    return Reply(404, error_body(7301, "no support session"))


@route("GET", "api/support_session")
def get_session(sim, req):
    s = _session(sim)
    return (200, s) if s is not None else _none()


@route("POST", "api/support_session")
def open_session(sim, req):
    if sim.state["support_opt_out"]:
        return Reply(409, error_body(7302, "cluster opted out of support"))
    port = sim.state["support_next_port"]
    sim.state["support_next_port"] += 1
    sim.state["support_session"] = {"id": 1, "port": port, "created_at": _now(), "state": "active",
                                    "is_opt_out": False}
    return 200, _session(sim)


@route("PUT", "api/support_session")
def renew_session(sim, req):
    s = _session(sim)
    if s is None:
        return _none()
    s["created_at"] = _now()
    s["state"] = "active"
    return 200, s


@route("DELETE", "api/support_session")
def close_session(sim, req):
    s = _session(sim)
    if s is None:
        return _none()
    s["state"] = "inactive"
    return 204, None


@route("GET", "api/support_session/opt_out")
def get_opt_out(sim, req):
    return 200, {"is_opt_out": sim.state["support_opt_out"]}


@route("POST", "api/support_session/opt_out")
def set_opt_out(sim, req):
    sim.state["support_opt_out"] = True
    return 204, None


@route("DELETE", "api/support_session/opt_out")
def clear_opt_out(sim, req):
    sim.state["support_opt_out"] = False
    return 204, None
