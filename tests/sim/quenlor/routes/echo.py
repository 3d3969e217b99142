"""api/echo: answers what it got, for every method; used by the connector's own tests."""

from ..server import route


def _echo(sim, req):
    sim.state.setdefault("echo_count", 0)
    sim.state["echo_count"] += 1
    return 200, {"method": req.method, "body": req.body.decode("utf-8", "replace"),
                 "query": req.query, "user": req.session}


for _m in ("GET", "POST", "PUT", "PATCH", "DELETE"):
    route(_m, "api/echo")(_echo)
