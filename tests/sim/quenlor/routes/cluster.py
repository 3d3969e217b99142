"""The controller calls of the cluster frame: nodes and their storages, cores, factory reset,
cluster join, initialisation, health, statistics, alerts, image-template repositories."""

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
        "cores": [
            {"id": "zkg-1_node-1_%d" % n, "number": n, "socket_id": "0", "node_id": "node-1",
             "zkgroup_id": "zkg-1", "resource_group_id": 0} for n in range(4)
        ],
        "migratable_clusters": [],
        "network_keys": {"channel_id": "chan-1", "encryprion_key": "sim-key"},
        "health_status": {
            "services_status": {"description": "", "status": "OK", "services": {}},
            "hardware_status": {"description": "", "status": "OK", "nodes": []},
        },
        "stats_instances": [],
        "alerts": [],
        "repositories": [],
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


@route("GET", "api/cores")
def get_cores(sim, req):
    return 200, sim.state["cores"]


@route("GET", "api/nodes/{id}/cores")
def get_node_cores(sim, req):
    return 200, [c for c in sim.state["cores"] if c.get("node_id") == req.params["id"]]


@route("GET", "api/resource_groups/{id}/cores")
def get_rg_cores(sim, req):
    rg = req.params["id"]
    return 200, [c for c in sim.state["cores"] if str(c.get("resource_group_id")) == rg]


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


@route("GET", "api/health_status")
def health_status(sim, req):
    return 200, sim.state["health_status"]


@route("GET", "api/stats/instances")
def stats_instances(sim, req):
    return 200, sim.state["stats_instances"]


@route("GET", "api/alerts")
def alerts(sim, req):
    return 200, sim.state["alerts"]


@route("GET", "api/repositories")
def get_repositories(sim, req):
    return 200, sim.state["repositories"]


@route("POST", "api/repositories")
def add_repository(sim, req):
    body = req.json()
    if not isinstance(body, dict) or not body.get("url"):
        return Reply(422, error_body(1001, "Invalid repository",
                                     [{"code": 1002, "message": "url is required",
                                       "field": "url", "detail": ""}]))
    repos = sim.state["repositories"]
    repo = dict(body, id=max([r["id"] for r in repos] + [0]) + 1)
    repos.append(repo)
    return 200, repo


@route("DELETE", "api/repositories/{id}")
def delete_repository(sim, req):
    repos = sim.state["repositories"]
    keep = [r for r in repos if str(r["id"]) != req.params["id"]]
    if len(keep) == len(repos):
        return Reply(404, error_body(1003, "Repository not found"))
    sim.state["repositories"] = keep
    return 204, None
