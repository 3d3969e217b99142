"""The general storage provider the controller is attached to.

State:
- "attached_provider": the controller's record {"id", "type", "details"} of the provider it
  holds, or None.
- "next_provider_id": the ID the next attach gets (default 41).
- "storage_provider_answer": None (normal), or {"status", "body"} answered to the next POST
  instead (an error body, a body without "id", ...).

Routes:
- GET api/storage_provider: the record, or null when none is attached.
- POST api/storage_provider: attaches the body's {"type", "details"}; 409 {"code": 7201} when one
  is attached already.
- DELETE api/storage_provider: detaches; 404 {"code": 7202} when none is attached.
"""

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"attached_provider": None, "next_provider_id": 41, "storage_provider_answer": None}


@route("GET", "api/storage_provider")
def get_provider(sim, req):
    return 200, sim.state.get("attached_provider")


@route("POST", "api/storage_provider")
def attach_provider(sim, req):
    forced = sim.state.get("storage_provider_answer")
    if forced:
        sim.state["storage_provider_answer"] = None
        return Reply(forced["status"], forced.get("body"))
    if sim.state.get("attached_provider"):
        return Reply(409, error_body(7201, "a storage provider is attached already"))
    body = req.json() or {}
    rec = {"id": sim.state["next_provider_id"], "type": body.get("type"), "details": body.get("details")}
    sim.state["next_provider_id"] += 1
    sim.state["attached_provider"] = rec
    return 200, rec


@route("DELETE", "api/storage_provider")
def detach_provider(sim, req):
    if not sim.state.get("attached_provider"):
        return Reply(404, error_body(7202, "no storage provider is attached"))
    sim.state["attached_provider"] = None
    return 204, None
