"""The controller calls that the server's periodic work reads: cores, health, statistics,
alerts and the image-template repositories.

State:
- "cores": the controller's cores {"id" ("<group>_<node>_<number>"), "number", "socket_id",
  "node_id", "zkgroup_id", "resource_group_id" (0: free)}; GET api/cores lists them all,
  api/nodes/{id}/cores those of a node, api/resource_groups/{id}/cores those of a group.
- "health_status": the document GET api/health_status answers ({"services_status",
  "hardware_status"}), as it stands.
- "stats_instances": the list GET api/stats/instances answers ({"disks": [{"reads", "writes"}],
  "network_interface": [{"data_send", "data_receive"}]} per instance).
- "alerts": the list GET api/alerts answers ({"id", "object_id", "object_type", "level",
  "sub_type", "title", "description", "created_at", "viewed_by", "hide_to", "cluster_id"}).
- "repositories": the template repositories. POST api/repositories stores the body with the
  next free "id" and answers it (422 {"code": 1001} with a field error on "url" when the body
  has no "url"); DELETE api/repositories/{id} removes one (404 {"code": 1003} when unknown).
"""

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {
        "cores": [
            {"id": "zkg-1_node-1_%d" % n, "number": n, "socket_id": "0", "node_id": "node-1",
             "zkgroup_id": "zkg-1", "resource_group_id": 0} for n in range(4)
        ],
        "health_status": {
            "services_status": {"description": "", "status": "OK", "services": {}},
            "hardware_status": {"description": "", "status": "OK", "nodes": []},
        },
        "stats_instances": [],
        "alerts": [],
        "repositories": [],
    }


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
