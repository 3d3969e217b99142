"""The controller's VMs: lists per resource group, reads, creation, power actions, credentials,
user data and deletion, with a state that changes over time as a real controller's does.

State:
- "instances" (shared with routes/instance_ops.py): list of VM records as the controller sends
  them ({"name", "id", "uuid", "resource_group_id" (the controller's group ID), "state",
  "networks", "pci_devs", "plt_devs", "has_cloudinit", ...}; keys a test leaves out are served as
  left out).
- "next_instance_id", "next_interface_id": IDs of the next created VM and interface.
- "instance_transition_delay": seconds (default 0.3) until an action's end state is reached:
  a created, started, restarted or factory-reset VM becomes "ACTIVE", a stopped one "SHUTOFF",
  a destroyed or deleted one disappears. Meanwhile the VM shows "BUILD", "ACTIVE",
  "REBOOT", "REBUILD", "ACTIVE" or "DELETING". 0 applies the change at once.
- "instance_transitions": {VM id as text: [end state or "gone", time]} (pending changes).
- "instance_refusals": {VM id as text: error body}: every action, credential read and deletion
  of that VM answers 422 with the body.
- "instance_credentials": {VM id as text: {"username", "password"}}; default
  {"username": "orvella", "password": "pw-<id>"}.
- "user_data" (shared with routes/instance_ops.py): {VM id as text: {"userdata", "metadata",
  "reboot_instance"}}.
- recorded: "created_instances" (the create bodies, in order).

Calls:
- GET api/resource_groups/{id}/instances: the VMs whose "resource_group_id" is the ID.
- GET api/instances/{id}: the VM; 404 {"code": 6201} when unknown (so are all calls below).
- POST api/instances: creates a VM from the body (networks get "id", "ip" 10.98.0.<n>, "mac";
  "node" is the body's "node_id"); an empty "name" is 422 {"code": 6202} with a field error.
  Answers the new VM ("BUILD").
- PUT api/instances/{id}/{action}, action one of stop, start, restart, destroy, factory_reset:
  answers the VM as it is now. stop of a VM that is not "ACTIVE" is 422 {"code": 150505,
  "message": "Instance is not in active state."}; an unknown action is 404.
- GET api/instances/{id}/credentials: the VM's credentials.
- GET api/instances/{id}/user_data: its user data (empty texts when none).
- DELETE api/instances/{id}: 204; the VM shows "DELETING" until it disappears.
"""

import time

from ..server import Reply, error_body, route, state_defaults

ACTIONS = {
    "start": ("ACTIVE", "ACTIVE"),
    "restart": ("REBOOT", "ACTIVE"),
    "factory_reset": ("REBUILD", "ACTIVE"),
    "stop": ("ACTIVE", "SHUTOFF"),
    "destroy": ("DELETING", "gone"),
}


@state_defaults
def _defaults():
    return {"instances": [], "next_instance_id": 1, "next_interface_id": 1, "instance_transition_delay": 0.3,
            "instance_transitions": {}, "instance_refusals": {}, "instance_credentials": {},
            "created_instances": []}


def _settle(sim):
    """Applies the pending changes whose time has come."""
    now = time.time()
    pending = sim.state["instance_transitions"]
    for vid, (end, at) in list(pending.items()):
        if at > now:
            continue
        del pending[vid]
        vms = sim.state["instances"]
        for vm in list(vms):
            if str(vm.get("id")) != vid:
                continue
            if end == "gone":
                vms.remove(vm)
            else:
                vm["state"] = end


def _change(sim, vm, now_state, end):
    vm["state"] = now_state
    delay = float(sim.state.get("instance_transition_delay") or 0)
    vid = str(vm["id"])
    sim.state["instance_transitions"][vid] = [end, time.time() + delay]
    if delay <= 0:
        _settle(sim)


def _find(sim, vid):
    _settle(sim)
    for vm in sim.state["instances"]:
        if str(vm.get("id")) == str(vid):
            return vm
    return None


def _unknown():
    return Reply(404, error_body(6201, "instance not found"))


def _refusal(sim, vid):
    body = sim.state["instance_refusals"].get(str(vid))
    return Reply(422, body) if body else None


@route("GET", "api/resource_groups/{id}/instances")
def group_instances(sim, req):
    _settle(sim)
    return 200, [vm for vm in sim.state["instances"] if str(vm.get("resource_group_id")) == req.params["id"]]


@route("GET", "api/instances/{id}")
def get_instance(sim, req):
    vm = _find(sim, req.params["id"])
    return (200, vm) if vm else _unknown()


