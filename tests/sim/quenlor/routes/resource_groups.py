"""Resource groups of the simulated controller.

State:
- "resource_groups": list of group records as the controller serves them: "id" (int), "name",
  "description", "cores" (list of core IDs, text), "virtual_cores", "real_cores",
  "network_ids" (ints), "datastores" (list of {"id", "datastore_id" (text), "size", "name"}),
  "disk_ids", "pcidevs_ids", "pltdevs_ids" (ints), "avail_memory", "total_memory",
  "total_storage_mb", "avail_storage_mb", "fault_tolerance" ({"is_enabled", "unit",
  "max_failures", "automated_failover"}), "core_usage", "cpu_overcommit",
  "is_storage_latency_optimized", "is_cpu_pinning_enabled".

A group's PCI and platform devices (GET .../pcidevs, .../pltdevs) are the entries of the
"pcidevs" and "pltdevs" state lists (routes/devices.py) whose "id" is in the group's
"pcidevs_ids" / "pltdevs_ids".

Behaviour:
- POST api/resource_groups takes the server's body (controller IDs; null member lists as
  empty), refuses an empty "name" with 422 {"code": 2001, field error on "name"}, and answers
  the new group (next free "id").
- PUT api/resource_groups/{id} replaces the given fields; DELETE removes the group; both and
  GET api/resource_groups/{id} answer 404 {"code": 2002} for an unknown group.
- PUT / DELETE api/resource_groups/{id}/{networks|pcidevs|pltdevs|cores|datastores}/{member}
  add the member to / remove it from the group's list and answer 204; removing a member the
  group lacks answers 404 {"code": 2003}.
"""

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"resource_groups": []}


def _find(sim, rid):
    for g in sim.state["resource_groups"]:
        if str(g.get("id")) == str(rid):
            return g
    return None


def _missing():
    return Reply(404, error_body(2002, "Resource group not found"))


def _group_from(body, gid, old=None):
    g = dict(old or {
        "id": gid, "name": "", "description": "", "cores": [], "virtual_cores": 0, "real_cores": 0,
        "network_ids": [], "datastores": [], "disk_ids": [], "pcidevs_ids": [], "pltdevs_ids": [],
        "avail_memory": 0, "total_memory": 0, "total_storage_mb": 0, "avail_storage_mb": 0,
        "fault_tolerance": {"is_enabled": False, "unit": "", "max_failures": 0,
                            "automated_failover": False},
        "core_usage": 0, "cpu_overcommit": 0, "is_storage_latency_optimized": False,
        "is_cpu_pinning_enabled": False,
    })
    for key in ("name", "description", "is_storage_latency_optimized", "is_cpu_pinning_enabled",
                "fault_tolerance"):
        if key in body and body[key] is not None:
            g[key] = body[key]
    if body.get("cpu_overcommit") is not None:
        g["cpu_overcommit"] = body["cpu_overcommit"]
    g["cores"] = list(body.get("cores") or [])
    g["network_ids"] = list(body.get("network_ids") or [])
    g["pcidevs_ids"] = list(body.get("pcidev_ids") or [])
    g["pltdevs_ids"] = list(body.get("pltdev_ids") or [])
    g["datastores"] = [{"id": i + 1, "datastore_id": d, "size": 0, "name": ""}
                       for i, d in enumerate(body.get("datastores") or [])]
    g["virtual_cores"] = len(g["cores"])
    return g


@route("GET", "api/resource_groups")
def list_groups(sim, req):
    return 200, sim.state["resource_groups"]


@route("GET", "api/resource_groups/{id}")
def get_group(sim, req):
    g = _find(sim, req.params["id"])
    return (200, g) if g is not None else _missing()


@route("POST", "api/resource_groups")
def create_group(sim, req):
    body = req.json()
    if not isinstance(body, dict) or not body.get("name"):
        return Reply(422, error_body(2001, "Invalid resource group",
                                     [{"code": 2011, "message": "name is required", "field": "name",
                                       "detail": ""}]))
    groups = sim.state["resource_groups"]
    g = _group_from(body, max([x["id"] for x in groups] + [0]) + 1)
    groups.append(g)
    return 200, g


@route("PUT", "api/resource_groups/{id}")
def edit_group(sim, req):
    g = _find(sim, req.params["id"])
    if g is None:
        return _missing()
    body = req.json() or {}
    g.update(_group_from(body, g["id"], g))
    return 200, g


@route("DELETE", "api/resource_groups/{id}")
def delete_group(sim, req):
    g = _find(sim, req.params["id"])
    if g is None:
        return _missing()
    sim.state["resource_groups"].remove(g)
    return 204, None


def _devices(sim, rid, kind):
    g = _find(sim, rid)
    if g is None:
        return _missing()
    ids = {str(i) for i in g.get(kind + "_ids") or []}
    return 200, [d for d in sim.state.get(kind, []) if str(d.get("id")) in ids]


@route("GET", "api/resource_groups/{id}/pcidevs")
def group_pcidevs(sim, req):
    return _devices(sim, req.params["id"], "pcidevs")


@route("GET", "api/resource_groups/{id}/pltdevs")
def group_pltdevs(sim, req):
    return _devices(sim, req.params["id"], "pltdevs")


_LISTS = {"networks": "network_ids", "pcidevs": "pcidevs_ids", "pltdevs": "pltdevs_ids",
          "cores": "cores", "datastores": "datastores"}


def _change(sim, req, kind, add):
    g = _find(sim, req.params["id"])
    if g is None:
        return _missing()
    member = req.params["member"]
    key = _LISTS[kind]
    g.setdefault(key, [])
    if kind == "datastores":
        present = [d for d in g[key] if str(d.get("datastore_id")) == member]
        if add and not present:
            g[key].append({"id": len(g[key]) + 1, "datastore_id": member, "size": 0, "name": ""})
        elif not add:
            if not present:
                return Reply(404, error_body(2003, "Member not in resource group"))
            g[key] = [d for d in g[key] if d not in present]
        return 204, None
    text = kind == "cores"
    value = member if text else int(member)
    present = any(str(v) == member for v in g[key])
    if add and not present:
        g[key].append(value)
    elif not add:
        if not present:
            return Reply(404, error_body(2003, "Member not in resource group"))
        g[key] = [v for v in g[key] if str(v) != member]
    return 204, None


def _register(kind):
    @route("PUT", "api/resource_groups/{id}/%s/{member}" % kind)
    def add(sim, req):
        return _change(sim, req, kind, True)

    @route("DELETE", "api/resource_groups/{id}/%s/{member}" % kind)
    def remove(sim, req):
        return _change(sim, req, kind, False)


for _kind in _LISTS:
    _register(_kind)
