"""The controller's storage: node disks, datastores and virtual disks.

State:
- "disks": node disk records {"id", "used_mb", "total_mb", "vendor", "device", "hardware_id",
  "datastore" (controller ID of its datastore, "" for none), "ip", "serial_number",
  "zkgroup_id", "state", "performance", "reserved", "is_initialised"}.
- "disks_hold": while true, GET api/disks waits before it answers (at most 30 s), so a test can
  act while a caller waits for the disk list; set it false to let the answer go.
- "datastores": datastore records without "disks" (served with the disks whose "datastore"
  names them): {"id" (text), "name", "replicas", "overcommit_disk", "reserved", "total_mb",
  "used_mb", "available_mb", "resource_group_ids", "has_db_metadata", "state", "is_thin",
  "orphan_vdisks"}.
- "vdisks": vdisk records {"id", "type", "name", "uuid", "status", "members", "actions",
  "vm_attached" (text), "is_reserved", "datastore", "size_mb", "percentage", "replicas",
  "primary_nodes", "primary_flags"}.
- "next_datastore_id", "next_vdisk_id": IDs of the next made objects.

Calls:
- GET api/disks?unconfigured_disks=true|false: every disk, or only the initialised ones.
- PUT api/disks/initialise {"dk_node", "ip", "device"}: the disk becomes initialised and is
  answered; 404 when no disk matches, 422 when it is initialised already.
- GET api/datastores; POST api/datastores {"name", "disks" (disk IDs), "overcommit_disk",
  "replicas", "has_db_metadata", "is_thin"}: 422 with a field error for an empty name or an
  unknown disk; the disks are linked to the new datastore ("ds-<n>"); answers 200 with it.
- PATCH api/datastores/{id} {"name", "disks", "replicas", "has_db_metadata"}: null keys are
  left alone, listed disks are added to the datastore; 404 when unknown.
- DELETE api/datastores/{id}: its disks are unlinked; 204; 404 when unknown.
- GET api/vdisks; DELETE api/vdisks/{id} (204, 404 when unknown).
- POST api/vdisks/snapcreate/{id}/datastore/{ds}: a new vdisk named "<name>-snap" on that
  datastore, answered with 200; 404 for an unknown vdisk or datastore.
- POST api/vdisks/templatenew {"vdisk_id", "location", "image_name"}: answers {"name":
  image_name + ".qcow2", "location", "created_at"}; 404 for an unknown vdisk.
- PUT api/vdisks/rename/{id}/name/{name}: the name (percent-decoded) is set; answers the
  record; 404 when unknown; 422 for an empty name.
"""

import copy
import time
import urllib.parse

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"disks": [], "disks_hold": False, "datastores": [], "vdisks": [],
            "next_datastore_id": 1, "next_vdisk_id": 100}


def _not_found(what):
    return Reply(404, error_body(4044, what + " not found"))


# ---- node disks


@route("GET", "api/disks")
def get_disks(sim, req):
    deadline = time.time() + 30
    while sim.state.get("disks_hold") and time.time() < deadline:
        sim.lock.release()  # let the test change the state meanwhile
        try:
            time.sleep(0.02)
        finally:
            sim.lock.acquire()
    only_init = req.query.get("unconfigured_disks", ["false"])[0] != "true"
    return 200, [d for d in sim.state["disks"] if d.get("is_initialised") or not only_init]


@route("PUT", "api/disks/initialise")
def initialise_disk(sim, req):
    body = req.json({}) or {}
    for d in sim.state["disks"]:
        if (d.get("zkgroup_id"), d.get("ip"), d.get("device")) == (
                body.get("dk_node"), body.get("ip"), body.get("device")):
            if d.get("is_initialised"):
                return Reply(422, error_body(4221, "disk already initialised", [
                    {"code": 3, "message": "initialised", "field": "device", "detail": ""}]))
            d["is_initialised"] = True
            return 200, d
    return _not_found("disk")


# ---- datastores


def _datastore(sim, ident):
    for ds in sim.state["datastores"]:
        if ds["id"] == ident:
            return ds
    return None


def _served_datastore(sim, ds):
    out = copy.deepcopy(ds)
    out["disks"] = [d for d in sim.state["disks"] if d.get("datastore") == ds["id"]]
    return out


