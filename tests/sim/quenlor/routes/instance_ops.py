"""Day-two operations on one VM, and the SSH connections of recipe VMs.

State:
- "resize_flavors": list of flavor records offered by GET api/instances/{id}/resize/flavors/
  empty/empty (default []).
- "resize_datastores": {"extra_disk_1_dss": [...], "extra_disk_2_dss": [...]} answered by GET
  api/instances/{id}/resize/datastores (any query; default both lists empty).
- "migrate_draviks": list of {"dravik", "storage_optimized_state", "total_virtual_cores",
  "used_virtual_cores"} answered by GET api/instances/{id}/migrate/draviks.
- "instances" (shared with the VM routes): the VMs, each a dict with at least "id". The answers
  below that return a VM record take it from there (a VM not listed answers {"id": id}) and
  change it in place.
- "user_data": {VM id as text: {"userdata", "metadata", "reboot_instance"}} written by PUT
  api/instances/{id}/user_data (also copied onto the VM record as "cloudinit").
- "jorv_connections": the connection list of GET api/instances_jorv_connections.
- "jorv_connections_hold": true: a POST records nothing, so the connections never appear.
- "jorv_connection_error": text put into the "error" of every entry a POST makes (default "").
- "dhcp_refreshes": count of PUT api/instances/refresh_external_dhcp_ips.

Routes:
- PUT api/instances/{id}/resize, PUT api/instances/{id}/migrate: 200 {} (the body is only
  recorded in the call); migrate answers 422 {"code": 6101} when "dravik" is not text.
- PUT api/instances/{id}/rename {"name"}: sets the VM's "name"; an empty name is 422 {"code":
  6102}.
- PUT api/instances/{id}/attach_cdrom {"datastore_id", "is_bootable", "image_id"}: sets the VM's
  "cd_rom_image_id" and "boot_from_cd_rom" and answers the VM; PUT .../detach_cdrom clears both
  (answers 422 {"code": 6103} when the drive is empty).
- POST / DELETE api/instances/{id}/pcidevs {"ids"}: sets / clears "vm" of the listed entries of
  "pcidevs" (routes/devices.py) and answers the VM with "pci_devs" = the devices whose "vm" is
  the ID; an unknown ID is 404 {"code": 6104}, no list 422 {"code": 6105}.
- POST api/instances/{id}/interfaces {"network_id"}: adds an interface {"id" (next free),
  "name": "eth<n>", "network_name": "", "is_hidden": false, "network_id", "ip": "10.99.0.<id>",
  "associated_ip": "", "mac", "can_be_associated": false} to the VM's "networks" and answers it;
  DELETE api/instances/{id}/interfaces/{iid} removes it (404 {"code": 6106} when unknown).
- POST api/instances_jorv_connections {"public_key", "instance_info": [{"instance_id",
  "user_name", "port"}]}: one entry per VM {"instance_id", "username", "has_public_key",
  "reserved_port": port, "error", "state": "connected"}, replacing an entry of the same VM.
  DELETE api/instances/{id}/jorv_connection removes the VM's entries (404 {"code": 6107} when it
  has none).
- PUT api/instances/refresh_external_dhcp_ips: 200, counted.
"""

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"resize_flavors": [], "resize_datastores": {"extra_disk_1_dss": [], "extra_disk_2_dss": []},
            "migrate_draviks": [], "user_data": {}, "jorv_connections": [], "jorv_connections_hold": False,
            "jorv_connection_error": "", "dhcp_refreshes": 0}


def _vm(sim, vid):
    for vm in sim.state.get("instances") or []:
        if str(vm.get("id")) == str(vid):
            return vm
    return {"id": int(vid)}


def _body(req):
    body = req.json()
    return body if isinstance(body, dict) else {}


@route("GET", "api/instances/{id}/resize/flavors/empty/empty")
def resize_flavors(sim, req):
    return 200, sim.state["resize_flavors"]


@route("GET", "api/instances/{id}/resize/datastores")
def resize_datastores(sim, req):
    return 200, sim.state["resize_datastores"]


@route("PUT", "api/instances/{id}/resize")
def resize(sim, req):
    return 200, {}


@route("GET", "api/instances/{id}/migrate/draviks")
def migrate_draviks(sim, req):
    return 200, sim.state["migrate_draviks"]


@route("PUT", "api/instances/{id}/migrate")
def migrate(sim, req):
    if not isinstance(_body(req).get("dravik"), str):
        return Reply(422, error_body(6101, "dravik must be a node ID"))
    return 200, {}


@route("PUT", "api/instances/{id}/rename")
def rename(sim, req):
    name = _body(req).get("name")
    if not name:
        return Reply(422, error_body(6102, "name must not be empty",
                                     [{"code": 1, "message": "empty", "field": "name", "detail": ""}]))
    _vm(sim, req.params["id"])["name"] = name
    return 200, {}


