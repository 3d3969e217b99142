"""PCI and platform passthrough devices of the simulated controller.

State:
- "pcidevs": list of {"id" (int), "vendor", "model", "type", "pci_addr", "node", "state",
  "vm" (the VM's controller ID as decimal text, "" when free)}.
- "pltdevs": list of {"id" (int), "model_name", "plt_addr", "compatible", "node" (the node's
  controller ID), "state", "vm" (text as above)}.

GET api/pcidevs and GET api/pltdevs answer the lists as they are. A group's devices are served
by routes/resource_groups.py.
"""

from ..server import route, state_defaults


@state_defaults
def _defaults():
    return {"pcidevs": [], "pltdevs": []}


@route("GET", "api/pcidevs")
def get_pcidevs(sim, req):
    return 200, sim.state["pcidevs"]


@route("GET", "api/pltdevs")
def get_pltdevs(sim, req):
    return 200, sim.state["pltdevs"]
