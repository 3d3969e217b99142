"""Backups ("templates") of VMs kept by the storage provider the controller is attached to.

State:
- "templates": the provider's backups, each the controller's record {"id", "uuid",
  "resource_group_id", "instance_id", "instance_uuid", "instance_label", "filename", "name",
  "filesize" (number), "disk_format", "os_distro", "os_version", "cluster_type",
  "remote_status", "vm_type", "architecture", "has_cloudinit", "hash", "min_disk", "min_ram",
  "reason_for_failure", "completion_time_secs", "request_id", "job_uuid", "date"}. A seeded
  record keeps its "remote_status"; a record made by a POST moves on by itself (below).
- "storage_provider": a text naming the provider (default "": this controller's own). Two
  controllers of one test process with the same non-empty name share one store (a module-level
  dict, so both simulators must run in the same process): the store is the "templates" list of
  the first of them that touches it, so a test seeds it through that one before any call.
  The store lives as long as the process: each test takes a name of its own (a UUID).
- "template_step_seconds": how long each status lasts (default 1.0). A new backup shows "" for
  one period, then "1/5 Creating Snapshot", "2/5 Creating Image", "3/5 Compressing Image",
  "4/5 Uploading Image", each for one period, then its end status.
- "template_result": the end status, "Enabled" (default) or "Error"; with "Error" the record's
  "reason_for_failure" becomes "template_failure_reason" (default "simulated failure").
- "template_deletions": UUIDs deleted through this controller, in order (recorded).

Routes:
- POST api/instances/{id}/template {"job_UUID"}: the body must have exactly that key (422
  {"code": 7101} otherwise); the VM is looked up in "instances" by "id" (404 {"code": 7102}
  when unknown). Adds the record (next free "id", a new "uuid", "filename"
  "backup-<id>.qcow2", "filesize" 1024, the VM's "uuid", "name", "os_distro", "os_version",
  "resource_group_id", "job_uuid" = the body's, "date" = now in UTC "YYYY-MM-DDTHH:MM:SSZ")
  and answers it with "filesize" as text and "remote_status" as it is at that moment.
- GET api/storage_provider/templates: every record of the store, statuses as of now.
- DELETE api/storage_provider/templates/{uuid}: removes the record (404 {"code": 7103} when
  unknown), answers 204.
"""

import datetime
import threading
import time
import uuid as uuidlib

from ..server import Reply, error_body, route, state_defaults

_STEPS = ["", "1/5 Creating Snapshot", "2/5 Creating Image", "3/5 Compressing Image", "4/5 Uploading Image"]
_SHARED = {}
_SHARED_LOCK = threading.Lock()
# Start times of the records made by a POST, by UUID (kept out of the records themselves).
_STARTED = {}


@state_defaults
def _defaults():
    return {"templates": [], "storage_provider": "", "template_step_seconds": 1.0, "template_result": "Enabled",
            "template_failure_reason": "simulated failure", "template_deletions": []}


def _store(sim):
    key = sim.state.get("storage_provider") or ""
    if not key:
        return sim.state["templates"]
    with _SHARED_LOCK:
        if key not in _SHARED:
            _SHARED[key] = sim.state["templates"]
        return _SHARED[key]


def _advance(sim, rec):
    t0 = _STARTED.get(rec.get("uuid"))
    if t0 is None:
        return rec
    step = float(sim.state.get("template_step_seconds") or 0)
    n = int((time.time() - t0) / step) if step > 0 else len(_STEPS)
    if n < len(_STEPS):
        rec["remote_status"] = _STEPS[n]
    else:
        result = sim.state.get("template_result") or "Enabled"
        rec["remote_status"] = result
        if result == "Error":
            rec["reason_for_failure"] = sim.state.get("template_failure_reason") or ""
        rec["completion_time_secs"] = int(time.time() - t0)
        _STARTED.pop(rec.get("uuid"), None)
    return rec


def _vm(sim, vid):
    for vm in sim.state.get("instances") or []:
        if str(vm.get("id")) == str(vid):
            return vm
    return None


@route("POST", "api/instances/{id}/template")
def create_template(sim, req):
    body = req.json()
    if not isinstance(body, dict) or set(body) != {"job_UUID"}:
        return Reply(422, error_body(7101, "the body must be {\"job_UUID\"}",
                                     [{"code": 1, "message": "unexpected body", "field": "job_UUID", "detail": ""}]))
    vm = _vm(sim, req.params["id"])
    if vm is None:
        return Reply(404, error_body(7102, "instance not found"))
    store = _store(sim)
    tid = max([int(t.get("id", 0)) for t in store] + [0]) + 1
    rec = {
        "id": tid, "uuid": str(uuidlib.uuid4()), "resource_group_id": vm.get("resource_group_id", 0),
        "instance_id": vm.get("id"), "instance_uuid": vm.get("uuid", ""), "instance_label": vm.get("name", ""),
        "filename": "backup-%d.qcow2" % tid, "name": "backup-%d" % tid, "filesize": 1024,
        "disk_format": "qcow2", "os_distro": vm.get("os_distro", ""), "os_version": vm.get("os_version", ""),
        "cluster_type": "", "remote_status": "", "vm_type": vm.get("vm_type", ""),
        "architecture": vm.get("architecture", ""), "has_cloudinit": False, "hash": "h%d" % tid,
        "min_disk": 1, "min_ram": 1, "reason_for_failure": "None", "completion_time_secs": 0,
        "request_id": req.header("Request_id") or "", "job_uuid": body["job_UUID"],
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    }
    _STARTED[rec["uuid"]] = time.time()
    store.append(rec)
    answer = dict(_advance(sim, rec))
    answer["filesize"] = str(answer["filesize"])
    return 200, answer


@route("GET", "api/storage_provider/templates")
def list_templates(sim, req):
    return 200, [_advance(sim, t) for t in _store(sim)]


@route("DELETE", "api/storage_provider/templates/{uuid}")
def delete_template(sim, req):
    store = _store(sim)
    for i, t in enumerate(store):
        if t.get("uuid") == req.params["uuid"]:
            del store[i]
            sim.state["template_deletions"].append(req.params["uuid"])
            return 204, None
    return Reply(404, error_body(7103, "template not found"))