@route("POST", "api/instances")
def create_instance(sim, req):
    body = req.json({}) or {}
    if not isinstance(body, dict):
        body = {}
    sim.state["created_instances"].append(body)
    if not body.get("name"):
        return Reply(422, error_body(6202, "invalid instance", [
            {"code": 1, "message": "name is required", "field": "name", "detail": ""}]))
    vid = sim.state["next_instance_id"]
    sim.state["next_instance_id"] += 1
    nets = []
    for entry in body.get("networks") or []:
        iid = sim.state["next_interface_id"]
        sim.state["next_interface_id"] += 1
        nets.append({"id": iid, "name": entry.get("name", ""), "network_name": "", "is_hidden": False,
                     "network_id": entry.get("network_id", 0), "ip": "10.98.0.%d" % iid, "associated_ip": "",
                     "mac": "52:54:00:00:%02x:%02x" % (iid // 256 % 256, iid % 256), "can_be_associated": False})
    cloud = body.get("cloudinit") or {}
    vm = {"name": body["name"], "id": vid, "uuid": "vm-uuid-%d" % vid,
          "resource_group_id": body.get("resource_group_id", 0), "domain_name": "", "domain_id": "",
          "node": str(body.get("node_id") or ""), "state": "BUILD", "owner": "", "vm_status": "",
          "vm_memory_mb": body.get("memory_mb") or 0, "vm_cpus": body.get("vcpus") or 0,
          "root_disk_gb": body.get("root_disk_gb") or 0, "extra_disk_1_gb": body.get("extra_disk_1_gb") or 0,
          "extra_disk_2_gb": body.get("extra_disk_2_gb") or 0, "memory_mb": body.get("memory_mb") or 0,
          "vcpus": body.get("vcpus") or 0, "hostname": body.get("hostname", ""), "networks": nets,
          "pci_devs": [], "plt_devs": [], "is_storage_optimized": False, "disk_format": "qcow2",
          "os_distro": "", "os_version": "", "architecture": "x86_64",
          "has_cloudinit": bool(cloud.get("userdata") or cloud.get("metadata")), "min_disk_gb": 0,
          "min_ram_gb": 0, "vm_type": "", "storage_optimized_state": "",
          "factory_reset_enabled": bool(body.get("enable_factory_reset"))}
    for key in ("flavor_id", "image_id", "cd_rom_image_id", "boot_from_cd_rom"):
        if body.get(key) is not None:
            vm[key] = body[key]
    if vm["has_cloudinit"]:
        sim.state.setdefault("user_data", {})[str(vid)] = {
            "userdata": cloud.get("userdata", ""), "metadata": cloud.get("metadata", ""),
            "reboot_instance": bool(cloud.get("reboot_instance"))}
    sim.state["instances"].append(vm)
    _change(sim, vm, "BUILD", "ACTIVE")
    return 200, vm


@route("PUT", "api/instances/{id}/{action}")
def instance_action(sim, req):
    action = req.params["action"]
    if action not in ACTIONS:
        return Reply(404, error_body(4040, "no such route"))
    vm = _find(sim, req.params["id"])
    if not vm:
        return _unknown()
    refused = _refusal(sim, vm["id"])
    if refused:
        return refused
    if action == "stop" and vm.get("state") != "ACTIVE":
        return Reply(422, error_body(150505, "Instance is not in active state."))
    now_state, end = ACTIONS[action]
    _change(sim, vm, now_state, end)
    return 200, vm


@route("GET", "api/instances/{id}/credentials")
def credentials(sim, req):
    vm = _find(sim, req.params["id"])
    if not vm:
        return _unknown()
    refused = _refusal(sim, vm["id"])
    if refused:
        return refused
    vid = str(vm["id"])
    return 200, sim.state["instance_credentials"].get(vid, {"username": "orvella", "password": "pw-" + vid})


@route("GET", "api/instances/{id}/user_data")
def user_data(sim, req):
    vm = _find(sim, req.params["id"])
    if not vm:
        return _unknown()
    ud = (sim.state.get("user_data") or {}).get(str(vm["id"])) or vm.get("cloudinit") or {}
    return 200, {"userdata": ud.get("userdata", ""), "metadata": ud.get("metadata", ""),
                 "reboot_instance": bool(ud.get("reboot_instance"))}


@route("DELETE", "api/instances/{id}")
def delete_instance(sim, req):
    vm = _find(sim, req.params["id"])
    if not vm:
        return _unknown()
    refused = _refusal(sim, vm["id"])
    if refused:
        return refused
    _change(sim, vm, "DELETING", "gone")
    return 204, None
