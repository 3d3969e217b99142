"""External DHCP subnets of the simulated controller.

State:
- "dhcp_subnets": list of {"uuid", "interface", "cidr"}.

Behaviour:
- POST api/dhcp_subnets {"cidr"}: an empty "cidr" answers 422 {"code": 3001, field error on
  "cidr"}; otherwise a new subnet with a fresh UUID and "interface" "eth1" is listed and
  answered.
- DELETE api/dhcp_subnets/{uuid}: 204, or 404 {"code": 3002, field error on "uuid"} for an
  unknown UUID (matched as the path carries it).
"""

import uuid

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"dhcp_subnets": []}


@route("GET", "api/dhcp_subnets")
def list_subnets(sim, req):
    return 200, sim.state["dhcp_subnets"]


@route("POST", "api/dhcp_subnets")
def add_subnet(sim, req):
    body = req.json()
    cidr = body.get("cidr", "") if isinstance(body, dict) else ""
    if not cidr:
        return Reply(422, error_body(3001, "Invalid subnet",
                                     [{"code": 3011, "message": "cidr is required", "field": "cidr",
                                       "detail": ""}]))
    s = {"uuid": str(uuid.uuid4()), "interface": "eth1", "cidr": cidr}
    sim.state["dhcp_subnets"].append(s)
    return 200, s


@route("DELETE", "api/dhcp_subnets/{uuid}")
def delete_subnet(sim, req):
    subnets = sim.state["dhcp_subnets"]
    keep = [s for s in subnets if s["uuid"] != req.params["uuid"]]
    if len(keep) == len(subnets):
        return Reply(404, error_body(3002, "Subnet not found",
                                     [{"code": 3012, "message": "unknown", "field": "uuid",
                                       "detail": ""}]))
    sim.state["dhcp_subnets"] = keep
    return 204, None
