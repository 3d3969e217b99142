"""The controller's upgrade messages (the Tessik upgrade service of the cluster): the installed
version, the messages with their read and upgrade statuses, and the download and install of a
message's package.

State:
- "tessik_version": the installed version GET api/tessik/installed_version answers.
- "tessik_messages": the message records as the controller lists them ({"id", "cluster_id",
  "severity", "target", "quenlor_id", "date", "description", "current_version",
  "next_version", "platform", "read_status", "upgrade_status", "plinth_id", "error_message",
  "plinth": {"update_reboot"}}; keys a test leaves out are served as left out).
- "tessik_version_after_install": reads of the installed version after an install until it
  reports the message's "next_version" (default 0: the next read already does); null: the
  version never changes.
- Recorded: "tessik_installs" and "tessik_downloads" (message IDs, in order).

Calls:
- GET api/tessik/installed_version: {"version": ...}.
- GET api/tessik/messages: the list.
- PUT api/tessik/messages/{id}: switches "read_status" between "READ" and "UNREAD"; answers
  the message. An unknown ID is 404 {"code": 7101} (so are the two calls below).
- PUT api/tessik/messages/{id}/download: "upgrade_status" becomes "Downloaded"; answers the
  message.
- PUT api/tessik/messages/{id}/install: "upgrade_status" becomes "Installing"; answers the
  message; the installed version moves on as "tessik_version_after_install" says.
"""

from ..server import Reply, error_body, route, state_defaults


@state_defaults
def _defaults():
    return {"tessik_version": "1.0.0", "tessik_messages": [], "tessik_version_after_install": 0,
            "tessik_installs": [], "tessik_downloads": [], "_tessik_pending": None}


def _find(sim, mid):
    for m in sim.state["tessik_messages"]:
        if str(m.get("id")) == mid:
            return m
    return None


def _unknown():
    return Reply(404, error_body(7101, "message not found"))


@route("GET", "api/tessik/installed_version")
def installed_version(sim, req):
    pending = sim.state.get("_tessik_pending")
    if pending is not None:
        if pending["reads"] <= 0:
            sim.state["tessik_version"] = pending["version"]
            sim.state["_tessik_pending"] = None
        else:
            pending["reads"] -= 1
    return 200, {"version": sim.state["tessik_version"]}


@route("GET", "api/tessik/messages")
def messages(sim, req):
    return 200, sim.state["tessik_messages"]


@route("PUT", "api/tessik/messages/{id}")
def read_status(sim, req):
    m = _find(sim, req.params["id"])
    if m is None:
        return _unknown()
    m["read_status"] = "UNREAD" if m.get("read_status") == "READ" else "READ"
    return 200, m


@route("PUT", "api/tessik/messages/{id}/download")
def download(sim, req):
    m = _find(sim, req.params["id"])
    if m is None:
        return _unknown()
    m["upgrade_status"] = "Downloaded"
    sim.state["tessik_downloads"].append(m["id"])
    return 200, m


@route("PUT", "api/tessik/messages/{id}/install")
def install(sim, req):
    m = _find(sim, req.params["id"])
    if m is None:
        return _unknown()
    m["upgrade_status"] = "Installing"
    sim.state["tessik_installs"].append(m["id"])
    after = sim.state.get("tessik_version_after_install")
    if after is not None:
        sim.state["_tessik_pending"] = {"version": m.get("next_version", ""), "reads": int(after)}
    return 200, m
