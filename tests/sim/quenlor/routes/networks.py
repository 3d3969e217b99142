"""Networks of the simulated controller.

State:
- "networks": list of network records in the keys of the served network ("id" is the
  controller's ID; "subnet" the controller's subnet, "physical_paths" a list of ints).
- "network_vifs": {network ID as text: list of {"id", "ip", "mac", "instance_id" (controller
  instance ID or null), "network_id", "vif"}}.
- "network_ips": {network ID as text: {"free_ips": [...], "taken_ips": [...]}}.
- "controller_network": the controller's own settings {"vlan", "vlan_id",
  "configuration_type", "ip", "gateway", "dns", "subnet"}.

Behaviour:
- POST api/networks: an empty "name" answers 422 {"code": 4001, field error on "name"};
  otherwise a network with the next free "id", the body's flags, "state" "enabled",
  "vnet_id" = str(id), the body's "physical_paths" (null as []) and a subnet made of "cidr",
  "gateway" (as "gateway_ip"), "dhcp_type", "dns_ips", "ip_version", "enable_dhcp" true.
- PUT api/networks/{id}: the body's "name", "description" and flags replace the record's.
- DELETE api/networks/{id}: 204. Unknown IDs answer 404 {"code": 4002} on PUT, DELETE, GET
  .../vifs and .../ips.
"""

from ..server import Reply, error_body, route, state_defaults

_FLAGS = ("nat_forwarding", "is_routable", "is_vlan", "is_fault_tolerance", "is_external_gateway",
          "is_wire_vlan", "is_mgt", "is_vnc", "is_hidden", "is_reserved")


@state_defaults
def _defaults():
    return {
        "networks": [],
        "network_vifs": {},
        "network_ips": {},
        "controller_network": {"vlan": False, "vlan_id": "", "configuration_type": "dhcp", "ip": "",
                               "gateway": "", "dns": "", "subnet": ""},
    }


def _find(sim, nid):
    for n in sim.state["networks"]:
        if str(n.get("id")) == str(nid):
            return n
    return None


def _missing():
    return Reply(404, error_body(4002, "Network not found"))


@route("GET", "api/networks")
def list_networks(sim, req):
    return 200, sim.state["networks"]


@route("GET", "api/networks/{id}")
def get_network(sim, req):
    n = _find(sim, req.params["id"])
    return (200, n) if n is not None else _missing()


@route("POST", "api/networks")
def create_network(sim, req):
    body = req.json()
    if not isinstance(body, dict) or not body.get("name"):
        return Reply(422, error_body(4001, "Invalid network",
                                     [{"code": 4011, "message": "name is required", "field": "name",
                                       "detail": ""}]))
    nets = sim.state["networks"]
    nid = max([n["id"] for n in nets] + [0]) + 1
    n = {"id": nid, "name": body["name"], "description": body.get("description", ""),
         "physical_paths": list(body.get("physical_paths") or []), "state": "enabled",
         "is_private": True, "vnet_id": str(nid), "vlan_tag": body.get("vlan_tag", 0),
         "is_dedicated": False, "mac": "",
         "subnet": {"id": nid, "network_id": nid, "ip_version": body.get("ip_version", 0),
                    "cidr": body.get("cidr", ""), "gateway_ip": body.get("gateway", ""),
                    "enable_dhcp": True, "dhcp_type": body.get("dhcp_type", ""),
                    "dns_ips": body.get("dns_ips", "")}}
    for f in _FLAGS:
        n[f] = bool(body.get(f, False))
    nets.append(n)
    return 200, n


@route("PUT", "api/networks/{id}")
def edit_network(sim, req):
    n = _find(sim, req.params["id"])
    if n is None:
        return _missing()
    body = req.json() or {}
    for key in ("name", "description") + _FLAGS:
        if key in body:
            n[key] = body[key]
    return 200, n


@route("DELETE", "api/networks/{id}")
def delete_network(sim, req):
    n = _find(sim, req.params["id"])
    if n is None:
        return _missing()
    sim.state["networks"].remove(n)
    return 204, None


@route("GET", "api/networks/{id}/vifs")
def network_vifs(sim, req):
    if _find(sim, req.params["id"]) is None:
        return _missing()
    return 200, sim.state["network_vifs"].get(req.params["id"], [])


@route("GET", "api/networks/{id}/ips")
def network_ips(sim, req):
    if _find(sim, req.params["id"]) is None:
        return _missing()
    return 200, sim.state["network_ips"].get(req.params["id"], {"free_ips": [], "taken_ips": []})


@route("GET", "api/controller_network")
def controller_network(sim, req):
    return 200, sim.state["controller_network"]
