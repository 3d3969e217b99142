"""The controller calls of the cluster frame: nodes and their storages, node actions, the
removal check, removal and isolation of a node, factory reset, cluster join and initialisation.

State keys (set with PUT /_sim/state, read with GET /_sim/state):
- "nodes": the list GET api/nodes answers (node entries as the controller reports them).
- "storages": zkgroup ID -> the list GET api/zkgroups/{id}/disks answers.
- "migratable_clusters": the node IDs GET api/migratable_clusters answers.
- "network_keys": the answer of GET api/network_keys.
- "removal_refusal": null, or {"status", "body"}: how GET api/nodes/{id}/validate_removal
  refuses (default: 200 {}).
- Recorded, in order: "factory_resets" (a count), "migrations" and "initializations" (the
  bodies), "node_initialisations" (node IDs), "node_actions" ({"node", "body"}),
  "node_removals" ({"node", "force"}), "isolations" ({"node", "body"}).

A node route for a node ID that "nodes" lacks answers 404 with an error body. DELETE
api/nodes/{id} takes the node out of "nodes", as the controller does when it removes a node.
"""

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {
        "nodes": [{
            "id": "node-1", "blade_id": 1, "chassis_id": "ch-1", "total_cores": 16,
            "cluster_id": 0, "used_cores": 2, "total_memory": 65536, "avail_memory": 60000,
            "zkgroup_id": "zkg-1", "Storages": [], "IsReserved": False, "vms": 0,
            "type": "primary", "state": "ready", "virtual_memory": 4096,
            "committed_memory": 4096, "committed_vcpus": 2, "virtual_cores": 32,
            "reserved_cores": 2, "zelkova_version": "1.0.0", "mac_address": "02:00:00:00:00:01",
            "quenlor_ip": "10.0.0.10", "contains_controller": True,
        }],
        # zkgroup ID -> list of storage entries
        "storages": {"zkg-1": [{"id": "st-1", "total_mb": 100000, "used_mb": 1000,
                                "state": "ready"}]},
        "migratable_clusters": [],
        "network_keys": {"channel_id": "chan-1", "encryprion_key": "sim-key"},
        # what the changing calls received, in order
        "factory_resets": 0,
        "migrations": [],
        "initializations": [],
        "node_initialisations": [],
        "removal_refusal": None,
        "node_actions": [],
        "node_removals": [],
        "isolations": [],
    }


def _node(sim, node_id):
    for n in sim.state["nodes"]:
        if n.get("id") == node_id:
            return n
    return None


def _no_node(node_id):
    return Reply(404, error_body(4040, "node %s not found" % node_id))


@route("GET", "api/nodes")
def get_nodes(sim, req):
    return 200, sim.state["nodes"]


@route("POST", "api/nodes/{id}/initialise")
def initialise_node(sim, req):
    sim.state["node_initialisations"].append(req.params["id"])
    return 202, {"result": "OK"}


@route("GET", "api/zkgroups/{id}/disks")
def get_group_disks(sim, req):
    return 200, sim.state["storages"].get(req.params["id"], [])


@route("POST", "api/factory_reset")
def factory_reset(sim, req):
    sim.state["factory_resets"] += 1
    return 202, {"result": "OK"}


@route("GET", "api/migratable_clusters")
def migratable_clusters(sim, req):
    return 200, sim.state["migratable_clusters"]


@route("GET", "api/network_keys")
def network_keys(sim, req):
    return 200, sim.state["network_keys"]


@route("POST", "api/migrate_cluster")
def migrate_cluster(sim, req):
    sim.state["migrations"].append(req.json())
    return 202, {"result": "OK"}


@route("POST", "api/initialize_cluster")
def initialize_cluster(sim, req):
    sim.state["initializations"].append(req.json())
    return 200, {"result": "OK"}


@route("PUT", "api/nodes/{id}/action")
def node_action(sim, req):
    if _node(sim, req.params["id"]) is None:
        return _no_node(req.params["id"])
    sim.state["node_actions"].append({"node": req.params["id"], "body": req.json()})
    return 202, {"result": "OK"}


@route("GET", "api/nodes/{id}/validate_removal")
def validate_removal(sim, req):
    if _node(sim, req.params["id"]) is None:
        return _no_node(req.params["id"])
    refusal = sim.state.get("removal_refusal")
    if refusal:
        return Reply(refusal.get("status", 409), refusal.get("body"))
    return 200, {}


@route("DELETE", "api/nodes/{id}")
def remove_node(sim, req):
    node_id = req.params["id"]
    if _node(sim, node_id) is None:
        return _no_node(node_id)
    force = (req.query.get("force") or [None])[0]
    sim.state["node_removals"].append({"node": node_id, "force": force})
    sim.state["nodes"] = [n for n in sim.state["nodes"] if n.get("id") != node_id]
    return 204, None


@route("POST", "api/nodes/{id}/isolate_to_cluster")
def isolate_node(sim, req):
    if _node(sim, req.params["id"]) is None:
        return _no_node(req.params["id"])
    sim.state["isolations"].append({"node": req.params["id"], "body": req.json()})
    return 202, {"result": "OK"}