@route("GET", "api/datastores")
def get_datastores(sim, req):
    return 200, [_served_datastore(sim, ds) for ds in sim.state["datastores"]]


@route("POST", "api/datastores")
def create_datastore(sim, req):
    body = req.json({}) or {}
    if not body.get("name"):
        return Reply(422, error_body(4222, "invalid datastore", [
            {"code": 1, "message": "name is required", "field": "name", "detail": ""}]))
    ids = body.get("disks") or []
    disks = [d for d in sim.state["disks"] if d["id"] in ids]
    if len(disks) != len(ids):
        return Reply(422, error_body(4223, "invalid datastore", [
            {"code": 2, "message": "unknown disk", "field": "disks", "detail": ""}]))
    ident = "ds-%d" % sim.state["next_datastore_id"]
    sim.state["next_datastore_id"] += 1
    ds = {"id": ident, "name": body["name"], "replicas": body.get("replicas") or 1,
          "overcommit_disk": body.get("overcommit_disk") or "", "reserved": False,
          "total_mb": sum(d.get("total_mb", 0) for d in disks), "used_mb": 0,
          "available_mb": sum(d.get("total_mb", 0) for d in disks), "resource_group_ids": [],
          "has_db_metadata": bool(body.get("has_db_metadata")), "state": "online",
          "is_thin": bool(body.get("is_thin")), "orphan_vdisks": 0}
    sim.state["datastores"].append(ds)
    for d in disks:
        d["datastore"] = ident
    return 200, _served_datastore(sim, ds)


@route("PATCH", "api/datastores/{id}")
def edit_datastore(sim, req):
    ds = _datastore(sim, req.params["id"])
    if ds is None:
        return _not_found("datastore")
    body = req.json({}) or {}
    for k in ("name", "replicas", "has_db_metadata"):
        if body.get(k) is not None:
            ds[k] = body[k]
    for d in sim.state["disks"]:
        if d["id"] in (body.get("disks") or []):
            d["datastore"] = ds["id"]
    return 200, _served_datastore(sim, ds)


@route("DELETE", "api/datastores/{id}")
def delete_datastore(sim, req):
    ds = _datastore(sim, req.params["id"])
    if ds is None:
        return _not_found("datastore")
    for d in sim.state["disks"]:
        if d.get("datastore") == ds["id"]:
            d["datastore"] = ""
    sim.state["datastores"].remove(ds)
    return 204, None


# ---- virtual disks


def _vdisk(sim, ident):
    for v in sim.state["vdisks"]:
        if str(v["id"]) == ident:
            return v
    return None


@route("GET", "api/vdisks")
def get_vdisks(sim, req):
    return 200, sim.state["vdisks"]


@route("DELETE", "api/vdisks/{id}")
def delete_vdisk(sim, req):
    v = _vdisk(sim, req.params["id"])
    if v is None:
        return _not_found("vdisk")
    sim.state["vdisks"].remove(v)
    return 204, None


@route("POST", "api/vdisks/snapcreate/{id}/datastore/{ds}")
def snapshot_vdisk(sim, req):
    v = _vdisk(sim, req.params["id"])
    if v is None:
        return _not_found("vdisk")
    ds = _datastore(sim, req.params["ds"])
    if ds is None:
        return _not_found("datastore")
    snap = copy.deepcopy(v)
    snap.update({"id": sim.state["next_vdisk_id"], "name": (v.get("name") or "") + "-snap",
                 "datastore": ds["name"], "vm_attached": ""})
    sim.state["next_vdisk_id"] += 1
    sim.state["vdisks"].append(snap)
    return 200, snap


@route("POST", "api/vdisks/templatenew")
def vdisk_template(sim, req):
    body = req.json({}) or {}
    if _vdisk(sim, str(body.get("vdisk_id"))) is None:
        return _not_found("vdisk")
    return 200, {"name": (body.get("image_name") or "") + ".qcow2", "location": body.get("location", ""),
                 "created_at": "2026-12-19T10:00:00Z"}


@route("PUT", "api/vdisks/rename/{id}/name/{name}")
def rename_vdisk(sim, req):
    v = _vdisk(sim, req.params["id"])
    if v is None:
        return _not_found("vdisk")
    name = urllib.parse.unquote(req.params["name"])
    if not name:
        return Reply(422, error_body(4224, "invalid name"))
    v["name"] = name
    return 200, v
