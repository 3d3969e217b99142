"""The controller calls of the cluster frame: nodes and their storages, factory reset, cluster
join and initialisation."""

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
    }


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