@route("PUT", "api/instances/{id}/attach_cdrom")
def attach_cdrom(sim, req):
    body = _body(req)
    vm = _vm(sim, req.params["id"])
    vm["cd_rom_image_id"] = body.get("image_id")
    vm["boot_from_cd_rom"] = bool(body.get("is_bootable"))
    return 200, vm


@route("PUT", "api/instances/{id}/detach_cdrom")
def detach_cdrom(sim, req):
    vm = _vm(sim, req.params["id"])
    if vm.get("cd_rom_image_id") is None:
        return Reply(422, error_body(6103, "no image in the drive"))
    vm["cd_rom_image_id"] = None
    vm["boot_from_cd_rom"] = False
    return 200, vm


def _pci(sim, req, attach):
    ids = _body(req).get("ids")
    if not isinstance(ids, list):
        return Reply(422, error_body(6105, "ids must be a list",
                                     [{"code": 2, "message": "not a list", "field": "ids", "detail": ""}]))
    by_id = {d["id"]: d for d in sim.state.get("pcidevs", [])}
    if any(i not in by_id for i in ids):
        return Reply(404, error_body(6104, "PCI device not found"))
    vid = req.params["id"]
    for i in ids:
        by_id[i]["vm"] = vid if attach else ""
    vm = _vm(sim, vid)
    vm["pci_devs"] = [d for d in sim.state.get("pcidevs", []) if d.get("vm") == vid]
    return 200, vm


@route("POST", "api/instances/{id}/pcidevs")
def attach_pci(sim, req):
    return _pci(sim, req, True)


@route("DELETE", "api/instances/{id}/pcidevs")
def detach_pci(sim, req):
    return _pci(sim, req, False)


@route("PUT", "api/instances/{id}/user_data")
def put_user_data(sim, req):
    body = _body(req)
    data = {"userdata": body.get("userdata", ""), "metadata": body.get("metadata", ""),
            "reboot_instance": bool(body.get("reboot_instance"))}
    sim.state["user_data"][req.params["id"]] = data
    _vm(sim, req.params["id"])["cloudinit"] = data
    return 200, {}


@route("POST", "api/instances/{id}/interfaces")
def add_interface(sim, req):
    vm = _vm(sim, req.params["id"])
    nets = vm.setdefault("networks", [])
    used = [n.get("id", 0) for vm_ in (sim.state.get("instances") or [vm]) for n in vm_.get("networks") or []]
    iid = max(used + [100]) + 1
    iface = {"id": iid, "name": "eth%d" % len(nets), "network_name": "", "is_hidden": False,
             "network_id": _body(req).get("network_id"), "ip": "10.99.0.%d" % (iid % 250),
             "associated_ip": "", "mac": "02:00:00:99:00:%02x" % (iid % 256), "can_be_associated": False}
    nets.append(iface)
    return 200, iface


@route("DELETE", "api/instances/{id}/interfaces/{iid}")
def remove_interface(sim, req):
    vm = _vm(sim, req.params["id"])
    nets = vm.get("networks") or []
    kept = [n for n in nets if str(n.get("id")) != req.params["iid"]]
    if len(kept) == len(nets):
        return Reply(404, error_body(6106, "interface not found"))
    vm["networks"] = kept
    return 200, {}


@route("POST", "api/instances_jorv_connections")
def create_connections(sim, req):
    body = _body(req)
    if sim.state["jorv_connections_hold"]:
        return 200, {}
    conns = sim.state["jorv_connections"]
    for info in body.get("instance_info") or []:
        conns[:] = [c for c in conns if c["instance_id"] != info.get("instance_id")]
        conns.append({"instance_id": info.get("instance_id"), "username": info.get("user_name", ""),
                      "has_public_key": bool(body.get("public_key")), "reserved_port": info.get("port"),
                      "error": sim.state["jorv_connection_error"], "state": "connected"})
    return 200, {}


@route("GET", "api/instances_jorv_connections")
def list_connections(sim, req):
    return 200, sim.state["jorv_connections"]


@route("DELETE", "api/instances/{id}/jorv_connection")
def delete_connection(sim, req):
    conns = sim.state["jorv_connections"]
    kept = [c for c in conns if str(c["instance_id"]) != req.params["id"]]
    if len(kept) == len(conns):
        return Reply(404, error_body(6107, "no connection"))
    sim.state["jorv_connections"] = kept
    return 200, {}


@route("PUT", "api/instances/refresh_external_dhcp_ips")
def refresh_dhcp(sim, req):
    sim.state["dhcp_refreshes"] += 1
    return 200, {}
