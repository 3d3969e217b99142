"""PCI and platform passthrough devices of the simulated controller.

State:
- "pcidevs": list of {"id" (int), "vendor", "model", "type", "pci_addr", "node", "state",
  "vm" (the VM's controller ID as decimal text, "" when free)}.
- "pltdevs": list of {"id" (int), "model_name", "plt_addr", "compatible", "node" (the node's
  controller ID), "state", "vm" (text as above)}.

GET api/pcidevs and GET api/pltdevs answer the lists as they are. A group's devices are served
by routes/resource_groups.py.

POST / DELETE api/instances/{id}/pltdevs {"ids": [device IDs]} set / clear "vm" of the listed
platform devices (to the path's ID) and answer the VM record {"id": int(id), "plt_devs":
[devices whose "vm" is the ID]}; an unknown device ID answers 404 {"code": 5001}, a body
without a list of "ids" 422 {"code": 5002}.
"""

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"pcidevs": [], "pltdevs": []}


@route("GET", "api/pcidevs")
def get_pcidevs(sim, req):
    return 200, sim.state["pcidevs"]


@route("GET", "api/pltdevs")
def get_pltdevs(sim, req):
    return 200, sim.state["pltdevs"]


def _vm_devices(sim, req, attach):
    body = req.json()
    ids = body.get("ids") if isinstance(body, dict) else None
    if not isinstance(ids, list):
        return Reply(422, error_body(5002, "ids must be a list"))
    by_id = {d["id"]: d for d in sim.state["pltdevs"]}
    if any(i not in by_id for i in ids):
        return Reply(404, error_body(5001, "Platform device not found"))
    vm = req.params["id"]
    for i in ids:
        by_id[i]["vm"] = vm if attach else ""
    return 200, {"id": int(vm), "plt_devs": [d for d in sim.state["pltdevs"] if d.get("vm") == vm]}


@route("POST", "api/instances/{id}/pltdevs")
def attach_pltdevs(sim, req):
    return _vm_devices(sim, req, True)


@route("DELETE", "api/instances/{id}/pltdevs")
def detach_pltdevs(sim, req):
    return _vm_devices(sim, req, False)
