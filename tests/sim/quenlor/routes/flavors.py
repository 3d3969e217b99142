"""The controller's flavors (named VM sizes).

State:
- "flavors": list of flavor records {"id", "name", "root_disk_gb", "extra_disk_1_gb",
  "extra_disk_2_gb", "memory_mb", "vcpus", "in_use"}.
- "next_flavor_id": the ID the next created flavor gets.

Calls:
- GET api/flavors: the list.
- POST api/flavors: creates a flavor from the body's keys (missing ones as 0 / false). An empty
  "name" or a "vcpus" or "memory_mb" below 0 answers 422 with a field error; a name already
  used answers 409. Answers 200 with the stored record.
- DELETE api/flavors/{id}: 204; 404 for an unknown ID; 409 for a flavor "in_use".
"""

from ..server import Reply, error_body, route, state_defaults

KEYS = ("root_disk_gb", "extra_disk_1_gb", "extra_disk_2_gb", "memory_mb", "vcpus")


@state_defaults
def _defaults():
    return {"flavors": [], "next_flavor_id": 1}


@route("GET", "api/flavors")
def get_flavors(sim, req):
    return 200, sim.state["flavors"]


@route("POST", "api/flavors")
def create_flavor(sim, req):
    body = req.json({}) or {}
    name = body.get("name") or ""
    if not name:
        return Reply(422, error_body(4201, "invalid flavor", [
            {"code": 1, "message": "name is required", "field": "name", "detail": ""}]))
    for k in ("vcpus", "memory_mb"):
        if int(body.get(k) or 0) < 0:
            return Reply(422, error_body(4202, "invalid flavor", [
                {"code": 2, "message": "must not be negative", "field": k, "detail": ""}]))
    if any(f["name"] == name for f in sim.state["flavors"]):
        return Reply(409, error_body(4203, "flavor name already used"))
    rec = {"id": sim.state["next_flavor_id"], "name": name}
    for k in KEYS:
        rec[k] = int(body.get(k) or 0)
    rec["in_use"] = bool(body.get("in_use"))
    sim.state["next_flavor_id"] += 1
    sim.state["flavors"].append(rec)
    return 200, rec


@route("DELETE", "api/flavors/{id}")
def delete_flavor(sim, req):
    for f in sim.state["flavors"]:
        if str(f["id"]) == req.params["id"]:
            if f.get("in_use"):
                return Reply(409, error_body(4204, "flavor is in use"))
            sim.state["flavors"].remove(f)
            return 204, None
    return Reply(404, error_body(4040, "flavor not found"))
